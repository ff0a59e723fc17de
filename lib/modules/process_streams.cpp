// SPDX-License-Identifier: BSD-2-Clause
// The process's standard output and error as a message sink: what the
// modules' interfaces and the C entry points without a request record
// promise their callers. The layers below write only to the sink they are
// handed.
#include "modules/platform.h"

#include <cstdio>

namespace {

void to_stream(void *, int stream, const char *text)
{
	std::fputs(text, stream == 1 ? stdout : stderr);
}

constexpr fit_messages streams{to_stream, nullptr};

} // namespace

const fit_messages *bw::process_streams()
{
	return &streams;
}
