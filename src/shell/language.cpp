#include "shell/language.h"

#include <cstdlib>

namespace oi::shell {

std::string language_tag(std::string_view posix_locale) {
    const auto end = posix_locale.find_first_of(".@");
    std::string tag(posix_locale.substr(0, end));
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::string user_language_tag() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return language_tag(value);
    }
    return language_tag("");
}

}  // namespace oi::shell
