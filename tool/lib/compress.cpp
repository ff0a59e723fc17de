// SPDX-License-Identifier: BSD-2-Clause
#include "compress.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace bw::tool {
namespace {

constexpr size_t first_output = 64 * 1024;
// What a compressor hands on at a time.
constexpr size_t output_piece = 256 * 1024;
// zstd's workers: output stays one standard frame, the same bytes whatever
// their number; two keep a small machine's cores busy. Each takes jobs of
// this size, and a few jobs' input and output wait in memory: smaller jobs
// than zstd's own (8 MiB at level 3) keep that to a few tens of MiB.
constexpr int zstd_workers = 2;
constexpr int zstd_job_size = 2 << 20;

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

std::string too_large(uint64_t max_size)
{
	return "decompressed data larger than " + std::to_string(max_size) + " bytes";
}

// Ends a decompression that made `used` bytes: `out` cut to them, or
// emptied when it failed or made more than `max_size`.
bool finish_output(bool ok, std::vector<uint8_t> &out, size_t used, uint64_t max_size,
		   std::string &error)
{
	if (ok && used > max_size) {
		error = too_large(max_size);
		ok = false;
	}
	out.resize(ok ? used : 0);
	return ok;
}

class gzip_compressor final : public compressor {
public:
	bool start(int level, std::string &error)
	{
		// 16 + window bits: a gzip member, whose header zlib writes
		// without a time stamp, so the same input gives the same bytes.
		if (deflateInit2(&z_, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
		    Z_OK) {
			error = "zlib cannot start";
			return false;
		}
		started_ = true;
		return true;
	}
	~gzip_compressor() override
	{
		if (started_)
			deflateEnd(&z_);
	}
	bool update(const uint8_t *data, size_t size, const compressed_sink &out,
		    std::string &error) override
	{
		while (size > 0) {
			const uInt n = piece(size);
			if (!run(data, n, Z_NO_FLUSH, out, error))
				return false;
			data += n;
			size -= n;
		}
		return true;
	}
	bool finish(const compressed_sink &out, std::string &error) override
	{
		return run(nullptr, 0, Z_FINISH, out, error);
	}

private:
	bool run(const uint8_t *data, uInt size, int flush, const compressed_sink &out,
		 std::string &error)
	{
		z_.next_in = const_cast<Bytef *>(data);
		z_.avail_in = size;
		for (;;) {
			z_.next_out = buffer_;
			z_.avail_out = sizeof buffer_;
			const int ret = deflate(&z_, flush);
			if (ret == Z_STREAM_ERROR) {
				error = "zlib failed";
				return false;
			}
			const size_t made = sizeof buffer_ - z_.avail_out;
			if (made > 0 && !out(buffer_, made))
				return false;
			if (flush == Z_FINISH ? ret == Z_STREAM_END
					      : z_.avail_in == 0 && z_.avail_out > 0)
				return true;
		}
	}

	z_stream z_{};
	bool started_ = false;
	Bytef buffer_[output_piece];
};

struct lz4_cctx_free {
	void operator()(LZ4F_cctx *ctx) const
	{
		LZ4F_freeCompressionContext(ctx);
	}
};

class lz4_compressor final : public compressor {
public:
	bool start(int level, std::string &error)
	{
		LZ4F_cctx *raw = nullptr;
		if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION))) {
			error = "liblz4 cannot start";
			return false;
		}
		ctx_.reset(raw);
		// The command-line tool's frame: 4 MiB blocks, each on its own,
		// and a checksum of the content.
		prefs_.frameInfo.blockSizeID = LZ4F_max4MB;
		prefs_.frameInfo.blockMode = LZ4F_blockIndependent;
		prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
		prefs_.compressionLevel = level;
		buffer_.resize(LZ4F_compressBound(input_piece, &prefs_));
		const size_t n =
			LZ4F_compressBegin(ctx_.get(), buffer_.data(), buffer_.size(), &prefs_);
		return check(n, error) && (pending_ = n, true);
	}
	bool update(const uint8_t *data, size_t size, const compressed_sink &out,
		    std::string &error) override
	{
		if (!flush_pending(out))
			return false;
		while (size > 0) {
			const size_t n = std::min(size, input_piece);
			const size_t made = LZ4F_compressUpdate(ctx_.get(), buffer_.data(),
								buffer_.size(), data, n, nullptr);
			if (!check(made, error) || (made > 0 && !out(buffer_.data(), made)))
				return false;
			data += n;
			size -= n;
		}
		return true;
	}
	bool finish(const compressed_sink &out, std::string &error) override
	{
		if (!flush_pending(out))
			return false;
		const size_t made =
			LZ4F_compressEnd(ctx_.get(), buffer_.data(), buffer_.size(), nullptr);
		return check(made, error) && out(buffer_.data(), made);
	}

