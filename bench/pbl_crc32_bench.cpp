// SPDX-License-Identifier: BSD-2-Clause
// pbl_crc32 against zlib's crc32 over 256 KiB (the largest preloader image)
// and 64 MiB. zlib computes a different CRC (reflected); it serves only as a
// speed reference that every machine has. The table path is measured on its
// own too, since it is what machines without carry-less multiplication run.
// All run in the same process, so the figures compare like with like.
//
//   pbl_crc32_bench --benchmark_repetitions=3 \
//                   --benchmark_enable_random_interleaving=true
#include "crypto/crc32_paths.h"
#include "imagelib.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// 64 MiB of fixed pseudo-random bytes; each size reads from its start.
const uint8_t *sample_bytes()
{
	static const std::vector<uint8_t> data = [] {
		std::vector<uint8_t> v(64u << 20);
		std::mt19937 gen(7);
		for (auto &b : v)
			b = uint8_t(gen());
		return v;
	}();
	return data.data();
}

void bm_pbl_crc32(benchmark::State &state)
{
	const size_t size = size_t(state.range(0));
	const uint8_t *p = sample_bytes();
	for (auto _ : state)
		benchmark::DoNotOptimize(pbl_crc32(0, p, uint32_t(size)));
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void bm_pbl_crc32_tables(benchmark::State &state)
{
	const size_t size = size_t(state.range(0));
	const uint8_t *p = sample_bytes();
	for (auto _ : state)
		benchmark::DoNotOptimize(bw::crc32::update_tables(~0u, p, size));
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void bm_zlib_crc32(benchmark::State &state)
{
	const size_t size = size_t(state.range(0));
	const uint8_t *p = sample_bytes();
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32(0, p, uInt(size)));
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

BENCHMARK(bm_pbl_crc32)->Arg(256 << 10)->Arg(64 << 20);
BENCHMARK(bm_pbl_crc32_tables)->Arg(256 << 10)->Arg(64 << 20);
BENCHMARK(bm_zlib_crc32)->Arg(256 << 10)->Arg(64 << 20);

BENCHMARK_MAIN();
