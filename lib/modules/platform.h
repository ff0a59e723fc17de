/* SPDX-License-Identifier: BSD-2-Clause */
// What the platform holds for callers that name nothing: shared by the
// modules' facades and the image library's C entry points. Not installed.
#ifndef BOOTWRIGHT_LIB_MODULES_PLATFORM_H
#define BOOTWRIGHT_LIB_MODULES_PLATFORM_H

#include "imagelib.h"

namespace bw {

// The process's standard output (stream 1) and error (stream 2).
const fit_messages *process_streams();

// The request as given, in the platform's key session when it names none
// and with its messages on the process's streams when it has no sink.
sign_context with_platform(const sign_context *info);

} // namespace bw

#endif
