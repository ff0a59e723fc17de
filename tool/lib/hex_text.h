/* SPDX-License-Identifier: BSD-2-Clause */
// Bytes as the commands show them: lower-case hex, as sha256sum prints a
// digest and fdtget a byte string.
#ifndef BOOTWRIGHT_TOOL_HEX_TEXT_H
#define BOOTWRIGHT_TOOL_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace bw::tool {

inline std::string hex_text(const uint8_t *bytes, size_t size)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(size * 2);
	for (size_t i = 0; i < size; i++) {
		out.push_back(digits[bytes[i] >> 4]);
		out.push_back(digits[bytes[i] & 15]);
	}
	return out;
}

} // namespace bw::tool

#endif
