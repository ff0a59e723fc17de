// SPDX-License-Identifier: BSD-2-Clause
#include "fit_layout.h"
#include "fast_io.h"
#include "file_io.h"

#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

namespace bw::tool {
namespace {

struct piece {
	std::string image;
	int kind;
	uint64_t old_start, old_size;
	const replaced_data *with; // null: the old bytes stay
	uint64_t new_size;
	uint64_t new_start = 0;
};

// Inline data in the new tree whose bytes a fill writes.
struct hole {
	uint64_t start;
	const replaced_data *with;
};

uint64_t align4(uint64_t n)
{
	return (n + 3) & ~uint64_t(3);
}

// The alignment that data starts keep when the data moves: the largest
// power of two (from 4 to 64 KiB) that divides every start, so data laid
// out on pages or cache lines stays so.
uint64_t kept_alignment(const std::vector<piece> &pieces)
{
	uint64_t align = pieces.empty() ? 4 : 64 * 1024;
	for (const piece &p : pieces)
		while (align > 4 && p.old_start % align)
			align /= 2;
	return align;
}

// Whole multiples of `align` at least `n` (which may be negative).
int64_t round_up(int64_t n, uint64_t align)
{
	const auto a = int64_t(align);
	return n >= 0 ? (n + a - 1) / a * a : -((-n) / a * a);
}

// Writes the new file in order, leaving alone what the staged file holds
// already: `preloaded` bytes of the old file at the same offsets.
class layout_writer {
public:
	layout_writer(int fd, const mapped_file &file, uint64_t preloaded, tree_buffer &tree)
		: fd_(fd), file_(file), preloaded_(std::min<uint64_t>(preloaded, file.size())),
		  tree_(tree)
	{
	}

	// The tree, but for the holes (in order) that their fills write.
	bool tree_with_holes(uint64_t size, const std::vector<hole> &holes)
	{
		uint64_t done = 0;
		for (const hole &h : holes) {
			if (!tree_bytes(done, h.start) || !filled(h.with->size, *h.with))
				return false;
			done = h.start + h.with->size;
		}
		return tree_bytes(done, size);
	}

	// Bytes [done, size) of the tree: pages never written since it was
	// read are the preloaded bytes already, and are not even compared.
	bool tree_bytes(uint64_t done, uint64_t size)
	{
		constexpr uint64_t piece = 64 * 1024;
		const auto *data = static_cast<const uint8_t *>(tree_.data());
		while (done < size && pos_ < preloaded_) {
			const uint64_t n = std::min({size - done, piece, preloaded_ - pos_});
			if (tree_.unwritten(done, n)) {
				done += n;
				pos_ += n;
			} else if (!bytes(data + done, n)) {
				return false;
			} else {
				done += n;
			}
		}
		return bytes(data + done, size - done);
	}

	uint64_t pos() const
	{
		return pos_;
	}

	bool bytes(const uint8_t *data, uint64_t size)
	{
		constexpr uint64_t piece = 64 * 1024;
		while (size > 0 && pos_ < preloaded_) {
			const uint64_t n = std::min({size, piece, preloaded_ - pos_});
			if (std::memcmp(data, file_.data() + pos_, size_t(n)) != 0 &&
			    !write_all_at(fd_, data, size_t(n), pos_))
				return false;
			data += n;
			size -= n;
			pos_ += n;
		}
		if (size > 0 && !write_all_at(fd_, data, size_t(size), pos_))
			return false;
		pos_ += size;
		return true;
	}

	// `size` bytes that `with` writes itself.
	bool filled(uint64_t size, const replaced_data &with)
	{
		if (with.data)
			return bytes(with.data, size);
		if (!with.fill(fd_, pos_, fill_error)) {
			if (fill_error.empty())
				fill_error = std::strerror(errno);
			return false;
		}
		pos_ += size;
		return true;
	}

	bool zeros_to(uint64_t end)
	{
		static const uint8_t zeros[4096] = {};
		while (pos_ < end)
			if (!bytes(zeros, std::min<uint64_t>(end - pos_, sizeof(zeros))))
				return false;
		return true;
	}

