/* SPDX-License-Identifier: BSD-2-Clause */
// The image types linked into the tool: every image_type_desc that a module
// published through a pointer in the section image_type.
#ifndef BOOTWRIGHT_TOOL_TYPE_REGISTRY_H
#define BOOTWRIGHT_TOOL_TYPE_REGISTRY_H

#include "imagetool.h"

#include <span>

namespace bw::tool {

// The records in link order; empty when no module published one.
std::span<image_type_desc *const> image_types();

// The record whose check_image_types accepts `number`, or null.
image_type_desc *find_image_type(uint8_t number);

// The number that `desc` accepts, or -1 when it accepts none.
int image_type_number(const image_type_desc &desc);

} // namespace bw::tool

#endif
