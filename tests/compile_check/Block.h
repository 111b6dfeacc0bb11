// The blocks runtime as <Block.h> declares it on a Mac; GNUstep's headers include it for Apple's
// Objective-C runtime, which the Darwin check compiles for. The declarations are the same as the
// GNU runtime's (objc/blocks_runtime.h).
#pragma once

#include <objc/blocks_runtime.h>
