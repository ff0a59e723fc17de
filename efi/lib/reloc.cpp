// SPDX-License-Identifier: BSD-2-Clause
// Applies the image's own RELATIVE relocations. The images as built carry
// none, but a loader may place them anywhere, so the walk runs every time.
// The table and every word it patches must lie inside the image, aligned:
// a damaged table is refused before anything is written.

#include "lib/image.h"

namespace {

constexpr UINTN word_size = sizeof(UINT64);

bool aligned(UINTN value)
{
	return value % word_size == 0;
}

// The word at `offset` lies inside an image of `size` bytes, aligned.
bool patchable(UINT64 offset, UINTN size)
{
	return size >= word_size && aligned(offset) && offset <= size - word_size;
}

} // namespace

extern "C" EFI_STATUS self_relocate(UINTN base, UINTN size, const elf64_dyn *dynamic)
{
	UINTN table_offset = 0;
	UINTN table_size = 0;
	UINTN entry_size = 0;
	bool has_table = false;

	for (const elf64_dyn *d = dynamic; d->d_tag != DT_NULL; ++d) {
		switch (d->d_tag) {
		case DT_RELA:
			table_offset = d->d_val;
			has_table = true;
			break;
		case DT_RELASZ:
			table_size = d->d_val;
			break;
		case DT_RELAENT:
			entry_size = d->d_val;
			break;
		default:
			break;
		}
	}

	if (!has_table && entry_size == 0)
		return EFI_SUCCESS;
	if (!has_table || entry_size == 0)
		return EFI_LOAD_ERROR;
	// Entries shorter than a Rela record would be read overlapping each other
	// and past the end of the table.
	if (entry_size < sizeof(elf64_rela))
		return EFI_LOAD_ERROR;
	if (!aligned(table_offset) || !aligned(entry_size))
		return EFI_LOAD_ERROR;
	// Only whole entries are read; a ragged tail is not an entry.
	const UINTN count = table_size / entry_size;
	if (table_offset > size || count > (size - table_offset) / entry_size)
		return EFI_LOAD_ERROR;

	const UINTN table = base + table_offset;
	const UINTN table_end = table_offset + count * entry_size;
	for (UINTN i = 0; i < count; ++i) {
		const elf64_rela *rela =
			reinterpret_cast<const elf64_rela *>(table + i * entry_size);
		if (static_cast<UINT32>(rela->r_info) != R_AARCH64_RELATIVE)
			continue;
		if (!patchable(rela->r_offset, size))
			return EFI_LOAD_ERROR;
		// A table that patches itself would change what was checked here.
		if (rela->r_offset + word_size > table_offset && rela->r_offset < table_end)
			return EFI_LOAD_ERROR;
	}
	for (UINTN i = 0; i < count; ++i) {
		const elf64_rela *rela =
			reinterpret_cast<const elf64_rela *>(table + i * entry_size);
		if (static_cast<UINT32>(rela->r_info) != R_AARCH64_RELATIVE)
			continue;
		*reinterpret_cast<UINT64 *>(base + rela->r_offset) =
			base + static_cast<UINT64>(rela->r_addend);
	}
	return EFI_SUCCESS;
}