private:
	static constexpr size_t input_piece = 1 << 20;

	static bool check(size_t n, std::string &error)
	{
		if (!LZ4F_isError(n))
			return true;
		error = std::string("liblz4 failed (") + LZ4F_getErrorName(n) + ")";
		return false;
	}
	// The frame header, made by start before there was a sink.
	bool flush_pending(const compressed_sink &out)
	{
		const size_t n = std::exchange(pending_, 0);
		return n == 0 || out(buffer_.data(), n);
	}

	std::unique_ptr<LZ4F_cctx, lz4_cctx_free> ctx_;
	LZ4F_preferences_t prefs_{};
	std::vector<uint8_t> buffer_;
	size_t pending_ = 0;
};

struct zstd_cctx_free {
	void operator()(ZSTD_CCtx *ctx) const
	{
		ZSTD_freeCCtx(ctx);
	}
};

class zstd_compressor final : public compressor {
public:
	bool start(int level, uint64_t size, std::string &error)
	{
		ctx_.reset(ZSTD_createCCtx());
		if (!ctx_ ||
		    ZSTD_isError(
			    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, level)) ||
		    ZSTD_isError(ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_checksumFlag, 1))) {
			error = "libzstd cannot start";
			return false;
		}
		// A library built without threads refuses workers: it then
		// compresses on this thread alone.
		if (!ZSTD_isError(
			    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_nbWorkers, zstd_workers)))
			ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_jobSize, zstd_job_size);
		if (size != UINT64_MAX)
			ZSTD_CCtx_setPledgedSrcSize(ctx_.get(), size);
		buffer_.resize(ZSTD_CStreamOutSize());
		return true;
	}
	bool update(const uint8_t *data, size_t size, const compressed_sink &out,
		    std::string &error) override
	{
		ZSTD_inBuffer in{data, size, 0};
		while (in.pos < in.size)
			if (!run(in, ZSTD_e_continue, out, error))
				return false;
		return true;
	}
	bool finish(const compressed_sink &out, std::string &error) override
	{
		ZSTD_inBuffer in{nullptr, 0, 0};
		size_t left = 1;
		while (left != 0)
			if (!run(in, ZSTD_e_end, out, error, &left))
				return false;
		return true;
	}

private:
	bool run(ZSTD_inBuffer &in, ZSTD_EndDirective mode, const compressed_sink &out,
		 std::string &error, size_t *left = nullptr)
	{
		ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
		const size_t ret = ZSTD_compressStream2(ctx_.get(), &o, &in, mode);
		if (ZSTD_isError(ret)) {
			error = std::string("libzstd failed (") + ZSTD_getErrorName(ret) + ")";
			return false;
		}
		if (left)
			*left = ret;
		return o.pos == 0 || out(buffer_.data(), o.pos);
	}

	std::unique_ptr<ZSTD_CCtx, zstd_cctx_free> ctx_;
	std::vector<uint8_t> buffer_;
};

