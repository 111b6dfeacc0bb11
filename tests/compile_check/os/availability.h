// API_AVAILABLE as a Mac's <os/availability.h> spells it, for macOS only:
// API_AVAILABLE(macos(11.0)) marks a declaration as new in macOS 11, so clang refuses its use in
// code that may run on an older release unless an @available check guards it.
#pragma once

#define OI_API_AVAILABLE_macos(version) __attribute__((availability(macos, introduced = version)))
#define API_AVAILABLE(platform) OI_API_AVAILABLE_##platform
