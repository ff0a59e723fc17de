// What the image library remembers of a tree that does not change: the
// soundness verdict, the images by name, and an index of the nodes from
// which the regions of a configuration signature are read without walking
// the whole tree again. The index is made by the same walk as the region
// finder's and declines every tree that walk would treat in any way but
// the plain one (a node name with '/' or none, a second root, a damaged tag): the
// finder then walks such a tree itself, so its answers never change.
#include "imagelib_internal.h"

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace bw {
namespace {

// The memo of the innermost tree_memo scope of this thread, if any.
thread_local tree_memo *current_memo;

} // namespace

struct tree_memo::structure {
	struct node {
		int offset;           // of the begin tag, from the structure block
		int begin, begin_end; // the begin tag with its name, in the blob
		int end_tag;          // the end tag, in the blob
		int first_child = -1, last_child = -1, next_sibling = -1;
		int first_own = -1, last_own = -1; // own properties and NOPs
	};
	struct own_tag {
		int start, end;
		const char *prop_name; // null for a NOP
		int next = -1;
	};

	bool usable = false;
	std::vector<node> nodes;
	std::vector<own_tag> own;
	std::unordered_multimap<std::string, int> by_path;
	size_t longest_path = 0;
	int end_start = 0, end_end = 0;
	bool strings_inside = false; // the strings block begins before the END tag ends

	// Subnodes by name, of each parent asked about (by offset).
	std::unordered_map<int, std::unordered_map<std::string, std::vector<int>>> by_name;

	void build(const void *fdt);
	void add_own(int node, int start, int end, const char *prop_name);
};

void tree_memo::structure::add_own(int node, int start, int end, const char *prop_name)
{
	own.push_back({start, end, prop_name});
	const int index = int(own.size()) - 1;
	if (nodes[size_t(node)].last_own >= 0)
		own[size_t(nodes[size_t(node)].last_own)].next = index;
	else
		nodes[size_t(node)].first_own = index;
	nodes[size_t(node)].last_own = index;
}

// The region finder's walk, remembering instead of covering. Any step the
// finder would refuse, or would take otherwise than by the plain rules,
// leaves the index unusable.
void tree_memo::structure::build(const void *fdt)
{
	if (fdt_check_header(fdt) || fdt_version(fdt) < 16 || fdt_off_dt_struct(fdt) % 4 != 0)
		return;
	const int base = int(fdt_off_dt_struct(fdt));
	const uint64_t struct_size = fdt_version(fdt) >= 17
					     ? fdt_size_dt_struct(fdt)
					     : uint64_t(fdt_totalsize(fdt)) - uint32_t(base);
	std::string path;
	std::vector<int> open;         // the nodes entered and not yet left
	std::vector<size_t> path_lens; // the path length of each of them
	for (int offset = 0, next = 0;; offset = next) {
		const uint32_t tag = fdt_next_tag(fdt, offset, &next);
		if (next < 0 || next <= offset || uint64_t(next) > struct_size)
			return;
		switch (tag) {
		case FDT_BEGIN_NODE: {
			int name_len = 0;
			const char *name = fdt_get_name(fdt, offset, &name_len);
			if (!name || name_len < 0 ||
			    uint64_t(offset) + 4 + uint32_t(name_len) >= uint64_t(next))
				return;
			if (open.empty()) {
				if (!nodes.empty())
					return; // a second root
				path.assign(1, '/');
			} else {
				// The finder takes the path up to the last '/' as the
				// parent's: a name holding one would be misread, and
				// an empty one under the root reads as the root itself.
				if (name_len == 0 || std::memchr(name, '/', size_t(name_len)))
					return;
				if (path.size() > 1)
					path.push_back('/');
				path.append(name, size_t(name_len));
			}
			const int index = int(nodes.size());
			nodes.push_back({offset, base + offset, base + next, 0});
			if (!open.empty()) {
				node &parent = nodes[size_t(open.back())];
				if (parent.last_child >= 0)
					nodes[size_t(parent.last_child)].next_sibling = index;
				else
					parent.first_child = index;
				parent.last_child = index;
			}
			by_path.emplace(path, index);
			longest_path = std::max(longest_path, path.size());
			open.push_back(index);
			path_lens.push_back(path.size());
			break;
		}
		case FDT_PROP: {
			if (open.empty())
				return;
			int value_len = 0, name_len = 0;
			const struct fdt_property *prop =
				fdt_get_property_by_offset(fdt, offset, &value_len);
			if (!prop || value_len < 0 ||
			    uint64_t(offset) + sizeof(*prop) + uint32_t(value_len) > uint64_t(next))
				return;
			const char *name =
				fdt_get_string(fdt, int(fdt32_to_cpu(prop->nameoff)), &name_len);
			if (!name)
				return;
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
				return;
			nodes[size_t(open.back())].end_tag = base + offset;
			open.pop_back();
			path_lens.pop_back();
			path.resize(path_lens.empty() ? 0 : path_lens.back());
			break;
		case FDT_END:
			if (!open.empty() || nodes.empty())
				return;
			end_start = base + offset;
			end_end = base + next;
			strings_inside = fdt_off_dt_strings(fdt) < uint32_t(base + next);
			usable = true;
			return;
		default:
			return;
		}
	}
}

tree_memo::tree_memo(const void *blob) : blob_(blob), outer_(current_memo)
{
	current_memo = this;
}

tree_memo::~tree_memo()
{
	current_memo = outer_;
}

tree_memo *tree_memo::of(const void *blob)
{
	for (tree_memo *m = current_memo; m; m = m->outer_)
		if (m->blob_ == blob)
			return m;
	return nullptr;
}

void tree_memo::forget()
{
	sound_.clear();
	structure_.reset();
}

bool tree_memo::sound_known(uint64_t size, int &verdict) const
{
	for (const auto &[known_size, known] : sound_) {
		if (known_size == size) {
			verdict = known;
			return true;
		}
	}
	return false;
}

void tree_memo::note_sound(uint64_t size, int verdict)
{
	sound_.emplace_back(size, verdict);
}

tree_memo::structure *tree_memo::index()
{
	if (!structure_) {
		structure_ = std::make_unique<structure>();
		structure_->build(blob_);
	}
	return structure_->usable ? structure_.get() : nullptr;
}

bool tree_memo::subnodes_named(int parent, const char *name, const std::vector<int> *&found)
{
	structure *s = index();
	if (!s)
		return false;
	auto names = s->by_name.find(parent);
	if (names == s->by_name.end()) {
		const auto p = std::find_if(s->nodes.begin(), s->nodes.end(),
					    [&](const auto &n) { return n.offset == parent; });
		if (p == s->nodes.end())
			return false;
		std::unordered_map<std::string, std::vector<int>> children;
		for (int c = p->first_child; c >= 0; c = s->nodes[size_t(c)].next_sibling) {
			const char *n = fdt_get_name(blob_, s->nodes[size_t(c)].offset, nullptr);
			if (!n)
				return false;
			children[n].push_back(s->nodes[size_t(c)].offset);
		}
		names = s->by_name.emplace(parent, std::move(children)).first;
	}
	const auto it = names->second.find(name);
	found = it == names->second.end() ? nullptr : &it->second;
	return true;
}

bool tree_memo::find_regions(char *const inc[], int inc_count, char *const exc_prop[],
			     int exc_prop_count, tree_region region[], int max_regions,
			     int path_len, int add_string_tab, int &ret)
{
	const structure *index_of_tree = index();
	if (!index_of_tree)
		return false;
	const structure &s = *index_of_tree;
	// The walk meets every node, so any path too long for the buffer
	// fails it.
	if (s.longest_path + 1 > size_t(path_len)) {
		ret = -FDT_ERR_NOSPACE;
		return true;
	}
	std::vector<int> listed;
	for (int i = 0; i < inc_count; i++) {
		const auto [first, last] = s.by_path.equal_range(inc[i]);
		for (auto it = first; it != last; ++it)
			listed.push_back(it->second);
	}
	std::sort(listed.begin(), listed.end());
	listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

	// A listed node gives its tags, its properties (but the excluded) and
	// NOPs; its children give their begin and end tags.
	std::vector<std::pair<int, int>> stretches;
	auto tags_of = [&](int n) {
		const structure::node &node = s.nodes[size_t(n)];
		stretches.emplace_back(node.begin, node.begin_end);
		stretches.emplace_back(node.end_tag, node.end_tag + 4);
	};
	for (const int n : listed) {
		tags_of(n);
		for (int t = s.nodes[size_t(n)].first_own; t >= 0; t = s.own[size_t(t)].next) {
			const structure::own_tag &tag = s.own[size_t(t)];
			bool excluded = false;
			for (int e = 0; tag.prop_name && e < exc_prop_count && !excluded; e++)
				excluded = std::strcmp(exc_prop[e], tag.prop_name) == 0;
			if (!excluded)
				stretches.emplace_back(tag.start, tag.end);
		}
		for (int c = s.nodes[size_t(n)].first_child; c >= 0;
		     c = s.nodes[size_t(c)].next_sibling)
			tags_of(c);
	}
	// A child of one listed node may be listed itself.
	std::sort(stretches.begin(), stretches.end());
	stretches.erase(std::unique(stretches.begin(), stretches.end()), stretches.end());

	region_list list{region, max_regions < 0 ? 0 : max_regions};
	for (const auto &[start, end] : stretches)
		list.cover(start, end);
	list.cover(s.end_start, s.end_end);
	if (add_string_tab && s.strings_inside) {
		ret = -FDT_ERR_BADLAYOUT;
		return true;
	}
	if (add_string_tab)
		list.cover(int(fdt_off_dt_strings(blob_)),
			   int(fdt_off_dt_strings(blob_) + fdt_size_dt_strings(blob_)));
	ret = list.count;
	return true;
}

} // namespace bw