// The legacy .lzma format ("LZMA_Alone"), which is what a FIT's "lzma"
// names, not the .xz container.
class lzma_compressor final : public compressor {
public:
	bool start(int level, std::string &error)
	{
		lzma_options_lzma options;
		if (lzma_lzma_preset(&options, uint32_t(level)) ||
		    lzma_alone_encoder(&s_, &options) != LZMA_OK) {
			error = "liblzma cannot start";
			return false;
		}
		return true;
	}
	~lzma_compressor() override
	{
		lzma_end(&s_);
	}
	bool update(const uint8_t *data, size_t size, const compressed_sink &out,
		    std::string &error) override
	{
		return run(data, size, LZMA_RUN, out, error);
	}
	bool finish(const compressed_sink &out, std::string &error) override
	{
		return run(nullptr, 0, LZMA_FINISH, out, error);
	}

private:
	bool run(const uint8_t *data, size_t size, lzma_action action, const compressed_sink &out,
		 std::string &error)
	{
		s_.next_in = data;
		s_.avail_in = size;
		for (;;) {
			s_.next_out = buffer_;
			s_.avail_out = sizeof buffer_;
			const lzma_ret ret = lzma_code(&s_, action);
			if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
				error = "liblzma failed (error " + std::to_string(int(ret)) + ")";
				return false;
			}
			const size_t made = sizeof buffer_ - s_.avail_out;
			if (made > 0 && !out(buffer_, made))
				return false;
			if (action == LZMA_FINISH ? ret == LZMA_STREAM_END
						  : s_.avail_in == 0 && s_.avail_out > 0)
				return true;
		}
	}

	lzma_stream s_ = LZMA_STREAM_INIT;
	uint8_t buffer_[output_piece];
};

class bzip2_compressor final : public compressor {
public:
	bool start(int level, std::string &error)
	{
		if (BZ2_bzCompressInit(&s_, level, 0, 0) != BZ_OK) {
			error = "libbz2 cannot start";
			return false;
		}
		started_ = true;
		return true;
	}
	~bzip2_compressor() override
	{
		if (started_)
			BZ2_bzCompressEnd(&s_);
	}
	bool update(const uint8_t *data, size_t size, const compressed_sink &out,
		    std::string &error) override
	{
		while (size > 0) {
			const unsigned n = unsigned(std::min<size_t>(size, UINT_MAX));
			if (!run(data, n, BZ_RUN, out, error))
				return false;
			data += n;
			size -= n;
		}
		return true;
	}
	bool finish(const compressed_sink &out, std::string &error) override
	{
		return run(nullptr, 0, BZ_FINISH, out, error);
	}

private:
	bool run(const uint8_t *data, unsigned size, int action, const compressed_sink &out,
		 std::string &error)
	{
		s_.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
		s_.avail_in = size;
		for (;;) {
			s_.next_out = buffer_;
			s_.avail_out = sizeof buffer_;
			const int ret = BZ2_bzCompress(&s_, action);
			if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK && ret != BZ_STREAM_END) {
				error = "libbz2 failed (error " + std::to_string(ret) + ")";
				return false;
			}
			const size_t made = sizeof buffer_ - s_.avail_out;
			if (made > 0 && !out(reinterpret_cast<const uint8_t *>(buffer_), made))
				return false;
			if (action == BZ_FINISH ? ret == BZ_STREAM_END
						: s_.avail_in == 0 && s_.avail_out > 0)
				return true;
		}
	}

	bz_stream s_{};
	bool started_ = false;
	char buffer_[output_piece];
};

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
			error = too_large(max_size);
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
	return finish_output(ok, out, used, max_size, error);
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
			error = too_large(max_size);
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
	return finish_output(true, out, used, max_size, error);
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
			error = too_large(max_size);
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
	return finish_output(true, out, used, max_size, error);
}

