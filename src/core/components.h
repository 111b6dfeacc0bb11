#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records that travel between the feed, the downloads and the installation. They live here,
// below all three, so that none of those modules has to depend on another to name them.
namespace oi {

// The role of the component that carries the application bundle itself; every other role is a
// support component unpacked into the install directory.
inline constexpr std::string_view kInstallerRole = "installer";

// One component as the release feed lists it.
struct Component {
    std::string role;
    std::string version;
    std::string url;
    // 32 hexadecimal characters for MD5, empty for no verification, otherwise SHA-512 in Base64.
    std::string md5;
    std::uint64_t size = 0;

    friend bool operator==(const Component&, const Component&) = default;
};

// The outcome of acquiring one component. `path` is the verified archive while acquiring (absent
// when the component was not obtained) and the installed location in the state file.
struct LocalComponent {
    std::string role;
    std::string version;
    std::uint64_t size = 0;
    std::string md5;
    std::optional<std::string> path;

    friend bool operator==(const LocalComponent&, const LocalComponent&) = default;
};

}  // namespace oi
