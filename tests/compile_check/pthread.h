// The C library's <pthread.h> and what a Mac's adds: spdlog takes a thread's identifier from
// pthread_threadid_np on Apple targets.
#pragma once

#include_next <pthread.h>

#include <stdint.h>

// (A Mac's pthread_t is a pointer and the SDK marks it _Nullable; glibc's is an integer.)
extern "C" int pthread_threadid_np(pthread_t thread, uint64_t* _Nullable thread_id);
