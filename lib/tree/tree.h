/* SPDX-License-Identifier: BSD-2-Clause */
// What the image library's sources share about device trees: property
// getters, text from trees as messages show it, the region index; the
// lowest layer, which knows nothing of hashes, keys or FITs. Not installed.
#ifndef BOOTWRIGHT_LIB_TREE_H
#define BOOTWRIGHT_LIB_TREE_H

#include "imagelib.h"

#include <libfdt.h>

#include <array>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bw {

template <auto fn>
struct deleter {
	template <typename T>
	void operator()(T *p) const
	{
		fn(p);
	}
};
// A string property, or null when it is absent or not NUL-terminated
// within its length (so callers never read past the property).
const char *fdt_string_prop(const void *blob, int node, const char *name);

// A result of the tree library as the rest of the library speaks: an
// offset or length as it is, an error code as the fit_error it means (no
// room, not found, exists, a bad value; anything else a damaged tree).
int from_fdt(int ret);

// Calls fn(string) for each string of the string list `list` (`len` bytes,
// its last byte a NUL, which the caller has checked), in order. When fn
// returns a bool, the walk stops at the first true and returns it.
template <typename Fn>
bool for_each_string(const char *list, int len, Fn fn)
{
	for (int pos = 0; pos < len; pos += int(std::strlen(list + pos)) + 1) {
		if constexpr (std::is_same_v<decltype(fn(list)), bool>) {
			if (fn(list + pos))
				return true;
		} else {
			fn(list + pos);
		}
	}
	return false;
}

// The strings of a string list as the C interfaces take node lists.
inline std::vector<char *> string_pointers(const char *list, int len)
{
	std::vector<char *> out;
	for_each_string(list, len, [&](const char *s) { out.push_back(const_cast<char *>(s)); });
	return out;
}

// True when the string property `name` is exactly `value`.
bool fdt_prop_is(const void *blob, int node, const char *name, const char *value);

// Text from a tree as a message may show it: what is not printable ASCII,
// and the quote and backslash, are written as \xNN, so that a name cannot
// forge lines, quotes or terminal codes.
std::string printable(std::string_view text);

// The library's messages, handed to the sink of the request they belong to
// (null: dropped, unformatted). report() is the progress of a check, which
// the modules print on standard output; complain() the rest.
void say(const fit_messages *to, int stream, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void report(const fit_messages *to, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void complain(const fit_messages *to, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Tree regions as the region finder gathers them: a stretch that continues
// the last one extends it; past the capacity only the count goes on.
struct region_list {
	tree_region *regions;
	int max;
	int count = 0;
	int last_end = -1;

	void cover(int start, int end)
	{
		if (count > 0 && last_end == start) {
			if (count <= max)
				regions[count - 1].size += uint32_t(end - start);
		} else {
			if (count < max)
				regions[count] = {start, uint32_t(end - start)};
			count++;
		}
		last_end = end;
	}
};

// What is wrong with `name` as a node name, as every reader of trees here
// refuses it ("has an empty name", ...), or null for a good one.
const char *node_name_fault(std::string_view name);

// What the region finder knows of a tree: one walk of its structure block
// gives every node's tags, own properties and NOPs, and its children, and
// every question about paths and covered bytes is answered from that.
// A path is the node names from the root joined by '/' ("/" for the root);
// a tree in which two nodes could share a path (an empty name, a name that
// holds '/', two siblings of one name) is refused, so that a path names one
// node or none. Paths are never stored: a chain of 200,000 nodes costs its
// nodes, not the sum of their paths.
class region_index {
public:
	// 0, or the negative libfdt error for which the tree is refused.
	int build(const void *fdt);
	int error() const
	{
		return error_;
	}

	// The node at `path`, matched name by name exactly as the region
	// finder matches a listed path; -1 when it names none (a path that is
	// not canonical names none).
	int find(const char *path) const;
	// The node a loader finds at the canonical `path` with the tree
	// library's look-up: at each step the first child named exactly so,
	// or, for a name without '@', the first whose name is that name
	// followed by '@' and a unit address, whichever comes first. -1 when
	// none.
	int find_as_loader(const char *path) const;
	// The child of node `parent` named exactly `name`, or -1.
	int child(int parent, std::string_view name) const;
	// The child of node `parent` that a loader's look-up of `name` finds.
	int child_as_loader(int parent, std::string_view name) const;
	// The node whose begin tag is at structure offset `offset`, or -1.
	int node_at(int offset) const;
	// The structure offset of node `node` (libfdt's node offset).
	int offset_of(int node) const
	{
		return nodes_[size_t(node)].offset;
	}

	// fdt_find_regions over the index.
	int regions(char *const inc[], int inc_count, char *const exc_prop[], int exc_prop_count,
		    tree_region region[], int max_regions, int path_len, int add_string_tab) const;

private:
	struct node {
		int offset;           // of the begin tag, from the structure block
		int begin, begin_end; // the begin tag with its name, in the blob
		int end_tag = 0;      // the end tag, in the blob
		int parent;
		int last = 0; // the last node of its subtree
		int first_child = -1, last_child = -1, next_sibling = -1;
		int first_own = -1, last_own = -1; // own properties and NOPs
	};
	struct own_tag {
		int start, end;
		const char *prop_name; // null for a NOP
		int next = -1;
	};
	struct child_key {
		int parent;
		std::string_view name;
		bool operator==(const child_key &) const = default;
	};
	struct child_hash {
		size_t operator()(const child_key &k) const
		{
			return std::hash<std::string_view>()(k.name) * 31 + size_t(k.parent);
		}
	};

	void add_own(int node, int start, int end, const char *prop_name);
	struct cover_request;
	void cover(const cover_request &r, int n, bool parent_listed) const;
	template <typename Step>
	int walk_path(const char *path, Step step) const;

	const void *fdt_ = nullptr;
	int error_ = -FDT_ERR_BADSTRUCTURE;
	std::vector<node> nodes_;
	std::vector<own_tag> own_;
	std::unordered_map<child_key, int, child_hash> children_;
	// For each parent and name before '@', the first child whose name
	// carries a unit address: what a look-up without one may also find.
	std::unordered_map<child_key, int, child_hash> first_with_unit_;
	size_t longest_path_ = 0;
	int end_start_ = 0, end_end_ = 0;
	bool strings_inside_ = false; // the strings block begins before END ends
};

// What the image library learns of one tree that does not change: whether
// it is sound, and its region index, so that checking many configurations
// costs one walk of the tree rather than one walk each. The caller owns it
// and hands it to each call that may use it; a tree that changes is either
// given a fresh memo or told with forget().
class tree_memo {
public:
	explicit tree_memo(const void *blob) : blob_(blob)
	{
	}
	tree_memo(const tree_memo &) = delete;
	tree_memo &operator=(const tree_memo &) = delete;

	const void *blob() const
	{
		return blob_;
	}
	// Drops what was learnt: the tree changed.
	void forget();

	// fdt_check_sound's verdict for `size`, worked out at the first question.
	int sound(uint64_t size);

	// The tree's region index, made at the first question.
	const region_index &index();

private:
	const void *blob_;
	// A tree is asked about at one or two sizes (the file's, the header's);
	// a fixed array keeps the check free of heap memory.
	std::array<std::pair<uint64_t, int>, 2> sound_{};
	int sound_count_ = 0;
	std::unique_ptr<region_index> index_;
};

// The memo behind a scope of the C interface when it is one of `blob`,
// else null.
tree_memo *memo_of(fit_tree_scope *scope, const void *blob);

} // namespace bw

#endif