// What liblzma's refusal means, for a message.
const char *lzma_trouble(lzma_ret ret)
{
	switch (ret) {
	case LZMA_FORMAT_ERROR:
	case LZMA_OPTIONS_ERROR:
		return "not an .lzma header";
	case LZMA_DATA_ERROR:
		return "corrupt";
	default:
		return "liblzma error";
	}
}

// One .lzma stream: a 13-byte header (properties, dictionary size, then the
// size of the data or all ones for an end marker) and LZMA data. Nothing may
// follow it: `lzma -d` reads no second stream either.
bool lzma_decompress(const uint8_t *data, size_t size, uint64_t max_size, std::vector<uint8_t> &out,
		     std::string &error)
{
	// liblzma sets the whole dictionary aside as soon as it reads the
	// header, which may ask for 4 GiB in a file of 20 bytes. A match
	// reaches back no further than the output so far, so any dictionary
	// larger than the output may grow decodes the same data: the decoder
	// is handed a copy of the header naming no more than that.
	uint8_t header[13];
	const size_t head = std::min(size, sizeof header);
	std::copy(data, data + head, header);
	if (head >= 5) {
		uint32_t dict = 0;
		for (int i = 0; i < 4; i++)
			dict |= uint32_t(header[1 + i]) << (8 * i);
		if (max_size < UINT32_MAX && dict > max_size + 1) {
			dict = uint32_t(max_size + 1);
			for (int i = 0; i < 4; i++)
				header[1 + i] = uint8_t(dict >> (8 * i));
		}
	}
	lzma_stream s = LZMA_STREAM_INIT;
	if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) {
		error = "liblzma cannot start";
		return false;
	}
	s.next_in = header;
	s.avail_in = head;
	bool header_given = false, ok = false;
	size_t used = 0;
	for (;;) {
		if (s.avail_in == 0 && !header_given) {
			s.next_in = data + head;
			s.avail_in = size - head;
			header_given = true;
		}
		if (!grow(out, used, max_size)) {
			error = too_large(max_size);
			break;
		}
		s.next_out = out.data() + used;
		s.avail_out = out.size() - used;
		const lzma_ret ret = lzma_code(&s, LZMA_RUN);
		used = size_t(s.next_out - out.data());
		const size_t left = s.avail_in + (header_given ? 0 : size - head);
		if (ret == LZMA_STREAM_END) {
			ok = left == 0;
			if (!ok)
				error = "not valid lzma data (more after the stream)";
			break;
		}
		// LZMA_BUF_ERROR: no progress, which the check below names.
		if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
			error = ret == LZMA_MEM_ERROR ? std::string("liblzma ran out of memory")
						      : std::string("not valid lzma data (") +
								lzma_trouble(ret) + ")";
			break;
		}
		if (left == 0 && s.avail_out > 0) {
			error = "lzma data cut short";
			break;
		}
	}
	lzma_end(&s);
	return finish_output(ok, out, used, max_size, error);
}

// What libbz2's refusal means, for a message.
const char *bzip2_trouble(int ret)
{
	switch (ret) {
	case BZ_DATA_ERROR_MAGIC:
		return "not a bzip2 stream";
	case BZ_DATA_ERROR:
		return "corrupt";
	default:
		return "libbz2 error";
	}
}

