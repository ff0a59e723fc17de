// What the platform holds for callers that name nothing: shared by the
// modules' facades and the image library's C entry points. Not installed.
#ifndef BOOTWRIGHT_LIB_MODULES_PLATFORM_H
#define BOOTWRIGHT_LIB_MODULES_PLATFORM_H

#include "imagelib.h"

namespace bw {

// The request as given, in the platform's key session when it names none.
sign_context with_platform_keys(const sign_context *info);

} // namespace bw

#endif
