#include "compress.h"

#include <lz4frame.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace bw::tool {
namespace {

// Boot images are compressed once and loaded many times: the slower,
// smaller settings are worth it.
constexpr int gzip_level = 9;
constexpr int zstd_level = 19;
constexpr size_t first_output = 64 * 1024;

// zlib counts in unsigned int: larger buffers go through in pieces.
uInt piece(size_t n)
{
	return uInt(std::min<size_t>(n, UINT_MAX));
}

// Makes room in `out` after the `used` bytes already produced; false when
// `out` already holds more than `max_size`, the output is then too large.
bool grow(std::vector<uint8_t> &out, size_t used, uint64_t max_size)
{
	if (used < out.size())
		return true;
	if (out.size() > max_size)
		return false;
	const uint64_t want = std::max<uint64_t>(first_output, uint64_t(out.size()) * 2);
	out.resize(size_t(std::min<uint64_t>(want, max_size + 1)));
	return true;
}

bool gzip_compress(const uint8_t *data, size_t size, std::vector<uint8_t> &out, std::string &error)
{
	z_stream z{};
	// 16 + window bits: a gzip member, whose header zlib writes without a
	// time stamp, so the same input always gives the same bytes.
	if (deflateInit2(&z, gzip_level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
	    Z_OK) {
		error = "zlib cannot start";
		return false;
	}
	size_t pos = 0, used = 0;
	out.assign(size_t(deflateBound(&z, uLong(std::min<size_t>(size, ULONG_MAX)))) + 64, 0);
	int ret = Z_OK;
	while (ret == Z_OK || ret == Z_BUF_ERROR) {
		if (z.avail_in == 0 && pos < size) {
			z.next_in = const_cast<Bytef *>(data + pos);
			z.avail_in = piece(size - pos);
			pos += z.avail_in;
		}
		if (used == out.size())
			out.resize(out.size() * 2);
		z.next_out = out.data() + used;
		z.avail_out = piece(out.size() - used);
		const uInt room = z.avail_out;
		ret = deflate(&z, pos == size && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
		used += room - z.avail_out;
	}
	deflateEnd(&z);
	if (ret != Z_STREAM_END) {
		error = "zlib failed";
		return false;
	}
	out.resize(used);
	return true;
}

bool gzip_decompress(const uint8_t *data, size_t size, uint64_t max_size, std::vector<uint8_t> &out,
		     std::string &error)
{
	z_stream z{};
	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
		error = "zlib cannot start";
		return false;
	}
	size_t pos = 0, used = 0;
	bool ok = false;
	for (;;) {
		if (z.avail_in == 0 && pos < size) {
			z.next_in = const_cast<Bytef *>(data + pos);
			z.avail_in = piece(size - pos);
			pos += z.avail_in;
		}
		if (!grow(out, used, max_size)) {
			error = "decompressed data larger than " + std::to_string(max_size) +
				" bytes";
			break;
		}
		z.next_out = out.data() + used;
		z.avail_out = piece(out.size() - used);
		const uInt room = z.avail_out;
		const int ret = inflate(&z, Z_NO_FLUSH);
		used += room - z.avail_out;
		const bool input_done = z.avail_in == 0 && pos == size;
		if (ret == Z_STREAM_END) {
			if (input_done) {
				ok = true;
				break;
			}
			// Another member follows, as gzip itself accepts.
			inflateReset(&z);
			continue;
		}
		if (ret != Z_OK && ret != Z_BUF_ERROR) {
			error = std::string("not valid gzip data (") +
				(z.msg ? z.msg : "zlib error") + ")";
			break;
		}
		if (input_done && z.avail_out > 0) {
			error = "gzip data cut short";
			break;
		}
	}
	inflateEnd(&z);
	if (ok && used > max_size) {
		error = "decompressed data larger than " + std::to_string(max_size) + " bytes";
		ok = false;
	}
	out.resize(ok ? used : 0);
	return ok;
}

bool lz4_compress(const uint8_t *data, size_t size, std::vector<uint8_t> &out, std::string &error)
{
	LZ4F_preferences_t prefs{};
	prefs.compressionLevel = LZ4HC_CLEVEL_DEFAULT;
	out.resize(LZ4F_compressFrameBound(size, &prefs));
	const size_t n = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
	if (LZ4F_isError(n)) {
		error = std::string("liblz4 failed (") + LZ4F_getErrorName(n) + ")";
		return false;
	}
	out.resize(n);
	return true;
}

struct lz4_dctx_free {
	void operator()(LZ4F_dctx *ctx) const
	{
		LZ4F_freeDecompressionContext(ctx);
	}
};

bool lz4_decompress(const uint8_t *data, size_t size, uint64_t max_size, std::vector<uint8_t> &out,
		    std::string &error)
{
	LZ4F_dctx *raw = nullptr;
	if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
		error = "liblz4 cannot start";
		return false;
	}
	std::unique_ptr<LZ4F_dctx, lz4_dctx_free> ctx(raw);
	size_t pos = 0, used = 0, hint = 1;
	for (;;) {
		if (!grow(out, used, max_size)) {
			error = "decompressed data larger than " + std::to_string(max_size) +
				" bytes";
			return false;
		}
		size_t room = out.size() - used, taken = size - pos;
		hint = LZ4F_decompress(ctx.get(), out.data() + used, &room, data + pos, &taken,
				       nullptr);
		if (LZ4F_isError(hint)) {
			error = std::string("not valid lz4 data (") + LZ4F_getErrorName(hint) + ")";
			return false;
		}
		pos += taken;
		used += room;
		// A finished frame with nothing after it; another frame may follow.
		if (hint == 0 && pos == size)
			break;
		if (pos == size && room == 0 && taken == 0) {
			error = "lz4 data cut short";
			return false;
		}
	}
	if (used > max_size) {
		error = "decompressed data larger than " + std::to_string(max_size) + " bytes";
		return false;
	}
	out.resize(used);
	return true;
}

bool zstd_compress(const uint8_t *data, size_t size, std::vector<uint8_t> &out, std::string &error)
{
	out.resize(ZSTD_compressBound(size));
	const size_t n = ZSTD_compress(out.data(), out.size(), data, size, zstd_level);
	if (ZSTD_isError(n)) {
		error = std::string("libzstd failed (") + ZSTD_getErrorName(n) + ")";
		return false;
	}
	out.resize(n);
	return true;
}

struct zstd_dctx_free {
	void operator()(ZSTD_DCtx *ctx) const
	{
		ZSTD_freeDCtx(ctx);
	}
};

bool zstd_decompress(const uint8_t *data, size_t size, uint64_t max_size, std::vector<uint8_t> &out,
		     std::string &error)
{
	std::unique_ptr<ZSTD_DCtx, zstd_dctx_free> ctx(ZSTD_createDCtx());
	if (!ctx) {
		error = "libzstd cannot start";
		return false;
	}
	ZSTD_inBuffer in{data, size, 0};
	size_t used = 0;
	for (;;) {
		if (!grow(out, used, max_size)) {
			error = "decompressed data larger than " + std::to_string(max_size) +
				" bytes";
			return false;
		}
		ZSTD_outBuffer o{out.data(), out.size(), used};
		const size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
		used = o.pos;
		if (ZSTD_isError(ret)) {
			error = std::string("not valid zstd data (") + ZSTD_getErrorName(ret) + ")";
			return false;
		}
		// 0: a frame decoded and flushed; another frame may follow.
		if (ret == 0 && in.pos == in.size)
			break;
		if (in.pos == in.size && o.pos < o.size) {
			error = "zstd data cut short";
			return false;
		}
	}
	if (used > max_size) {
		error = "decompressed data larger than " + std::to_string(max_size) + " bytes";
		return false;
	}
	out.resize(used);
	return true;
}

} // namespace

bool compression_supported(const std::string &algo)
{
	return algo == "gzip" || algo == "lz4" || algo == "zstd";
}

bool compress_bytes(const std::string &algo, const uint8_t *data, size_t size,
		    std::vector<uint8_t> &out, std::string &error)
{
	if (algo == "gzip")
		return gzip_compress(data, size, out, error);
	if (algo == "lz4")
		return lz4_compress(data, size, out, error);
	if (algo == "zstd")
		return zstd_compress(data, size, out, error);
	error = "cannot compress with '" + algo + "'";
	return false;
}

bool decompress_bytes(const std::string &algo, const uint8_t *data, size_t size, uint64_t max_size,
		      std::vector<uint8_t> &out, std::string &error)
{
	out.clear();
	if (algo == "gzip")
		return gzip_decompress(data, size, max_size, out, error);
	if (algo == "lz4")
		return lz4_decompress(data, size, max_size, out, error);
	if (algo == "zstd")
		return zstd_decompress(data, size, max_size, out, error);
	error = "cannot decompress '" + algo + "' (only gzip, lz4 and zstd)";
	return false;
}

} // namespace bw::tool
