// SPDX-License-Identifier: BSD-2-Clause
// The control tree that verification reads, chosen by the image tool.
#include "imagelib.h"

namespace {
const void *host_blob;
}

extern "C" const void *image_get_host_blob(void)
{
	return host_blob;
}

extern "C" void image_set_host_blob(const void *blob)
{
	host_blob = blob;
}
