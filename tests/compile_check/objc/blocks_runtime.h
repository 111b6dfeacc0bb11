// GNUstep's headers take the blocks runtime's declarations from here when the compiler has
// blocks; Debian's GNU Objective-C runtime has no such header. On a Mac they come from <Block.h>.
#pragma once

extern "C" {
void* _Block_copy(const void* block);
void _Block_release(const void* block);
}

#define Block_copy(block) ((__typeof(block))_Block_copy((const void*)(block)))
#define Block_release(block) _Block_release((const void*)(block))
