// SPDX-License-Identifier: BSD-2-Clause
// `fit list` as a user runs it, over a fuzzed file: the listing with its
// regions, or its JSON form, or a refusal; never a crash, a read outside the
// file or an exit code other than the command's own.
#include "commands.h"
#include "fuzz_support.h"

using namespace bw::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	quiet_complaints();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string path = input_as_file(data, size);
	for (const char *form : {"--regions", "--json"}) {
		const int ret = bw::tool::fit_list_command({form, path});
		if (ret != 0 && ret != 1 && ret != 2)
			__builtin_trap();
	}
	return 0;
}
