// The declarations the macOS platform files use from <Security/Security.h> (code signing and the
// keychain), with the macOS SDK's signatures and values, so those files compile on Linux.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

extern "C" {

// SecBase.h
enum : OSStatus {
    errSecSuccess = 0,
    errSecItemNotFound = -25300,
};
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

// CSCommon.h, SecStaticCode.h, SecRequirement.h
enum : OSStatus {
    errSecCSUnsigned = -67062,
    errSecCSReqFailed = -67050,
};
typedef const struct __SecCode* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;
typedef std::uint32_t SecCSFlags;
enum : std::uint32_t { kSecCSDefaultFlags = 0 };
enum : std::uint32_t {
    kSecCSCheckAllArchitectures = 1 << 0,
    kSecCSCheckNestedCode = 1 << 3,
    kSecCSStrictValidate = 1 << 4,
};
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement);

// SecItem.h
extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassInternetPassword;
extern const CFStringRef kSecAttrServer;
extern const CFStringRef kSecAttrPort;
extern const CFStringRef kSecAttrProtocol;
extern const CFStringRef kSecAttrProtocolHTTPProxy;
extern const CFStringRef kSecAttrProtocolHTTPSProxy;
extern const CFStringRef kSecAttrProtocolSOCKS;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);

}  // extern "C"
