/* SPDX-License-Identifier: BSD-2-Clause */
// Writing a FIT whose tree was rewritten: the tree first, then the data that
// lay after the old tree, moved as the new tree's size requires, with the
// offsets and positions that point at it rewritten.
#ifndef BOOTWRIGHT_TOOL_FIT_LAYOUT_H
#define BOOTWRIGHT_TOOL_FIT_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_io.h"

#include "imagelib.h"

namespace bw::tool {

// New bytes for the data of an image, by image name (ciphertext): `data`
// when they are at hand, else `fill` writes them to `fd` at `offset` itself
// (made a piece at a time, never held whole), or returns false with the
// reason in `error`. An image with inline data takes only a fill: its "data"
// property in the tree is then `size` bytes that the fill writes over.
struct replaced_data {
	const uint8_t *data;
	uint64_t size;
	std::function<bool(int fd, uint64_t offset, std::string &error)> fill;
};

// What signing a FIT adds at most to its tree, counted from its hash and
// signature nodes, and to the control tree, from the keys they name; so
// that the trees are sized once, and a FIT is made with room to sign in.
struct signing_room {
	uint64_t fit, keys;
};
signing_room room_to_sign(const void *fit);

// Writes to `fd` the packed tree `tree` (the FIT's tree after signing or
// enciphering, its data properties still those of `file`, the FIT as
// read), then the bytes that followed the tree in `file`: every image's
// external data ends up where the rewritten "data-offset", "data-position"
// and "data-size" of `tree` say, unchanged unless `replaced` holds new
// bytes for it; inline data that `replaced` fills is written by its fill. Data stays where it lies while the new tree fits before it.
// When `fd` already holds the first `preloaded` bytes of `file`, only what
// differs is written. Returns false with the reason in `error` when the
// data cannot be laid out (overlapping images of which one is replaced,
// offsets beyond 32 bits) or a write fails.
bool write_fit_layout(int fd, uint64_t preloaded, tree_buffer &tree, const mapped_file &file,
		      const std::map<std::string, replaced_data> &replaced, std::string &error);

} // namespace bw::tool

#endif
