// The Grand Central Dispatch declarations the macOS shell uses from <dispatch/dispatch.h>, with
// the macOS SDK's signatures (Debian has no libdispatch headers), so that file compiles on Linux.
#pragma once

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);
typedef unsigned long long dispatch_time_t;

#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_MSEC 1000000ull

extern "C" {
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, long long delta);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
}
