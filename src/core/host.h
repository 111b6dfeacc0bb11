#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace oi {

// What the back end may do to the windows. The WebKitGTK shell implements it for the GUI, a
// headless host for unattended installs, and tests record through it. Every operation may be
// called from any thread.
class Host {
public:
    virtual ~Host() = default;
    // Sends a named event with its JSON payload to every window.
    virtual Status emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace oi
