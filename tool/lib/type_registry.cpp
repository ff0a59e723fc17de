// SPDX-License-Identifier: BSD-2-Clause
#include "type_registry.h"

// Bounds of the section, provided by the linker when some object placed
// data in it. Weak, so that a tool without any image type still links and
// sees an empty list.
extern "C" {
extern image_type_desc *const __start_image_type[] __attribute__((weak, visibility("hidden")));
extern image_type_desc *const __stop_image_type[] __attribute__((weak, visibility("hidden")));
}

namespace bw::tool {

std::span<image_type_desc *const> image_types()
{
	image_type_desc *const *begin = __start_image_type;
	image_type_desc *const *end = __stop_image_type;
	if (!begin || !end || end < begin)
		return {};
	return {begin, end};
}

image_type_desc *find_image_type(uint8_t number)
{
	for (image_type_desc *desc : image_types())
		if (desc && desc->check_image_types && desc->check_image_types(number) == 0)
			return desc;
	return nullptr;
}

int image_type_number(const image_type_desc &desc)
{
	if (!desc.check_image_types)
		return -1;
	for (int n = 0; n < 256; n++)
		if (desc.check_image_types(uint8_t(n)) == 0)
			return n;
	return -1;
}

} // namespace bw::tool
