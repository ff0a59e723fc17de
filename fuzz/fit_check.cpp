// The FIT check as `fit check` runs it, over fuzzed bytes of exactly the
// input's size: nothing past them may be read.
#include "blobtools.h"
#include "fuzz_support.h"

#include <climits>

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
	return 0;
}
