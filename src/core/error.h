#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace oi {

// What went wrong, for code and tests to tell failures apart; the text is what people read.
enum class ErrorKind {
    other,
    io,           // the local file system: reading, writing, renaming, space, rights
    network,      // no connection, or a connection that broke off
    timeout,      // a connect deadline or a stalled transfer
    tls,          // certificate or handshake
    http_status,  // the server answered, with a status that cannot be used
    download,     // a file or component could not be obtained after all its tries
    feed,         // the release feed could not be fetched or read
    archive,      // the 7z tool could not unpack an archive
    process,      // a child process could not be started
    privileged,   // the administrator dialog was refused, or its command failed
    command,      // a page command that does not exist or has bad arguments
};

std::string_view kind_name(ErrorKind kind);

// An error value carries a kind and the text that is shown to the user or logged; the product's
// fixed failure texts ("download error", "get yml info failure", ...) travel in it unchanged.
struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
    // What led to a fixed text ("the server answered 404 Not Found" behind "download error"),
    // for the log; empty when the text says it all.
    std::string cause;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(ErrorKind error_kind, std::string text) : kind(error_kind), message(std::move(text)) {}

    // I/O failures read like the operating system's own wording plus the errno in brackets,
    // e.g. "No such file or directory (os error 2)", so logs show both the text and the code.
    static Error from_errno(int code, ErrorKind error_kind = ErrorKind::io);
    static Error from_error_code(const std::error_code& ec);

    const std::string& what() const noexcept { return message; }
    // The text with its cause, for the log: "download error (the server answered 404 Not Found)".
    std::string with_cause() const { return cause.empty() ? message : message + " (" + cause + ")"; }
    friend bool operator==(const Error&, const Error&) = default;
};

// std::expected as every fallible function here returns it, but [[nodiscard]]: a failure that is
// dropped without a word does not compile. Dropping one on purpose takes a (void) cast and a
// comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result() = default;
    // What the monadic members (and_then, transform, ...) of the base return.
    Result(std::expected<T, Error> plain) : std::expected<T, Error>(std::move(plain)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace oi

// Declares `name` with the result of `expression` and, when that is an error, returns it from the
// enclosing function:  OI_TRY(client, net::create_http_client());  then use *client.
// It is two statements: never the body of an unbraced if or loop.
#define OI_TRY(name, expression) \
    auto name = (expression);    \
    if (!name) return ::oi::fail(std::move(name).error())

// Returns the error of `expression`, a Status or Result whose value is not needed, from the
// enclosing function. One statement, unlike OI_TRY.
#define OI_TRY_STATUS(expression)                                                                                      \
    do {                                                                                                               \
        if (auto oi_try_status_ = (expression); !oi_try_status_) return ::oi::fail(std::move(oi_try_status_).error()); \
    } while (false)
