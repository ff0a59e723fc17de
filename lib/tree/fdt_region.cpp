// SPDX-License-Identifier: BSD-2-Clause
// The region finder: which bytes of a tree a list of node paths covers.
//
// There is one finder. A single walk of the structure block makes the
// tree's region index, and the regions of any node list, the nodes that
// paths name and the nodes a loader's look-ups find are all read from that
// index, whether it is kept for many questions (tree_memo) or made for one.
#include "tree/tree.h"

#include <libfdt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace bw {

namespace {

// As deep as fdt_check_sound lets a tree be; the covering walk recurses
// once per level.
constexpr size_t max_depth = 64;

// Node lists up to this long are worked on in automatic storage.
constexpr size_t small_list = 128;

} // namespace

struct region_index::cover_request {
	std::span<const int> listed; // sorted node numbers
	char *const *exc_prop;
	int exc_prop_count;
	region_list *list;

	bool is_listed(int n) const
	{
		return std::binary_search(listed.begin(), listed.end(), n);
	}
	// Whether a listed node lies among nodes first..last.
	bool any_listed(int first, int last) const
	{
		const auto it = std::lower_bound(listed.begin(), listed.end(), first);
		return it != listed.end() && *it <= last;
	}
	bool excluded(const char *prop_name) const
	{
		for (int e = 0; prop_name && e < exc_prop_count; e++)
			if (std::strcmp(exc_prop[e], prop_name) == 0)
				return true;
		return false;
	}
};

void region_index::add_own(int node, int start, int end, const char *prop_name)
{
	own_.push_back({start, end, prop_name});
	const int index = int(own_.size()) - 1;
	if (nodes_[size_t(node)].last_own >= 0)
		own_[size_t(nodes_[size_t(node)].last_own)].next = index;
	else
		nodes_[size_t(node)].first_own = index;
	nodes_[size_t(node)].last_own = index;
}

