/*
 * Picks the user's locale name from the environment and rewrites it as a language tag, cutting any
 * suffix before swapping underscores for hyphens.
 */
#include "shell/language.h"

namespace oi::shell {

std::string language_tag(std::string_view posix_locale) {
    const auto end = posix_locale.find_first_of(".@");
    std::string tag(posix_locale.substr(0, end));
    // Tested after the cut, so "C.UTF-8" also gives "en-US".
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::string user_language_tag(const Environment& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (value && !value->empty()) return language_tag(*value);
    }
    return language_tag("");
}

}  // namespace oi::shell
