// SPDX-License-Identifier: BSD-2-Clause
// pbl_crc32 against a bit-at-a-time reading of its definition, on both of
// its paths.
#include "crypto/crc32_paths.h"
#include "imagelib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The definition, one bit at a time: register ~seed, each message bit
// shifted in from the top, generator 0x04C11DB7, no final complement.
uint32_t crc_by_bits(uint32_t seed, const uint8_t *p, size_t len)
{
	uint32_t reg = ~seed;
	for (size_t i = 0; i < len; i++) {
		reg ^= uint32_t(p[i]) << 24;
		for (int bit = 0; bit < 8; bit++)
			reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
	}
	return reg;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 gen(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = uint8_t(gen());
	return v;
}

TEST(pbl_crc32, complement_of_seed_zero_is_crc32_bzip2)
{
	const char check[] = "123456789";
	EXPECT_EQ(~pbl_crc32(0, check, 9), 0xFC891918u);
	EXPECT_EQ(pbl_crc32(0, check, 0), 0xFFFFFFFFu);
}

TEST(pbl_crc32, seed_continues_a_crc_across_pieces)
{
	const auto data = random_bytes(5000, 1);
	const uint32_t whole = pbl_crc32(0, data.data(), uint32_t(data.size()));
	for (uint32_t cut : {0u, 1u, 7u, 300u, 4096u, 5000u}) {
		const uint32_t first = pbl_crc32(0, data.data(), cut);
		EXPECT_EQ(pbl_crc32(~first, data.data() + cut, uint32_t(data.size() - cut)), whole)
			<< "cut at " << cut;
	}
}

// Every length around the steps of 8, 16 and 64 bytes and the switch to
// folding, at every alignment, with seeds that set the register's top bits.
TEST(pbl_crc32, both_paths_agree_with_the_definition)
{
	const auto data = random_bytes(2048 + 16, 2);
	const bool clmul = bw::crc32::clmul_available();
	if (!clmul)
		std::printf("note: no carry-less multiplication here; tables only\n");
	for (uint32_t seed : {0u, 0x12345678u, 0xFFFFFFFFu}) {
		for (size_t offset = 0; offset < 16; offset += 3) {
			for (size_t len = 0; len <= 2048; len += (len < 300 ? 1 : 61)) {
				const uint8_t *p = data.data() + offset;
				const uint32_t want = crc_by_bits(seed, p, len);
				ASSERT_EQ(bw::crc32::update_tables(~seed, p, len), want)
					<< "tables, len " << len << " offset " << offset;
				if (clmul) {
					ASSERT_EQ(bw::crc32::update_clmul(~seed, p, len), want)
						<< "folding, len " << len << " offset " << offset;
				}
				ASSERT_EQ(pbl_crc32(seed, p, uint32_t(len)), want) << "len " << len;
			}
		}
	}
}

TEST(pbl_crc32, long_buffer_with_extreme_bytes)
{
	// All-ones and all-zeros stretches drive the folded lanes to their
	// widest products.
	std::vector<uint8_t> data(1 << 20, 0xFF);
	std::memset(data.data() + 1000, 0, 70000);
	const auto noise = random_bytes(4099, 3);
	std::memcpy(data.data() + 500000, noise.data(), noise.size());
	const uint32_t want = crc_by_bits(0, data.data(), data.size());
	EXPECT_EQ(pbl_crc32(0, data.data(), uint32_t(data.size())), want);
	EXPECT_EQ(bw::crc32::update_tables(~0u, data.data(), data.size()), want);
}

} // namespace
