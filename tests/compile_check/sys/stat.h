// The C library's <sys/stat.h>, and after it what the macOS platform files use of macOS's own: the
// BSD file flags (chflags) that struct stat carries in st_flags, with the SDK's values. glibc's
// struct stat has no such member, so the name stands for one of its reserved fields, of an integer
// type as macOS's is: enough for a file to compile, never to run.
#pragma once
// A system header: #include_next is an extension -Wpedantic would refuse in our own files.
#pragma GCC system_header

#include_next <sys/stat.h>

#define st_flags __glibc_reserved[0]

#define UF_IMMUTABLE 0x00000002
#define UF_APPEND 0x00000004
#define SF_IMMUTABLE 0x00020000
#define SF_APPEND 0x00040000
