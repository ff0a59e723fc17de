// The region finder: which bytes of a tree a list of node paths covers.
// Whether a node is covered is worked out from the current path alone (is
// it listed, is its parent listed), so the walk needs no stack and no heap.
#include "imagelib_internal.h"

#include <libfdt.h>

#include <cstring>

namespace {

// Length of the parent's path of the node whose path is path[0, len).
size_t parent_len(const char *path, size_t len)
{
	size_t i = len;
	while (i > 0 && path[i - 1] != '/')
		i--;
	return i <= 1 ? 1 : i - 1;
}

bool listed(char *const inc[], int inc_count, const char *path, size_t len)
{
	for (int i = 0; i < inc_count; i++)
		if (std::strlen(inc[i]) == len && std::memcmp(inc[i], path, len) == 0)
			return true;
	return false;
}

// The current node, or its parent, is listed: its tags are covered.
bool tags_covered(char *const inc[], int inc_count, const char *path, size_t len)
{
	if (listed(inc, inc_count, path, len))
		return true;
	if (len <= 1) // the root has no parent
		return false;
	return listed(inc, inc_count, path, parent_len(path, len));
}

bool excluded(char *const exc_prop[], int exc_count, const char *name)
{
	for (int i = 0; i < exc_count; i++)
		if (std::strcmp(exc_prop[i], name) == 0)
			return true;
	return false;
}

} // namespace

extern "C" int fdt_find_regions(const void *fdt, char *const inc[], int inc_count,
				char *const exc_prop[], int exc_prop_count, tree_region region[],
				int max_regions, char *path, int path_len, int add_string_tab)
{
	int err = fdt_check_header(fdt);
	if (err)
		return err;
	// Older trees keep full paths as node names, which this walk does not
	// speak.
	if (fdt_version(fdt) < 16)
		return -FDT_ERR_BADVERSION;
	// Tags and property headers are read as 32-bit words.
	if (fdt_off_dt_struct(fdt) % 4 != 0)
		return -FDT_ERR_BADLAYOUT;
	if (path_len < 2 || inc_count < 0 || exc_prop_count < 0)
		return -FDT_ERR_NOSPACE;
	if (max_regions < 0)
		max_regions = 0;
	// A tree that stays as it is answers from its index.
	if (bw::tree_memo *memo = bw::tree_memo::of(fdt)) {
		int ret = 0;
		if (memo->find_regions(inc, inc_count, exc_prop, exc_prop_count, region,
				       max_regions, path_len, add_string_tab, ret))
			return ret;
	}

	const int base = int(fdt_off_dt_struct(fdt));
	// Every step of the walk stays inside the structure block (version 16
	// headers give no block size: then it may run to the tree's end).
	const uint64_t struct_size = fdt_version(fdt) >= 17
					     ? fdt_size_dt_struct(fdt)
					     : uint64_t(fdt_totalsize(fdt)) - uint32_t(base);
	bw::region_list list{region, max_regions};
	size_t len = 0; // length of `path`; 0 before the root is entered
	path[0] = '\0';
	bool in_listed = false; // the current node is listed

	for (int offset = 0, next = 0;; offset = next) {
		const uint32_t tag = fdt_next_tag(fdt, offset, &next);
		if (next < 0)
			return next;
		// libfdt 1.6.1 lets a property length near 2^32 wrap the next
		// offset back onto the same tag: a walk that does not move
		// forward would never end.
		if (next <= offset || uint64_t(next) > struct_size)
			return -FDT_ERR_BADSTRUCTURE;
		bool cover = false;
		switch (tag) {
		case FDT_BEGIN_NODE: {
			int name_len = 0;
			const char *name = fdt_get_name(fdt, offset, &name_len);
			if (!name)
				return name_len < 0 ? name_len : -FDT_ERR_BADSTRUCTURE;
			if (name_len < 0 ||
			    uint64_t(offset) + 4 + uint32_t(name_len) >= uint64_t(next))
				return -FDT_ERR_BADSTRUCTURE;
			const bool root = len == 0;
			const size_t sep = root || len == 1 ? 0 : 1;
			const size_t new_len = root ? 1 : len + sep + size_t(name_len);
			if (new_len + 1 > size_t(path_len))
				return -FDT_ERR_NOSPACE;
			if (root) {
				path[0] = '/';
			} else {
				if (sep)
					path[len] = '/';
				std::memcpy(path + len + sep, name, size_t(name_len));
			}
			len = new_len;
			path[len] = '\0';
			in_listed = listed(inc, inc_count, path, len);
			cover = tags_covered(inc, inc_count, path, len);
			break;
		}
		case FDT_PROP: {
			if (!in_listed)
				break;
			int name_len = 0;
			int value_len = 0;
			const struct fdt_property *prop =
				fdt_get_property_by_offset(fdt, offset, &value_len);
			if (!prop || value_len < 0 ||
			    uint64_t(offset) + sizeof(*prop) + uint32_t(value_len) > uint64_t(next))
				return -FDT_ERR_BADSTRUCTURE;
			const char *name =
				fdt_get_string(fdt, int(fdt32_to_cpu(prop->nameoff)), &name_len);
			if (!name)
				return -FDT_ERR_BADSTRUCTURE;
			cover = !excluded(exc_prop, exc_prop_count, name);
			break;
		}
		case FDT_NOP:
			cover = in_listed;
			break;
		case FDT_END_NODE: {
			if (len == 0)
				return -FDT_ERR_BADSTRUCTURE;
			cover = tags_covered(inc, inc_count, path, len);
			// Back to the parent's path.
			len = len == 1 ? 0 : parent_len(path, len);
			path[len] = '\0';
			in_listed = len > 0 && listed(inc, inc_count, path, len);
			break;
		}
		case FDT_END:
			if (len != 0)
				return -FDT_ERR_BADSTRUCTURE;
			list.cover(base + offset, base + next);
			// Regions come in blob order and apart: a strings block that
			// begins inside the structure is a tree laid out to cover
			// bytes twice.
			if (add_string_tab && fdt_off_dt_strings(fdt) < uint32_t(base + next))
				return -FDT_ERR_BADLAYOUT;
			if (add_string_tab)
				list.cover(int(fdt_off_dt_strings(fdt)),
					   int(fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt)));
			return list.count;
		default:
			return -FDT_ERR_BADSTRUCTURE;
		}
		if (cover)
			list.cover(base + offset, base + next);
	}
}