int region_index::build(const void *fdt)
{
	fdt_ = fdt;
	nodes_.clear();
	own_.clear();
	children_.clear();
	first_with_unit_.clear();
	longest_path_ = 0;
	error_ = -FDT_ERR_BADSTRUCTURE;
	if (const int err = fdt_check_header(fdt))
		return error_ = err;
	// Older trees keep full paths as node names, which paths here do not
	// speak.
	if (fdt_version(fdt) < 16)
		return error_ = -FDT_ERR_BADVERSION;
	// Tags and property headers are read as 32-bit words.
	if (fdt_off_dt_struct(fdt) % 4 != 0)
		return error_ = -FDT_ERR_BADLAYOUT;

	const int base = int(fdt_off_dt_struct(fdt));
	// Every step stays inside the structure block (version 16 headers give
	// no block size: then it may run to the tree's end).
	const uint64_t struct_size = fdt_version(fdt) >= 17
					     ? fdt_size_dt_struct(fdt)
					     : uint64_t(fdt_totalsize(fdt)) - uint32_t(base);
	std::vector<int> open;         // the nodes entered and not yet left
	std::vector<size_t> path_lens; // the path length of each of them
	for (int offset = 0, next = 0;; offset = next) {
		const uint32_t tag = fdt_next_tag(fdt, offset, &next);
		if (next < 0)
			return error_ = next;
		// libfdt 1.6.1 lets a property length near 2^32 wrap the next
		// offset back onto the same tag: a walk that does not move
		// forward would never end.
		if (next <= offset || uint64_t(next) > struct_size)
			return error_;
		switch (tag) {
		case FDT_BEGIN_NODE: {
			int name_len = 0;
			const char *name = fdt_get_name(fdt, offset, &name_len);
			if (!name)
				return error_ = name_len < 0 ? name_len : -FDT_ERR_BADSTRUCTURE;
			if (name_len < 0 ||
			    uint64_t(offset) + 4 + uint32_t(name_len) >= uint64_t(next))
				return error_;
			const int index = int(nodes_.size());
			const std::string_view node_name(name, size_t(name_len));
			size_t path_len = 1;
			if (open.empty()) {
				if (!nodes_.empty())
					return error_; // a second root
			} else if (open.size() >= max_depth) {
				return error_;
			} else {
				// Names that would let two nodes share a path.
				if (node_name.empty() || node_name.find('/') != node_name.npos)
					return error_;
				const int parent = open.back();
				if (!children_.emplace(child_key{parent, node_name}, index).second)
					return error_;
				if (const size_t at = node_name.find('@'); at != node_name.npos)
					first_with_unit_.emplace(
						child_key{parent, node_name.substr(0, at)}, index);
				path_len = path_lens.back() + (open.size() > 1 ? 1 : 0) +
					   node_name.size();
				node &p = nodes_[size_t(parent)];
				if (p.last_child >= 0)
					nodes_[size_t(p.last_child)].next_sibling = index;
				else
					p.first_child = index;
				p.last_child = index;
			}
			nodes_.push_back({offset, base + offset, base + next, 0,
					  open.empty() ? -1 : open.back()});
			longest_path_ = std::max(longest_path_, path_len);
			open.push_back(index);
			path_lens.push_back(path_len);
			break;
		}
		case FDT_PROP: {
			if (open.empty())
				return error_;
			int value_len = 0, name_len = 0;
			const struct fdt_property *prop =
				fdt_get_property_by_offset(fdt, offset, &value_len);
			if (!prop || value_len < 0 ||
			    uint64_t(offset) + sizeof(*prop) + uint32_t(value_len) > uint64_t(next))
				return error_;
			const char *name =
				fdt_get_string(fdt, int(fdt32_to_cpu(prop->nameoff)), &name_len);
			if (!name)
				return error_;
			add_own(open.back(), base + offset, base + next, name);
			break;
		}
		case FDT_NOP:
			// Outside every node a NOP is covered by nothing.
			if (!open.empty())
				add_own(open.back(), base + offset, base + next, nullptr);
			break;
		case FDT_END_NODE:
			if (open.empty())
				return error_;
			nodes_[size_t(open.back())].end_tag = base + offset;
			nodes_[size_t(open.back())].last = int(nodes_.size()) - 1;
			open.pop_back();
			path_lens.pop_back();
			break;
		case FDT_END:
			if (!open.empty() || nodes_.empty())
				return error_;
			end_start_ = base + offset;
			end_end_ = base + next;
			strings_inside_ = fdt_off_dt_strings(fdt) < uint32_t(base + next);
			return error_ = 0;
		default:
			return error_;
		}
	}
}

int region_index::child(int parent, std::string_view name) const
{
	const auto it = children_.find(child_key{parent, name});
	return it == children_.end() ? -1 : it->second;
}

int region_index::node_at(int offset) const
{
	const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), offset,
					 [](const node &n, int o) { return n.offset < o; });
	return it != nodes_.end() && it->offset == offset ? int(it - nodes_.begin()) : -1;
}

// Steps from the root along the names of `path`, each by step(parent,
// name); a path that does not start with '/', or holds an empty name (a
// doubled or trailing '/'), names nothing.
template <typename Step>
int region_index::walk_path(const char *path, Step step) const
{
	if (error_ || !path || path[0] != '/')
		return -1;
	int node = 0;
	for (const char *p = path + 1; *p;) {
		const char *end = std::strchr(p, '/');
		const size_t len = end ? size_t(end - p) : std::strlen(p);
		if (len == 0)
			return -1;
		node = step(node, std::string_view(p, len));
		if (node < 0)
			return -1;
		p += len;
		if (*p == '/' && !*++p)
			return -1; // a trailing '/'
	}
	return node;
}

int region_index::find(const char *path) const
{
	return walk_path(path,
			 [this](int parent, std::string_view name) { return child(parent, name); });
}

