#pragma once

#include <string>
#include <string_view>

#include "core/environment.h"

namespace oi::shell {

// The BCP 47 tag of a POSIX locale name: "ja_JP.UTF-8" is "ja-JP", "sr_RS@latin" is "sr-RS". The
// C and POSIX locales (and an empty name) are "en-US", the language such programs speak.
std::string language_tag(std::string_view posix_locale);

// The tag of the user's language for the web views, from the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty, the way the C library picks the language of messages. The web
// engine's own guess goes through setlocale, which gives it nothing when the locale is not
// installed, and the page chooses its texts by this tag.
std::string user_language_tag(const Environment& env);

}  // namespace oi::shell