// One bzip2 stream or several one after the other, as `bzip2 -d` reads
// them (`bzip2 -c a b > ab` makes such a file).
bool bzip2_decompress(const uint8_t *data, size_t size, uint64_t max_size,
		      std::vector<uint8_t> &out, std::string &error)
{
	bz_stream s{};
	bool started = false, ok = false;
	size_t pos = 0, used = 0;
	for (;;) {
		if (!started) {
			// libbz2 cannot be reset: each stream gets a fresh
			// decoder, taking the input where the last one stopped.
			char *next_in = s.next_in;
			const unsigned avail_in = s.avail_in;
			s = bz_stream{};
			if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
				error = "libbz2 cannot start";
				break;
			}
			started = true;
			s.next_in = next_in;
			s.avail_in = avail_in;
		}
		if (s.avail_in == 0 && pos < size) {
			s.next_in = const_cast<char *>(reinterpret_cast<const char *>(data + pos));
			s.avail_in = piece(size - pos);
			pos += s.avail_in;
		}
		if (!grow(out, used, max_size)) {
			error = too_large(max_size);
			break;
		}
		s.next_out = reinterpret_cast<char *>(out.data() + used);
		s.avail_out = piece(out.size() - used);
		const unsigned room = s.avail_out;
		const int ret = BZ2_bzDecompress(&s);
		used += room - s.avail_out;
		const bool input_done = s.avail_in == 0 && pos == size;
		if (ret == BZ_STREAM_END) {
			if (input_done) {
				ok = true;
				break;
			}
			BZ2_bzDecompressEnd(&s);
			started = false;
			continue;
		}
		if (ret != BZ_OK) {
			error = ret == BZ_MEM_ERROR ? std::string("libbz2 ran out of memory")
						    : std::string("not valid bzip2 data (") +
							      bzip2_trouble(ret) + ")";
			break;
		}
		if (input_done && s.avail_out > 0) {
			error = "bzip2 data cut short";
			break;
		}
	}
	if (started)
		BZ2_bzDecompressEnd(&s);
	return finish_output(ok, out, used, max_size, error);
}

} // namespace

bool compression_supported(const std::string &algo)
{
	return algo == "gzip" || algo == "lz4" || algo == "zstd" || algo == "lzma" ||
	       algo == "bzip2";
}

std::optional<compression_levels> compression_levels_of(const std::string &algo)
{
	// The ranges and defaults of gzip, lz4, zstd (without --ultra), lzma
	// and bzip2 on the command line.
	if (algo == "gzip")
		return compression_levels{1, 9, 6};
	if (algo == "lz4")
		return compression_levels{1, 12, 1};
	if (algo == "zstd")
		return compression_levels{1, 19, 3};
	if (algo == "lzma")
		return compression_levels{0, 9, 6};
	if (algo == "bzip2")
		return compression_levels{1, 9, 9};
	return std::nullopt;
}

std::unique_ptr<compressor> make_compressor(const std::string &algo, int level, uint64_t size,
					    std::string &error)
{
	const auto levels = compression_levels_of(algo);
	if (!levels) {
		error = "cannot compress with '" + algo + "'";
		return nullptr;
	}
	if (level < levels->min || level > levels->max) {
		error = algo + " takes levels " + std::to_string(levels->min) + " to " +
			std::to_string(levels->max);
		return nullptr;
	}
	bool ok = false;
	std::unique_ptr<compressor> made;
	if (algo == "gzip") {
		auto c = std::make_unique<gzip_compressor>();
		ok = c->start(level, error);
		made = std::move(c);
	} else if (algo == "lz4") {
		auto c = std::make_unique<lz4_compressor>();
		ok = c->start(level, error);
		made = std::move(c);
	} else if (algo == "zstd") {
		auto c = std::make_unique<zstd_compressor>();
		ok = c->start(level, size, error);
		made = std::move(c);
	} else if (algo == "lzma") {
		auto c = std::make_unique<lzma_compressor>();
		ok = c->start(level, error);
		made = std::move(c);
	} else {
		auto c = std::make_unique<bzip2_compressor>();
		ok = c->start(level, error);
		made = std::move(c);
	}
	return ok ? std::move(made) : nullptr;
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
	if (algo == "lzma")
		return lzma_decompress(data, size, max_size, out, error);
	if (algo == "bzip2")
		return bzip2_decompress(data, size, max_size, out, error);
	error = "cannot decompress '" + algo + "' (only gzip, lz4, zstd, lzma and bzip2)";
	return false;
}

} // namespace bw::tool
