// SPDX-License-Identifier: BSD-2-Clause
// Property getters of FIT nodes, bounds-checked against the tree.
#include "tree/tree.h"

#include <libfdt.h>

#include <cstring>

namespace bw {

// Reads node properties through libfdt and checks their length before their content is relied on.
// The pointers handed back lead into the tree itself, so they hold only while it is neither
// changed nor freed.
const char *fdt_string_prop(const void *blob, int node, const char *name)
{
	int len = 0;
	const char *value = static_cast<const char *>(fdt_getprop(blob, node, name, &len));
	if (!value || len <= 0 || value[len - 1] != '\0')
		return nullptr;
	return value;
}

bool fdt_prop_is(const void *blob, int node, const char *name, const char *value)
{
	int len = 0;
	const void *prop = fdt_getprop(blob, node, name, &len);
	// The terminator counts: "sha1" matches only a property of exactly 5 bytes, so a string list
	// that starts with it does not.
	const size_t want = std::strlen(value) + 1;
	return prop && len >= 0 && size_t(len) == want && std::memcmp(prop, value, want) == 0;
}

} // namespace bw

extern "C" int fit_image_hash_get_algo(const void *fit, int noffset, const char **algo)
{
	const char *name = bw::fdt_string_prop(fit, noffset, "algo");
	if (!name)
		return -FIT_ERR_NOT_FOUND;
	*algo = name;
	return 0;
}

extern "C" int fit_image_hash_get_value(const void *fit, int noffset, const uint8_t **value,
					int *value_len)
{
	int len = 0;
	const void *prop = fdt_getprop(fit, noffset, "value", &len);
	// An empty property still succeeds, with a length of 0; on failure neither output is written.
	if (!prop || len < 0)
		return -FIT_ERR_NOT_FOUND;
	*value = static_cast<const uint8_t *>(prop);
	*value_len = len;
	return 0;
}
