// `fit list` as a user runs it, over a fuzzed file: the listing with its
// regions, or its JSON form, or a refusal; never a crash, a read outside the
// file or an exit code other than the command's own.
#include "commands.h"
#include "fuzz_support.h"

#include <string>
#include <sys/mman.h>
#include <vector>

using namespace bw::fuzz;

namespace {

// One in-memory file for the whole run, rewritten for every input, so that
// the command maps exactly the input's bytes as it would a file on disk.
int input_fd()
{
	static const int fd = memfd_create("fit-list-input", 0);
	if (fd < 0)
		__builtin_trap();
	return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	// The command's complaints about bad input would flood the run; the
	// fuzzer and the sanitizers keep writing to the real standard error.
	if (FILE *null = std::fopen("/dev/null", "w"))
		stderr = null;
	input_fd();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fd = input_fd();
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
		__builtin_trap();
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	// Both forms from one input: the text with regions, and the JSON.
	for (const char *form : {"--regions", "--json"}) {
		const int ret = bw::tool::fit_list_command({form, path});
		if (ret != 0 && ret != 1 && ret != 2)
			__builtin_trap();
	}
	return 0;
}
