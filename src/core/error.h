#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace oi {

// An error value carries the text that is shown to the user or logged; the product's
// fixed failure texts ("download error", "get yml info failure", ...) travel in it unchanged.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    // I/O failures read like the operating system's own wording plus the errno in brackets,
    // e.g. "No such file or directory (os error 2)", so logs show both the text and the code.
    static Error from_errno(int code);
    static Error from_error_code(const std::error_code& ec);

    const std::string& what() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace oi
