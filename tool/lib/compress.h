/* SPDX-License-Identifier: BSD-2-Clause */
// Compression of image data with the libraries that loaders decompress
// with: zlib (gzip), liblz4 (the lz4 frame format), libzstd, liblzma (the
// legacy .lzma format) and libbz2.
#ifndef BOOTWRIGHT_TOOL_COMPRESS_H
#define BOOTWRIGHT_TOOL_COMPRESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw::tool {

// Whether `algo` (an image's "compression" value) is one this tool
// decompresses: gzip, lz4, zstd, lzma (the legacy .lzma format) or bzip2.
bool compression_supported(const std::string &algo);

// The levels a compressor takes, and the one its command-line tool uses
// when given none.
struct compression_levels {
	int min, max, fallback;
};

// The levels of `algo` when this tool compresses with it (gzip, lz4, zstd,
// lzma, bzip2); nothing for any other name.
std::optional<compression_levels> compression_levels_of(const std::string &algo);

// Compressed bytes as they come: false to stop, with errno set.
using compressed_sink = std::function<bool(const uint8_t *data, size_t size)>;

// A compressor fed a piece at a time, whose memory does not grow with the
// data: it writes what the command-line tool of the same name would read
// back (a gzip member, an lz4 frame, a zstd frame, the legacy .lzma format
// that `lzma -d` reads, a bzip2 stream), handing each piece to a sink.
class compressor {
public:
	virtual ~compressor() = default;
	// Compresses `size` more bytes. False with the reason in `error`.
	virtual bool update(const uint8_t *data, size_t size, const compressed_sink &out,
			    std::string &error) = 0;
	// Ends the stream. False with the reason in `error`.
	virtual bool finish(const compressed_sink &out, std::string &error) = 0;
};

// A compressor for `algo` at `level` (one of compression_levels_of), told
// the size of the input when it is known (UINT64_MAX when not): zstd
// records it in the frame. Null with the reason in `error`.
std::unique_ptr<compressor> make_compressor(const std::string &algo, int level, uint64_t size,
					    std::string &error);

// Decompresses `size` bytes (one or more gzip members, lz4 frames, zstd
// frames or bzip2 streams, or one .lzma stream; nothing after them) into
// `out`, which never grows past `max_size` bytes: more output than that is
// an error, so that a small bomb cannot exhaust memory. False with the
// reason in `error`.
bool decompress_bytes(const std::string &algo, const uint8_t *data, size_t size, uint64_t max_size,
		      std::vector<uint8_t> &out, std::string &error);

} // namespace bw::tool

#endif
