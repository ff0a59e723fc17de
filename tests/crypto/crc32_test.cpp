// SPDX-License-Identifier: BSD-2-Clause
// The CRC of "crc32" hash nodes against a bit-at-a-time reading of its
// definition, whole and carried from piece to piece, and as a hash node's
// value.
#include "crypto/crypto.h"
#include "imagelib.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Reflected, generator 0xEDB88320, register starting at all ones and
// complemented at the end.
uint32_t crc_by_bits(const uint8_t *p, size_t len)
{
	uint32_t reg = 0xffffffffu;
	for (size_t i = 0; i < len; i++) {
		reg ^= p[i];
		for (int bit = 0; bit < 8; bit++)
			reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
	}
	return ~reg;
}

TEST(crc32_update, matches_the_definition_whole_and_in_pieces)
{
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(~bw::crc32_update(0xffffffffu, check, 9), 0xCBF43926u);
	EXPECT_EQ(bw::crc32_update(0x12345678u, check, 0), 0x12345678u);

	std::mt19937 gen(7);
	std::vector<uint8_t> data(100003);
	for (auto &b : data)
		b = uint8_t(gen());
	const uint32_t want = crc_by_bits(data.data(), data.size());
	EXPECT_EQ(~bw::crc32_update(0xffffffffu, data.data(), data.size()), want);
	// Cut anywhere, including into empty pieces and single bytes.
	for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(4096), size_t(99999)}) {
		uint32_t reg = bw::crc32_update(0xffffffffu, data.data(), cut);
		reg = bw::crc32_update(reg, data.data() + cut, data.size() - cut);
		EXPECT_EQ(~reg, want) << cut;
	}
	// A hash node's value: the CRC, big-endian.
	uint8_t digest[64];
	ASSERT_EQ(fit_hash_digest("crc32", check, 9, digest), 4);
	EXPECT_EQ(digest[0], 0xCB);
	EXPECT_EQ(digest[3], 0x26);
}

} // namespace
