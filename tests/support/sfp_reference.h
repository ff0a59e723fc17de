/* SPDX-License-Identifier: BSD-2-Clause */
// An independent reading of the SoC FPGA preloader image format for the
// tests: its own CRC, checksum and layout code, sharing nothing with
// bootromhdr or pbl_crc32.
#ifndef BOOTWRIGHT_SFP_REFERENCE_H
#define BOOTWRIGHT_SFP_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bw::test::sfp {

// CRC-32/BZIP2 one bit at a time: init all ones, generator 0x04C11DB7 MSB
// first, final complement. The image stores this value.
inline uint32_t crc32_bzip2(const uint8_t *p, size_t len)
{
	uint32_t reg = 0xFFFFFFFFu;
	for (size_t i = 0; i < len; i++) {
		reg ^= uint32_t(p[i]) << 24;
		for (int bit = 0; bit < 8; bit++)
			reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
	}
	return ~reg;
}

inline uint32_t le32(const std::vector<uint8_t> &v, size_t off)
{
	return uint32_t(v[off]) | uint32_t(v[off + 1]) << 8 | uint32_t(v[off + 2]) << 16 |
	       uint32_t(v[off + 3]) << 24;
}

inline uint16_t le16(const std::vector<uint8_t> &v, size_t off)
{
	return uint16_t(v[off] | v[off + 1] << 8);
}

inline void set_le16(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
	v[off] = uint8_t(x);
	v[off + 1] = uint8_t(x >> 8);
}

inline void set_le32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
	set_le16(v, off, x);
	set_le16(v, off + 2, x >> 16);
}

inline size_t image_length(size_t program_size)
{
	size_t len = 16;
	while (len < program_size + 4)
		len += 16;
	return len;
}

// Header bytes at 0x40 summed: the 9 (version 0) or 17 (version 1) bytes
// before the high byte of Reserved.
inline uint16_t header_sum(const std::vector<uint8_t> &image, int version)
{
	const size_t count = version == 0 ? 9 : 17;
	uint32_t sum = 0;
	for (size_t i = 0; i < count; i++)
		sum += image[0x40 + i];
	return uint16_t(sum);
}

// Recomputes the header checksum in place (after a test edits the header).
inline void fix_header_sum(std::vector<uint8_t> &image, int version)
{
	set_le16(image, 0x40 + (version == 0 ? 10 : 18), header_sum(image, version));
}

// Stores the CRC word of an image of `length` bytes.
inline void fix_crc(std::vector<uint8_t> &image, size_t length)
{
	set_le32(image, length - 4, crc32_bzip2(image.data(), length - 4));
}

// The image that a program should become.
inline std::vector<uint8_t> expected_image(const std::vector<uint8_t> &program, int version,
					   uint32_t entry = 0x14)
{
	const size_t length = image_length(program.size());
	std::vector<uint8_t> image(length, 0);
	std::copy(program.begin(), program.end(), image.begin());
	set_le32(image, 0x40, 0x31305341);
	image[0x44] = uint8_t(version);
	image[0x45] = 0;
	if (version == 0) {
		set_le16(image, 0x46, uint32_t(length / 4));
		set_le16(image, 0x48, 0);
	} else {
		set_le16(image, 0x46, 20);
		set_le32(image, 0x48, uint32_t(length));
		set_le32(image, 0x4c, entry);
		set_le16(image, 0x50, 0);
	}
	fix_header_sum(image, version);
	fix_crc(image, length);
	return image;
}

// A program of `size` bytes that differ from one another and from zero.
inline std::vector<uint8_t> sample_program(size_t size)
{
	std::vector<uint8_t> p(size);
	uint32_t x = 0x2545F491u;
	for (auto &b : p) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = uint8_t(x | 1);
	}
	return p;
}

} // namespace bw::test::sfp

#endif
