// SPDX-License-Identifier: BSD-2-Clause
// The FIT check underneath, over fuzzed bytes of exactly the input's size
// (nothing past them may be read), and the `fit check` lint over the same
// bytes as a file, in text and JSON.
#include "blobtools.h"
#include "commands.h"
#include "fuzz_support.h"

#include <climits>

using namespace bw::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	quiet_complaints();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> copy(data, data + size);
	fit_check_format(copy.data(), copy.size());
	fit_verify_header(copy.data(), size > size_t(INT_MAX) ? INT_MAX : int(size), nullptr);
	// A sound tree passes the check or is refused for what it lacks, never
	// for being damaged.
	if (fdt_check_sound(copy.data(), copy.size()) == 0) {
		const int ret = fit_check_format(copy.data(), copy.size());
		if (ret != 0 && ret != -ENOENT && ret != -EADDRNOTAVAIL)
			__builtin_trap();
	}
	const std::string path = input_as_file(data, size);
	for (const char *form : {"--json", ""}) {
		std::vector<std::string> args{path};
		if (*form)
			args.insert(args.begin(), form);
		const int ret = bw::tool::fit_check_command(args);
		if (ret != 0 && ret != 1 && ret != 2)
			__builtin_trap();
	}
	return 0;
}
