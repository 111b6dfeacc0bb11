// The extended-attribute calls the macOS platform files use from <sys/xattr.h>, with the macOS
// SDK's signatures: unlike Linux's, each takes an `options` argument, which says whether a symbolic
// link is followed. Found before the C library's own header, which has Linux's signatures.
#pragma once

#include <sys/types.h>

extern "C" {

#define XATTR_NOFOLLOW 0x0001

ssize_t listxattr(const char* path, char* namebuff, size_t size, int options);
int removexattr(const char* path, const char* name, int options);

}  // extern "C"
