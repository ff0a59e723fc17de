// A tree check that holds before anything walks a tree from outside.
//
// libfdt 1.6.1 (Debian 12) can be led astray by a hostile tree before its
// own full check gets to refuse it: fdt_check_full dereferences a null name
// on trees older than version 16, and a property length near 2^32 wraps
// fdt_next_tag's offset back onto the same tag, so fdt_check_full,
// fdt_next_node and every walk built on them never end. This check reads
// the header and steps through the structure block itself, refusing any
// step that does not move forward and any length that leaves the block,
// and only then lets fdt_check_full look at the rest.
#include "imagelib_internal.h"

#include <libfdt.h>

#include <cstring>

namespace {

constexpr uint32_t tag_size = 4;
constexpr uint32_t prop_header_size = 12; // tag, length, name offset

uint32_t be32_at(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t tag_align(uint64_t offset)
{
	return uint32_t((offset + tag_size - 1) & ~uint64_t(tag_size - 1));
}

// Steps over the structure block without libfdt: every length is held
// against the block's end and every step must move forward. On success
// *used is the offset just past the END tag.
int walk_structure(const uint8_t *fdt, uint32_t *used)
{
	const uint32_t start = fdt_off_dt_struct(fdt);
	// Version 16 headers have no structure size: the block may run to the
	// end of the tree.
	const uint32_t size =
		fdt_version(fdt) >= 17 ? fdt_size_dt_struct(fdt) : fdt_totalsize(fdt) - start;
	const uint32_t strings_size = fdt_size_dt_strings(fdt);
	const uint8_t *block = fdt + start;
	int depth = 0;
	bool root_seen = false;

	for (uint32_t offset = 0; offset < size;) {
		if (size - offset < tag_size)
			return -FDT_ERR_TRUNCATED;
		const uint32_t tag = be32_at(block + offset);
		uint64_t next = uint64_t(offset) + tag_size;
		switch (tag) {
		case FDT_BEGIN_NODE: {
			// Only one root, and nothing but the END tag after it.
			if (depth == 0 && root_seen)
				return -FDT_ERR_BADSTRUCTURE;
			root_seen = true;
			const void *nul = std::memchr(block + next, '\0', size_t(size - next));
			if (!nul)
				return -FDT_ERR_TRUNCATED;
			next = uint64_t(static_cast<const uint8_t *>(nul) - block) + 1;
			depth++;
			break;
		}
		case FDT_END_NODE:
			if (depth == 0)
				return -FDT_ERR_BADSTRUCTURE;
			depth--;
			break;
		case FDT_PROP: {
			if (depth == 0)
				return -FDT_ERR_BADSTRUCTURE;
			if (size - offset < prop_header_size)
				return -FDT_ERR_TRUNCATED;
			const uint32_t len = be32_at(block + offset + 4);
			const uint32_t nameoff = be32_at(block + offset + 8);
			if (nameoff >= strings_size)
				return -FDT_ERR_BADOFFSET;
			next = uint64_t(offset) + prop_header_size + len;
			if (next > size)
				return -FDT_ERR_TRUNCATED;
			break;
		}
		case FDT_NOP:
			break;
		case FDT_END:
			if (depth != 0 || !root_seen)
				return -FDT_ERR_BADSTRUCTURE;
			*used = offset + tag_size;
			return 0;
		default:
			return -FDT_ERR_BADSTRUCTURE;
		}
		next = tag_align(next);
		if (next <= offset || next > size)
			return -FDT_ERR_BADSTRUCTURE;
		offset = uint32_t(next);
	}
	return -FDT_ERR_TRUNCATED;
}

int check_sound(const void *fdt, uint64_t size)
{
	if (!fdt || size < sizeof(struct fdt_header))
		return -FDT_ERR_TRUNCATED;
	if (fdt_magic(fdt) != FDT_MAGIC)
		return -FDT_ERR_BADMAGIC;
	// Version 16 and later only: older trees keep full paths as node names,
	// which the tree library's checks do not survive.
	if (fdt_version(fdt) < 16 || fdt_last_comp_version(fdt) > 17)
		return -FDT_ERR_BADVERSION;
	int err = fdt_check_header(fdt);
	if (err)
		return err;
	// The tree library reads tags and property headers as 32-bit words
	// and reservation entries as 64-bit ones.
	if (fdt_off_dt_struct(fdt) % 4 != 0 || fdt_off_mem_rsvmap(fdt) % 8 != 0)
		return -FDT_ERR_BADLAYOUT;
	const uint32_t total = fdt_totalsize(fdt);
	if (total > size)
		return -FDT_ERR_TRUNCATED;
	// fdt_check_header has held every block inside totalsize.
	uint32_t used = 0;
	err = walk_structure(static_cast<const uint8_t *>(fdt), &used);
	if (err)
		return err;
	// But not apart: bytes that are both structure and strings mean two
	// things (and a signature over both covers them twice).
	const uint64_t struct_start = fdt_off_dt_struct(fdt);
	const uint64_t struct_end = struct_start + used;
	const uint64_t strings_start = fdt_off_dt_strings(fdt);
	const uint64_t strings_end = strings_start + fdt_size_dt_strings(fdt);
	if (strings_start < struct_end && struct_start < strings_end)
		return -FDT_ERR_BADLAYOUT;
	return fdt_check_full(fdt, total);
}

} // namespace

extern "C" int fdt_check_sound(const void *fdt, uint64_t size)
{
	// A tree that stays as it is is checked once.
	bw::tree_memo *memo = bw::tree_memo::of(fdt);
	int verdict = 0;
	if (memo && memo->sound_known(size, verdict))
		return verdict;
	verdict = check_sound(fdt, size);
	if (memo)
		memo->note_sound(size, verdict);
	return verdict;
}
