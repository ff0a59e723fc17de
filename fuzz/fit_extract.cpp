// SPDX-License-Identifier: BSD-2-Clause
// `fit extract --decompress` as a user runs it over a fuzzed file, and the
// decompressors over the raw bytes: the data, or a refusal; never a
// crash, a read outside the input, or more output than the bound allows.
#include "commands.h"
#include "compress.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace bw::fuzz;

namespace {

constexpr uint64_t bound = 1 << 20;
std::string out_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	quiet_complaints();
	char dir[] = "/tmp/bootwright-fuzz-extract-XXXXXX";
	if (!mkdtemp(dir))
		__builtin_trap();
	out_path = std::string(dir) + "/out";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (const char *algo : {"gzip", "lz4", "zstd", "lzma", "bzip2"}) {
		std::vector<uint8_t> out;
		std::string error;
		if (bw::tool::decompress_bytes(algo, data, size, bound, out, error) &&
		    out.size() > bound)
			__builtin_trap();
	}
	const std::string path = input_as_file(data, size);
	const int ret = bw::tool::fit_extract_command(
		{"--image", "kernel-1", "--decompress", "--max-size", "1M", "-o", out_path, path});
	if (ret != 0 && ret != 1 && ret != 2)
		__builtin_trap();
	return 0;
}
