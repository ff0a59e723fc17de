#include "fit_layout.h"
#include "file_io.h"

#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bw::tool {
namespace {

struct piece {
	std::string image;
	int kind;
	uint64_t old_start, old_size;
	const uint8_t *new_data; // null: the old bytes stay
	uint64_t new_size;
	uint64_t new_start = 0;
};

uint64_t align4(uint64_t n)
{
	return (n + 3) & ~uint64_t(3);
}

bool write_zeros(int fd, uint64_t count)
{
	static const uint8_t zeros[4096] = {};
	while (count > 0) {
		const size_t n = size_t(std::min<uint64_t>(count, sizeof(zeros)));
		if (!write_all(fd, zeros, n))
			return false;
		count -= n;
	}
	return true;
}

} // namespace

bool write_fit_layout(int fd, std::vector<uint8_t> &tree, const uint8_t *file, size_t file_size,
		      const std::map<std::string, replaced_data> &replaced, std::string &error)
{
	void *fit = tree.data();
	const int images = fdt_path_offset(fit, "/images");
	std::vector<piece> pieces;
	int node;
	fdt_for_each_subnode (node, fit, images) {
		fit_data_location loc;
		const char *problem = nullptr;
		const char *name = fdt_get_name(fit, node, nullptr);
		if (fit_image_find_data(fit, node, file, file_size, &loc, &problem)) {
			// An image without data stays as it is; one whose data
			// cannot be found is not ours to move.
			if (fdt_getprop(fit, node, "data-offset", nullptr) ||
			    fdt_getprop(fit, node, "data-position", nullptr)) {
				error = std::string("image '") + name + "': " + problem;
				return false;
			}
			continue;
		}
		if (loc.kind == FIT_DATA_INLINE)
			continue;
		const auto it = replaced.find(name);
		pieces.push_back({name, loc.kind, loc.start, loc.size,
				  it == replaced.end() ? nullptr : it->second.data,
				  it == replaced.end() ? loc.size : it->second.size});
	}
	std::sort(pieces.begin(), pieces.end(),
		  [](const piece &a, const piece &b) { return a.old_start < b.old_start; });

	const uint64_t old_end = align4(fdt_totalsize(file));
	const uint64_t new_total = fdt_totalsize(fit);
	const uint64_t new_end = align4(new_total);
	const bool offsets = std::any_of(pieces.begin(), pieces.end(),
					 [](const piece &p) { return p.kind == FIT_DATA_OFFSET; });
	// What follows the old tree moves as a whole, from `from` in the old
	// file to `to` in the new one. Data found by offset moves with the tree
	// end; data found only by position stays where it is while the new tree
	// fits before it (the bytes between the tree and the first data belong
	// to no image).
	uint64_t from = std::min<uint64_t>(old_end, file_size);
	if (!pieces.empty() && (!offsets || pieces.front().old_start < from)) {
		if (offsets) {
			error = "data-position inside the padding after the tree";
			return false;
		}
		from = pieces.front().old_start;
	}
	const uint64_t to = offsets ? new_end : std::max(from, new_end);

	// Replaced data changes the size of its stretch: later stretches move.
	int64_t shift = 0;
	uint64_t covered_end = 0;
	for (size_t i = 0; i < pieces.size(); i++) {
		piece &p = pieces[i];
		const bool overlaps = i > 0 && p.old_start < covered_end;
		if (overlaps && (p.new_data || pieces[i - 1].new_data)) {
			error = "image '" + p.image + "' shares its data with image '" +
				pieces[i - 1].image + "', which cannot both be rewritten";
			return false;
		}
		p.new_start = uint64_t(int64_t(to + (p.old_start - from)) + shift);
		if (p.new_data)
			shift += int64_t(p.new_size) - int64_t(p.old_size);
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
	bool ok = write_all(fd, fit, size_t(new_total));
	if (ok && from < file_size) {
		ok = write_zeros(fd, to - new_total);
		uint64_t at = from;
		for (const piece &p : pieces) {
			if (!ok || !p.new_data)
				continue;
			ok = write_all(fd, file + at, size_t(p.old_start - at)) &&
			     write_all(fd, p.new_data, size_t(p.new_size));
			at = p.old_start + p.old_size;
		}
		ok = ok && write_all(fd, file + at, size_t(file_size - at));
	}
	if (!ok)
		error = std::string("cannot write: ") + std::strerror(errno);
	return ok;
}

} // namespace bw::tool
