// Core Foundation objects owned the C++ way: the one CFRelease at the end of their scope.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <type_traits>

namespace oi::platform {

struct Releaser {
    void operator()(const void* ref) const {
        if (ref != nullptr) CFRelease(ref);
    }
};
template <typename Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

}  // namespace oi::platform
