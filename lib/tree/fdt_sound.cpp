// SPDX-License-Identifier: BSD-2-Clause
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
//
// It also holds every node to the devicetree's name grammar, so that a
// path names one node and the one a loader finds: a name no devicetree may
// carry (empty, holding '/', two '@') or two siblings of one name would let
// a signature over one node's path stand for another node.
#include "tree/tree.h"

#include <libfdt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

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

// Deeper than any FIT or control tree needs; a limit keeps a chain of
// nodes from costing more than its size anywhere the tree is walked.
constexpr size_t max_depth = 64;

bool node_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       std::strchr(",._+-", c) != nullptr;
}

// What is wrong with a node name, or null: a devicetree node name is one
// or more name characters, then optionally '@' and a unit address of the
// same characters.
const char *name_fault(std::string_view name)
{
	if (name.empty())
		return "has an empty name";
	if (name == "." || name == "..")
		return "is named like a path step";
	const size_t at = name.find('@');
	const std::string_view base = name.substr(0, at);
	const std::string_view unit = at == name.npos ? std::string_view() : name.substr(at + 1);
	if (base.empty())
		return "has nothing before its '@'";
	if (at != name.npos && unit.empty())
		return "has an empty unit address";
	if (unit.find('@') != unit.npos)
		return "has more than one '@'";
	for (const char c : name)
		if (c != '@' && !node_name_char(c))
			return c == '/' ? "holds '/' in its name"
					: "holds a character that no node name may hold";
	return nullptr;
}

// The names of the nodes entered and not yet left, and for a FIT or a
// control tree the names of the children each has shown so far. Only the
// latter takes the heap: module checks of a tree need it not.
class name_check {
public:
	name_check(bool fit_rules, std::string *why) : fit_rules_(fit_rules), why_(why)
	{
	}

	int enter(std::string_view name)
	{
		if (depth_ >= max_depth)
			return refuse(name, "nests deeper than 64 levels");
		if (depth_ > 0) {
			if (const char *fault = name_fault(name))
				return refuse(name, fault);
			if (fit_rules_) {
				if (const int err = fit_rules(name))
					return err;
			}
		}
		open_[depth_++] = name;
		if (fit_rules_)
			siblings_.emplace_back();
		return 0;
	}

	void leave()
	{
		depth_--;
		if (fit_rules_)
			siblings_.pop_back();
	}

private:
	static bool fit_list(std::string_view name)
	{
		return name == "images" || name == "configurations";
	}

	// A look-up of "images" finds "images@0" too, and nothing under the
	// image or configuration lists may differ from what a look-up by name
	// finds; two siblings of one name share a path.
	int fit_rules(std::string_view name)
	{
		const size_t at = name.find('@');
		if (at != name.npos && ((depth_ > 1 && fit_list(open_[1])) ||
					(depth_ == 1 && fit_list(name.substr(0, at)))))
			return refuse(name, "carries a unit address, which /images, "
					    "/configurations and the nodes under them may not");
		if (!siblings_.back().insert(name).second)
			return refuse(name, "has the name of a sibling before it");
		return 0;
	}

	int refuse(std::string_view name, const char *fault)
	{
		if (why_) {
			std::string parent;
			for (size_t i = 1; i < depth_; i++)
				parent += "/" + bw::printable(open_[i]);
			*why_ = "node '" + bw::printable(name) + "' under '" +
				(parent.empty() ? "/" : parent) + "' " + fault;
		}
		return -FDT_ERR_BADSTRUCTURE;
	}

	bool fit_rules_;
	std::string *why_;
	std::array<std::string_view, max_depth> open_;
	size_t depth_ = 0;
	std::vector<std::unordered_set<std::string_view>> siblings_;
};

// Steps over the structure block without libfdt: every length is held
// against the block's end and every step must move forward, and every name
// is checked. On success *used is the offset just past the END tag.
int walk_structure(const uint8_t *fdt, uint32_t *used, bool fit_rules, std::string *why)
{
	name_check names(fit_rules, why);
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
			const auto *name = reinterpret_cast<const char *>(block + next);
			const size_t name_len = size_t(static_cast<const char *>(nul) - name);
			if (const int err = names.enter(std::string_view(name, name_len)))
				return err;
			next = uint64_t(static_cast<const uint8_t *>(nul) - block) + 1;
			depth++;
			break;
		}
		case FDT_END_NODE:
			if (depth == 0)
				return -FDT_ERR_BADSTRUCTURE;
			names.leave();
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

int check_sound(const void *fdt, uint64_t size, bool fit_rules, std::string *why)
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
	err = walk_structure(static_cast<const uint8_t *>(fdt), &used, fit_rules, why);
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
	return check_sound(fdt, size, false, nullptr);
}

extern "C" int fit_check_tree(const void *fdt, uint64_t size, char *why, uint32_t why_len)
{
	std::string reason;
	const int verdict = check_sound(fdt, size, true, &reason);
	if (why && why_len > 0)
		std::snprintf(why, why_len, "%s",
			      verdict == 0     ? ""
			      : reason.empty() ? fdt_strerror(verdict)
					       : reason.c_str());
	return bw::from_fdt(verdict);
}

const char *bw::node_name_fault(std::string_view name)
{
	return name_fault(name);
}