int region_index::child_as_loader(int parent, std::string_view name) const
{
	const int exact = child(parent, name);
	if (name.find('@') != name.npos)
		return exact;
	const auto it = first_with_unit_.find(child_key{parent, name});
	if (it == first_with_unit_.end())
		return exact;
	// Nodes are numbered in tree order: the first one met wins.
	return exact < 0 ? it->second : std::min(exact, it->second);
}

int region_index::find_as_loader(const char *path) const
{
	return walk_path(path, [this](int parent, std::string_view name) {
		return child_as_loader(parent, name);
	});
}

// Covers what node `n` gives, in blob order: its tags when it or its
// parent is listed; when listed, its properties (but the excluded) and
// NOPs; and whatever its children give, visiting only the children that
// give something. A hostile tree may put properties after subnodes, so own
// tags and children are merged by offset.
void region_index::cover(const cover_request &r, int n, bool parent_listed) const
{
	const node &x = nodes_[size_t(n)];
	const bool listed = r.is_listed(n);
	if (listed || parent_listed)
		r.list->cover(x.begin, x.begin_end);
	int t = listed ? x.first_own : -1;
	int c = x.first_child;
	while (t >= 0 || c >= 0) {
		if (c < 0 || (t >= 0 && own_[size_t(t)].start < nodes_[size_t(c)].begin)) {
			const own_tag &tag = own_[size_t(t)];
			if (!r.excluded(tag.prop_name))
				r.list->cover(tag.start, tag.end);
			t = tag.next;
		} else {
			if (listed || r.any_listed(c, nodes_[size_t(c)].last))
				cover(r, c, listed);
			c = nodes_[size_t(c)].next_sibling;
		}
	}
	if (listed || parent_listed)
		r.list->cover(x.end_tag, x.end_tag + 4);
}

int region_index::regions(char *const inc[], int inc_count, char *const exc_prop[],
			  int exc_prop_count, tree_region region[], int max_regions, int path_len,
			  int add_string_tab) const
{
	if (error_)
		return error_;
	if (path_len < 2 || inc_count < 0 || exc_prop_count < 0)
		return -FDT_ERR_NOSPACE;
	// The finder's path work buffer must hold every path of the tree.
	if (longest_path_ + 1 > size_t(path_len))
		return -FDT_ERR_NOSPACE;
	if (add_string_tab && strings_inside_)
		return -FDT_ERR_BADLAYOUT;
	std::array<int, small_list> small;
	std::vector<int> large;
	if (size_t(inc_count) > small.size())
		large.resize(size_t(inc_count));
	int *const listed = large.empty() ? small.data() : large.data();
	size_t count = 0;
	for (int i = 0; i < inc_count; i++)
		if (const int n = find(inc[i]); n >= 0)
			listed[count++] = n;
	std::sort(listed, listed + count);
	count = size_t(std::unique(listed, listed + count) - listed);

	region_list list{region, max_regions < 0 ? 0 : max_regions};
	const cover_request r{{listed, count}, exc_prop, exc_prop_count, &list};
	if (r.any_listed(0, nodes_[0].last))
		cover(r, 0, false);
	list.cover(end_start_, end_end_);
	if (add_string_tab)
		list.cover(int(fdt_off_dt_strings(fdt_)),
			   int(fdt_off_dt_strings(fdt_) + fdt_size_dt_strings(fdt_)));
	return list.count;
}

} // namespace bw

extern "C" int fdt_find_regions(const void *fdt, char *const inc[], int inc_count,
				char *const exc_prop[], int exc_prop_count, tree_region region[],
				int max_regions, char *path, int path_len, int add_string_tab)
{
	if (path && path_len > 0)
		path[0] = '\0';
	bw::region_index index;
	index.build(fdt);
	return index.regions(inc, inc_count, exc_prop, exc_prop_count, region, max_regions,
			     path_len, add_string_tab);
}
