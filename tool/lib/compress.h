// Compression of image data with the libraries that loaders decompress
// with: zlib (gzip), liblz4 (the lz4 frame format) and libzstd.
#ifndef BOOTWRIGHT_TOOL_COMPRESS_H
#define BOOTWRIGHT_TOOL_COMPRESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bw::tool {

// Whether `algo` (an image's "compression" value) is one this tool
// compresses and decompresses: gzip, lz4 or zstd.
bool compression_supported(const std::string &algo);

// Compresses `size` bytes into `out` as the command-line tool of the same
// name would write them (a gzip member, an lz4 frame, a zstd frame). False
// with the reason in `error`.
bool compress_bytes(const std::string &algo, const uint8_t *data, size_t size,
		    std::vector<uint8_t> &out, std::string &error);

// Decompresses `size` bytes (one or more members or frames, nothing after
// them) into `out`, which never grows past `max_size` bytes: more output
// than that is an error, so that a small bomb cannot exhaust memory. False
// with the reason in `error`.
bool decompress_bytes(const std::string &algo, const uint8_t *data, size_t size, uint64_t max_size,
		      std::vector<uint8_t> &out, std::string &error);

} // namespace bw::tool

#endif
