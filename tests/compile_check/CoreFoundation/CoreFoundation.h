// The declarations the macOS platform files use from <CoreFoundation/CoreFoundation.h> (and the
// <MacTypes.h> it includes), with the macOS SDK's signatures, so those files compile on Linux and
// their mistakes show before a Mac build.
#pragma once

#include <cstdint>

extern "C" {

typedef unsigned char Boolean;
// Signed, and as wide as a pointer on 64-bit Macs, so a std::size_t length changes signedness when
// passed as one.
typedef long CFIndex;
typedef std::uint32_t CFStringEncoding;
typedef std::int32_t SInt32;
typedef double CFTimeInterval;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef SInt32 OSStatus;

// Each object type below converts to this one implicitly, which lets CFRelease and CFEqual take
// them all. The way back needs a cast, which nothing checks.
typedef const void* CFTypeRef;
// Pointers to distinct incomplete structs, so passing a string where a URL is wanted fails to
// compile.
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFURL* CFURLRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFData* CFDataRef;
typedef struct __CFError* CFErrorRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanTrue;

enum { kCFStringEncodingUTF8 = 0x08000100 };

// Tells CFNumberGetValue what `valuePtr` points to; a type wider than the variable would write
// past it.
typedef enum { kCFNumberSInt32Type = 3, kCFNumberIntType = 9 } CFNumberType;

typedef SInt32 CFRunLoopRunResult;
// Finished means that the mode had no source or timer to wait for; HandledSource comes only when
// `returnAfterSourceHandled` was true.
enum { kCFRunLoopRunFinished = 1, kCFRunLoopRunStopped = 2, kCFRunLoopRunTimedOut = 3, kCFRunLoopRunHandledSource = 4 };

// Balances a Create, a Copy or a CFRetain. What a Get function returns is borrowed and must not be
// released. A null argument crashes.
void CFRelease(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
// Compare with the type's own GetTypeID function before casting a value out of a dictionary, whose
// values are untyped.
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

CFTypeID CFStringGetTypeID(void);
CFStringRef __CFStringMakeConstantString(const char* cStr);
// The empty strings on both sides join with a literal only, so a `const char*` variable does not
// compile here. The result is a constant that needs no release.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
// `numBytes` counts bytes, so no terminator is needed. The result is null when the bytes are not
// valid in `encoding`.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const std::uint8_t* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
// `length` counts UTF-16 units, and the result leaves out the terminator: 10 units in UTF-8 give
// at most 30 bytes, so CFStringGetCString needs a buffer of 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

// Null when the bytes do not form a URL, so check before use or release.
CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const std::uint8_t* URLBytes, CFIndex length,
                              CFStringEncoding encoding, CFURLRef baseURL);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const std::uint8_t* buffer, CFIndex bufLen,
                                                 Boolean isDirectory);

CFIndex CFArrayGetCount(CFArrayRef theArray);
// Borrowed from the array: retain the element if it must outlive the array. `idx` must lie below
// the count.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
// With these two tables the dictionary retains its keys and values and compares keys by CFEqual,
// so the caller can release its own references once the dictionary exists.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFTypeID CFDictionaryGetTypeID(void);
// Borrowed, and null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

CFTypeID CFDataGetTypeID(void);
CFIndex CFDataGetLength(CFDataRef theData);
// Not terminated by a zero: read no more than CFDataGetLength bytes, and only while the data
// object lives.
const std::uint8_t* CFDataGetBytePtr(CFDataRef theData);

CFStringRef CFErrorCopyDescription(CFErrorRef err);

CFRunLoopRef CFRunLoopGetCurrent(void);
// The mode must be the one later passed to CFRunLoopRunInMode, or the source never fires there.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);

// Members are in the SDK's order, which positional initialisers rely on. `version` is 0, and the
// three functions may be null when `info` needs no ownership handling.
typedef struct {
    CFIndex version;
    void* info;
    void* (*retain)(void* info);
    void (*release)(void* info);
    CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;

}  // extern "C"
