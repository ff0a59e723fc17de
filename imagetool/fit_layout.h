// Writing a FIT whose tree was rewritten: the tree first, then the data that
// lay after the old tree, moved as the new tree's size requires, with the
// offsets and positions that point at it rewritten.
#ifndef BOOTWRIGHT_IMAGETOOL_FIT_LAYOUT_H
#define BOOTWRIGHT_IMAGETOOL_FIT_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bw::tool {

// New bytes for the external data of an image, by image name (ciphertext).
struct replaced_data {
	const uint8_t *data;
	uint64_t size;
};

// Writes to `fd` the packed tree `tree` (the FIT's tree after signing or
// enciphering, its data properties still those of `file`), then the bytes
// that followed the tree in `file` (`file_size` bytes, the FIT as read):
// every image's external data ends up where the rewritten "data-offset",
// "data-position" and "data-size" of `tree` say, unchanged unless
// `replaced` holds new bytes for it. Returns false with the reason in
// `error` when the data cannot be laid out (overlapping images of which one
// is replaced, offsets beyond 32 bits) or a write fails.
bool write_fit_layout(int fd, std::vector<uint8_t> &tree, const uint8_t *file, size_t file_size,
		      const std::map<std::string, replaced_data> &replaced, std::string &error);

} // namespace bw::tool

#endif