	// `size` bytes of the old file from `from`.
	bool old(uint64_t from, uint64_t size)
	{
		const bool in_place =
			from == pos_ && size <= preloaded_ - std::min(pos_, preloaded_);
		if (!in_place && size > 0 && !copy_range(file_.fd(), from, fd_, pos_, size))
			return false;
		pos_ += size;
		return true;
	}

	bool finish()
	{
		return ftruncate(fd_, off_t(pos_)) == 0;
	}

	std::string fill_error; // why a fill failed

private:
	int fd_;
	const mapped_file &file_;
	uint64_t preloaded_;
	tree_buffer &tree_;
	uint64_t pos_ = 0;
};

// What a signature adds at most: a hash value, an RSA-4096 value (or an
// ECDSA r and s), a configuration's node list of ordinary length, a public
// key node; each with its property headers.
constexpr uint64_t hash_room = 96;
constexpr uint64_t signature_room = 560;
constexpr uint64_t node_list_room = 2048;
constexpr uint64_t key_node_room = 2048;

} // namespace

signing_room room_to_sign(const void *fit)
{
	signing_room room{0, 0};
	std::set<std::string> key_names;
	for (const char *parent : {"/images", "/configurations"}) {
		const int top = fdt_path_offset(fit, parent);
		if (top < 0)
			continue;
		int node;
		fdt_for_each_subnode (node, fit, top) {
			int sub;
			fdt_for_each_subnode (sub, fit, node) {
				const char *name = fdt_get_name(fit, sub, nullptr);
				if (!name)
					continue;
				int len = 0;
				if (std::strncmp(name, "hash", 4) == 0) {
					// A value there is rewritten where it is.
					if (!fdt_getprop(fit, sub, "value", &len))
						room.fit += hash_room;
				} else if (std::strncmp(name, "signature", 9) == 0) {
					room.fit += signature_room +
						    (parent[1] == 'c' ? node_list_room : 0);
					const void *hint =
						fdt_getprop(fit, sub, "key-name-hint", &len);
					if (hint && len > 0 && key_names.size() < 256)
						key_names.emplace(static_cast<const char *>(hint),
								  size_t(len));
				}
			}
		}
	}
	room.keys = key_node_room * std::max<uint64_t>(key_names.size(), 1);
	return room;
}

bool write_fit_layout(int fd, uint64_t preloaded, tree_buffer &tree, const mapped_file &file,
		      const std::map<std::string, replaced_data> &replaced, std::string &error)
{
	void *fit = tree.data();
	const size_t file_size = file.size();
	const int images = fdt_path_offset(fit, "/images");
	std::vector<piece> pieces;
	std::vector<hole> holes;
	int node;
	fdt_for_each_subnode (node, fit, images) {
		fit_data_location loc;
		const char *problem = nullptr;
		const char *name = fdt_get_name(fit, node, nullptr);
		if (fit_image_find_data(fit, node, file.data(), file_size, &loc, &problem)) {
			// An image without data stays as it is; one whose data
			// cannot be found is not ours to move.
			if (fdt_getprop(fit, node, "data-offset", nullptr) ||
			    fdt_getprop(fit, node, "data-position", nullptr)) {
				error = std::string("image '") + name + "': " + problem;
				return false;
			}
			continue;
		}
		const auto it = replaced.find(name);
		const replaced_data *with = it == replaced.end() ? nullptr : &it->second;
		if (loc.kind == FIT_DATA_INLINE) {
			if (with && with->fill && with->size != loc.size) {
				error = std::string("image '") + name +
					"': no room for its new data in the tree";
				return false;
			}
			if (with && with->fill)
				holes.push_back({loc.start, with});
			continue;
		}
		pieces.push_back(
			{name, loc.kind, loc.start, loc.size, with, with ? with->size : loc.size});
	}
	std::sort(pieces.begin(), pieces.end(),
		  [](const piece &a, const piece &b) { return a.old_start < b.old_start; });
	std::sort(holes.begin(), holes.end(),
		  [](const hole &a, const hole &b) { return a.start < b.start; });

	const uint64_t old_end = align4(fdt_totalsize(file.data()));
	const uint64_t new_total = fdt_totalsize(fit);
	const uint64_t new_end = align4(new_total);
	const bool offsets = std::any_of(pieces.begin(), pieces.end(),
					 [](const piece &p) { return p.kind == FIT_DATA_OFFSET; });
	// What follows the old tree moves as a whole, from `from` in the old
	// file to `to` in the new one. The data stays where it is while the new
	// tree fits before it (the bytes between the tree and the first data
	// belong to no image): a tree made with room signs without moving its
	// data. A tree that outgrows that room pushes the data on by whole
	// multiples of the alignment it has.
	uint64_t from = std::min<uint64_t>(old_end, file_size);
	if (!pieces.empty()) {
		if (offsets && pieces.front().old_start < from) {
			error = "data-position inside the padding after the tree";
			return false;
		}
		from = pieces.front().old_start;
	}
	const uint64_t align = kept_alignment(pieces);
	const uint64_t to =
		new_end <= from ? from : from + uint64_t(round_up(int64_t(new_end - from), align));

	// Replaced data changes the size of its stretch: later stretches move,
	// by whole multiples of the alignment too.
	int64_t shift = int64_t(to - from);
	uint64_t covered_end = 0;
	for (size_t i = 0; i < pieces.size(); i++) {
		piece &p = pieces[i];
		const bool overlaps = i > 0 && p.old_start < covered_end;
		if (overlaps && (p.with || pieces[i - 1].with)) {
			error = "image '" + p.image + "' shares its data with image '" +
				pieces[i - 1].image + "', which cannot both be rewritten";
			return false;
		}
		p.new_start = uint64_t(int64_t(p.old_start) + shift);
		if (p.with)
			shift += round_up(int64_t(p.new_size) - int64_t(p.old_size), align);
		covered_end = std::max(covered_end, p.old_start + p.old_size);
	}

	for (const piece &p : pieces) {
		const uint64_t value =
			p.kind == FIT_DATA_OFFSET ? p.new_start - new_end : p.new_start;
		if (value > UINT32_MAX || p.new_size > UINT32_MAX) {
			error = "image '" + p.image + "': data beyond 4 GiB";
			return false;
		}
		const int n = fdt_path_offset(fit, ("/images/" + p.image).c_str());
		const char *prop = p.kind == FIT_DATA_OFFSET ? "data-offset" : "data-position";
		if (n < 0 || fdt_setprop_inplace_u32(fit, n, prop, uint32_t(value)) ||
		    fdt_setprop_inplace_u32(fit, n, "data-size", uint32_t(p.new_size))) {
			error = "image '" + p.image + "': cannot rewrite where its data lies";
			return false;
		}
	}

	// The tree, then the old tail with replaced stretches swapped in.
	layout_writer out(fd, file, preloaded, tree);
	bool ok = out.tree_with_holes(new_total, holes);
	// Empty data at the very end of the file is nothing to copy, but its
	// ciphertext (a block of padding) still has to be written.
	if (ok && (from < file_size || !pieces.empty())) {
		ok = out.zeros_to(to);
		uint64_t at = from;
		int64_t moved = int64_t(to - from);
		for (const piece &p : pieces) {
			if (!ok || !p.with)
				continue;
			ok = out.old(at, p.old_start - at) && out.filled(p.new_size, *p.with);
			at = p.old_start + p.old_size;
			moved += round_up(int64_t(p.new_size) - int64_t(p.old_size), align);
			ok = ok && out.zeros_to(uint64_t(int64_t(at) + moved));
		}
		ok = ok && out.old(at, file_size - at);
	}
	ok = ok && out.finish();
	if (!ok)
		error = out.fill_error.empty()
				? std::string("cannot write: ") + std::strerror(errno)
				: out.fill_error;
	return ok;
}

} // namespace bw::tool
