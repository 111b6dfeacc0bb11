/*
 * Names the error kinds and turns system failures into Error values; an errno and an error_code
 * that holds one end in the same wording, because both go through from_errno.
 */
#include "core/error.h"

#include <cstring>

namespace oi {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::other: return "other";
        case ErrorKind::io: return "io";
        case ErrorKind::network: return "network";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::tls: return "tls";
        case ErrorKind::http_status: return "http_status";
        case ErrorKind::download: return "download";
        case ErrorKind::feed: return "feed";
        case ErrorKind::archive: return "archive";
        case ErrorKind::process: return "process";
        case ErrorKind::privileged: return "privileged";
        case ErrorKind::command: return "command";
    }
    // Without a default case above, a compiler can warn about a kind that has no name; a value
    // outside the enum ends here.
    return "other";
}

Error Error::from_errno(int code, ErrorKind error_kind) {
    return Error(error_kind, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Error Error::from_error_code(const std::error_code& ec) {
    // The value is an errno in these two categories; in others the number has its own meaning, so
    // only the message is kept.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    return Error(ErrorKind::io, ec.message());
}

}  // namespace oi
