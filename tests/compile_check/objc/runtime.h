// GNUstep's headers read the GNU Objective-C runtime's <objc/runtime.h>, whose one inline function
// object_getClass() reads a member of `id`. The Darwin check compiles for Apple's runtime (the one
// with ARC), where `id` has no members, so that function's body is moved into a generic lambda that
// is never called (and so never checked), leaving a declaration of object_getClass() as a Mac has.
// The lambda needs a semicolon after its body, which the next declaration's objc_EXPORT supplies.
#pragma once

#include <objc/objc-decls.h>

#define object_getClass(parameter) \
    object_getClass(parameter);    \
    [[maybe_unused]] static const auto oi_gnu_object_getClass = [](auto object) -> Class
#pragma push_macro("objc_EXPORT")
#undef objc_EXPORT
#define objc_EXPORT \
    ;               \
    extern
#include_next <objc/runtime.h>
#pragma pop_macro("objc_EXPORT")
#undef object_getClass
