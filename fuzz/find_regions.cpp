// SPDX-License-Identifier: BSD-2-Clause
// The region finder over a fuzzed tree: whatever the tree, the regions it
// reports lie inside the tree, in order and apart, no path or region is
// written past the room given, and the index kept during a verification
// answers as an index made afresh.
#include "fuzz_support.h"
#include "tree/tree.h"

#include <cstring>

using namespace bw::fuzz;

namespace {

char root[] = "/";
char images[] = "/images";
char kernel[] = "/images/kernel";
char conf[] = "/configurations/conf-1";
char *const inc[] = {root, images, kernel, conf};
char data_prop[] = "data";
char *const exc[] = {data_prop};

void check(const void *fdt, int n, const tree_region *regions, int max)
{
	if (n < 0)
		return;
	const uint64_t total = fdt_totalsize(fdt);
	uint64_t end = 0;
	for (int i = 0; i < n && i < max; i++) {
		const uint64_t start = uint64_t(int64_t(regions[i].offset));
		if (regions[i].offset < 0 || start < end || start + regions[i].size > total)
			__builtin_trap();
		end = start + regions[i].size;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const tree_input tree(data, size);
	if (!tree.holds_tree)
		return 0;
	// Exactly the room given, so that ASan sees a write past it.
	std::vector<tree_region> regions(64);
	std::vector<char> path(256);
	const int walked = fdt_find_regions(tree.data(), inc, 4, exc, 1, regions.data(),
					    int(regions.size()), path.data(), int(path.size()), 1);
	check(tree.data(), walked, regions.data(), int(regions.size()));

	// Little room: the count still comes back, the writes stop.
	const int max = int(size % 4);
	std::vector<tree_region> few(static_cast<size_t>(max));
	std::vector<char> short_path(2 + size % 24);
	const int n = fdt_find_regions(tree.data(), inc, 4, exc, 1, few.data(), max,
				       short_path.data(), int(short_path.size()), 0);
	check(tree.data(), n, few.data(), max);

	// The index a verification keeps of a tree answers as one made for a
	// single question: the same count, the same regions, the same errors.
	bw::tree_memo memo(tree.data());
	for (int again = 0; again < 2; again++) {
		std::vector<tree_region> indexed(64);
		const int m = memo.index().regions(inc, 4, exc, 1, indexed.data(),
						   int(indexed.size()), 256, 1);
		if (m != walked)
			__builtin_trap();
		for (int i = 0; i < m && i < int(regions.size()); i++)
			if (indexed[size_t(i)].offset != regions[size_t(i)].offset ||
			    indexed[size_t(i)].size != regions[size_t(i)].size)
				__builtin_trap();
	}
	return 0;
}
