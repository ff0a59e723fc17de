// SPDX-License-Identifier: BSD-2-Clause
// self_relocate over a fuzzed dynamic section and image: it writes only
// aligned words inside the image, and nothing at all when it refuses.
#include "lib/image.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// One byte: the number of dynamic entries; the entries; the image.
	if (size < 1)
		return 0;
	const size_t count = data[0] % 8;
	if (size < 1 + count * sizeof(elf64_dyn))
		return 0;
	std::vector<elf64_dyn> dynamic(count + 1);
	std::memcpy(dynamic.data(), data + 1, count * sizeof(elf64_dyn));
	dynamic[count] = {DT_NULL, 0};
	for (size_t i = 0; i < count; i++)
		if (dynamic[i].d_tag == DT_NULL)
			dynamic[i].d_tag = -1; // the section ends where the input says
	const size_t at = 1 + count * sizeof(elf64_dyn);
	// Exactly the image's bytes, so that ASan sees a write past them.
	std::vector<uint64_t> words((size - at + 7) / 8);
	if (size > at)
		std::memcpy(words.data(), data + at, size - at);
	const std::vector<uint64_t> before = words;
	const UINTN base = reinterpret_cast<UINTN>(words.data());
	const EFI_STATUS status = self_relocate(base, words.size() * 8, dynamic.data());
	if (status != EFI_SUCCESS && words != before)
		__builtin_trap();
	return 0;
}
