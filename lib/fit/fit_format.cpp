// SPDX-License-Identifier: BSD-2-Clause
// The FIT format check: a sound tree with an /images node, and node names
// without unit addresses (which signing cannot cover reliably).
#include "imagelib.h"

#include <libfdt.h>

#include <cerrno>
#include <cstring>

extern "C" int fit_check_format(const void *fit, uint64_t size)
{
	// The header is read only when the blob holds one.
	if (size < sizeof(struct fdt_header) || fdt_check_header(fit))
		return -ENOEXEC;
	const uint64_t total = fdt_totalsize(fit);
	if (size != ~uint64_t(0) && total > size)
		return -EFBIG;
	if (fdt_check_sound(fit, total))
		return -EINVAL;
	if (fdt_path_offset(fit, "/images") < 0)
		return -ENOENT;
	// The whole tree is sound now, so every node has a name.
	int depth = 0;
	for (int node = 0; node >= 0; node = fdt_next_node(fit, node, &depth)) {
		const char *name = fdt_get_name(fit, node, nullptr);
		if (name && std::strchr(name, '@'))
			return -EADDRNOTAVAIL;
	}
	return 0;
}
