// GNUstep's AppKit and Foundation, and after them what the macOS files use of the SDK that GNUstep
// lacks, with the SDK's signatures and availability, so those files compile on Linux. Only what
// they call is declared: a call to anything else fails here as it would not on a Mac.
#pragma once
// A system header: #include_next is an extension -Wpedantic would refuse in our own files.
#pragma GCC system_header

#include_next <AppKit/AppKit.h>

#pragma clang assume_nonnull begin

// NSEventModifierFlags' names since macOS 10.12; GNUstep still has only the older ones.
enum : NSUInteger {
    NSEventModifierFlagOption = 1 << 19,
    NSEventModifierFlagCommand = 1 << 20,
};

enum {
    NSWindowCollectionBehaviorFullScreenNone = 1 << 9,
};

@interface NSApplication (OIFromTheMacOSSDK)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)activate __attribute__((availability(macos, introduced = 14.0)));
// NSAppearanceCustomization.
@property(nullable, strong) NSAppearance* appearance __attribute__((availability(macos, introduced=10.14)));
@end

@interface NSWindow (OIFromTheMacOSSDK)
@property(class) BOOL allowsAutomaticWindowTabbing __attribute__((availability(macos, introduced=10.12)));
@end

@interface NSWorkspace (OIFromTheMacOSSDK)
@property(readonly) BOOL isVoiceOverEnabled __attribute__((availability(macos, introduced=10.13)));
@end

#pragma clang assume_nonnull end
