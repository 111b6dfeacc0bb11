#include "core/error.h"

#include <cstring>

namespace oi {

Error Error::from_errno(int code) {
    return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Error Error::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    return Error(ec.message());
}

}  // namespace oi
