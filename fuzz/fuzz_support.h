/* SPDX-License-Identifier: BSD-2-Clause */
// What the fuzz targets share: the fixed trees they pair a fuzzed input
// with, and the checks that decide whether a tree may be walked at all.
#ifndef BOOTWRIGHT_FUZZ_SUPPORT_H
#define BOOTWRIGHT_FUZZ_SUPPORT_H

#include "imagelib.h"

#include <libfdt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace bw::fuzz {

// A file of fuzz/data, read once; a missing file ends the run, since every
// input would otherwise test nothing.
inline std::vector<uint8_t> fixed_tree(const char *name)
{
	const std::string path = std::string(BW_FUZZ_DATA_DIR) + "/" + name;
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
				   std::istreambuf_iterator<char>()};
	if (bytes.empty() || fdt_check_sound(bytes.data(), bytes.size()) != 0) {
		std::fprintf(stderr, "fuzz: cannot use %s\n", path.c_str());
		std::abort();
	}
	return bytes;
}

// The library reports on standard output; a million reports a second only
// slow the run down.
inline void quiet_stdout()
{
	const int fd = open("/dev/null", O_WRONLY);
	if (fd >= 0) {
		dup2(fd, 1);
		close(fd);
	}
}

// The fuzzed bytes as a tree: copied so that nothing reads past what the
// input holds, and null when the header claims more than that (the readers
// take a tree without its size, trusting its header).
struct tree_input {
	std::vector<uint8_t> bytes;
	bool holds_tree = false;
	bool sound = false;

	tree_input(const uint8_t *data, size_t size) : bytes(data, data + size)
	{
		holds_tree = size >= sizeof(struct fdt_header) && fdt_magic(data) == FDT_MAGIC &&
			     fdt_totalsize(data) <= size && fdt_check_header(data) == 0;
		sound = holds_tree && fdt_check_sound(bytes.data(), bytes.size()) == 0;
	}
	const void *data() const
	{
		return bytes.data();
	}
};

// Calls `fn(node, name)` for each subnode of `path` in a sound tree.
template <typename Fn>
void each_subnode(const void *tree, const char *path, Fn fn)
{
	const int parent = fdt_path_offset(tree, path);
	if (parent < 0)
		return;
	int node;
	fdt_for_each_subnode (node, tree, parent) {
		const char *name = fdt_get_name(tree, node, nullptr);
		if (name)
			fn(node, name);
	}
}

// For the targets that run a command as a user would: the input as a file
// the command can map, one in-memory file for the whole run rewritten for
// every input, so that the command sees exactly the input's bytes.
inline std::string input_as_file(const uint8_t *data, size_t size)
{
	static const int fd = memfd_create("fuzz-input", 0);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
		__builtin_trap();
	return "/proc/self/fd/" + std::to_string(fd);
}

// The commands' complaints about bad input would flood the run; the fuzzer
// and the sanitizers keep writing to the real standard error.
inline void quiet_complaints()
{
	if (FILE *null = std::fopen("/dev/null", "w"))
		stderr = null;
}

} // namespace bw::fuzz

#endif
