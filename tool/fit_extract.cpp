// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit extract: writes the data of one image of a FIT, as stored
// or decompressed, once the loader's verdict or its hash nodes vouch for it.
#include "args.h"
#include "commands.h"
#include "compress.h"
#include "file_io.h"
#include "image_trust.h"
#include "staged_file.h"

#include "imagelib.h"
#include "tree/tree.h"

#include <libfdt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bw::tool {
namespace {

// image and output belong to required options, so the command dereferences them without a test
// once parse_command lets it go on; keys and max_size may stay empty and are tested before use.
struct extract_args {
	std::optional<std::string> image, output, keys, max_size;
	bool unverified = false, decompress = false;
	std::string fit;
};

constexpr option extract_options[] = {
	opt<&extract_args::image>("image", "NAME")
		.required()
		.help("the image whose data is written"),
	opt<&extract_args::output>("output", "OUT").file().required().help("the file to write"),
	opt<&extract_args::keys>("keys", "CONTROL.dtb")
		.file()
		.help("the control tree whose verdict the image must pass"),
	opt<&extract_args::unverified>("unverified")
		.help("take an image that nothing authenticates"),
	opt<&extract_args::decompress>("decompress")
		.help("decompress the data as its compression says"),
	opt<&extract_args::max_size>("max-size", "BYTES")
		.help("the most that the data may decompress to (default 1G)"),
};
constexpr option extract_operands[] = {
	operand<&extract_args::fit>("FIT").help("the FIT that holds the image"),
};

// 2^30 bytes, the 1G that the help texts quote: a change here has to be made there too.
constexpr uint64_t default_max_size = uint64_t(1) << 30;

// "123", "64K", "512M", "1G".
bool parse_size(const std::string &text, uint64_t &value)
{
	// strtoull by itself skips leading blanks and takes a sign, turning "-1" into a huge value, so
	// the text has to begin with a digit.
	if (text.empty() || !std::isdigit((unsigned char)text[0]))
		return false;
	// On overflow strtoull returns the largest value, which is also a valid result; only errno
	// tells the two apart, and it must be zero beforehand because success does not reset it.
	errno = 0;
	char *end = nullptr;
	value = std::strtoull(text.c_str(), &end, 10);
	if (errno)
		return false;
	int shift = 0;
	if (*end == 'K' || *end == 'k')
		shift = 10;
	else if (*end == 'M' || *end == 'm')
		shift = 20;
	else if (*end == 'G' || *end == 'g')
		shift = 30;
	// Steps over one suffix letter, so the end of the text must follow: "64K" passes, "64KB" does
	// not.
	if (shift)
		end++;
	// Tested before shifting, since the shift would silently drop high bits. With G the largest
	// number taken is 17179869183 (2^34 - 1); "64K" becomes 64 << 10 = 65536.
	if (*end != '\0' || value > (UINT64_MAX >> shift))
		return false;
	value <<= shift;
	return true;
}

using bw::fdt_string_prop;

// The step of both the hashing and the writing loop, and so how often their progress moves.
constexpr size_t write_piece = 1 << 20;

// fit_image_check_hashes over the image's data, a piece at a time, so that
// the check of a large image shows its progress.
int check_hashes(const void *fit, int node, const fit_data_location &loc, const std::string &what,
		 int &crypto, char *why, int why_len)
{
	std::unique_ptr<fit_hash_stream, decltype(&fit_hash_stream_free)> stream(
		fit_hash_stream_begin(fit, node, loc.size, 1), fit_hash_stream_free);
	if (!stream) // fails whatever the data: the whole check says why
		return fit_image_check_hashes(fit, node, loc.data, loc.size, 1, &crypto, why,
					      why_len);
	progress meter(what, loc.size);
	const auto *data = static_cast<const uint8_t *>(loc.data);
	// 2.5 MiB goes through as pieces of 1, 1 and 0.5 MiB. Empty data skips the loop, yet still
	// gets its verdict from the end call below.
	for (uint64_t at = 0; at < loc.size;) {
		const uint64_t n = std::min<uint64_t>(loc.size - at, write_piece);
		fit_hash_stream_update(stream.get(), data + at, n);
		meter.add(n);
		at += n;
	}
	return fit_hash_stream_end(stream.get(), &crypto, why, why_len);
}

} // namespace

const command_info fit_extract_info = {
	"fit",
	"extract",
	"write the data of one image of a FIT",
	extract_options,
	extract_operands,
	"  Writes the data of image NAME of FIT to OUT, as stored (inline or after\n"
	"  the tree), once every hash node of the image matches it and, with --keys,\n"
	"  the image passes verification against the keys CONTROL.dtb requires.\n"
	"  Without a required key the image needs a sha1, sha256, sha384 or sha512\n"
	"  hash value, an integrity check only. An image that fails is refused and\n"
	"  nothing is written. With --decompress the data is decompressed as its\n"
	"  \"compression\" says (gzip, lz4, zstd, lzma: the legacy .lzma format, or\n"
	"  bzip2; none is written as it is), up to BYTES (default 1G; K, M and G\n"
	"  suffixes). OUT may be - for standard output.\n",
	"bootwright fit extract --keys control.dtb --image fdt-1 -o board.dtb image.itb\n"
	"bootwright fit extract --image kernel-1 --decompress -o Image image.itb\n",
};

// Everything that can refuse the image (lookup, trust, hash nodes, decompression) comes before the
// output is staged, so a refusal leaves OUT alone. exit_failed is returned when the image's data
// cannot be located, vouched for or decompressed; bad arguments, unusable files, a missing image
// and a failed write give exit_usage.
int fit_extract_command(const std::vector<std::string> &args)
{
	extract_args a;
	if (const auto done = parse_command(fit_extract_info, args, a))
		return *done;
	const auto &image = a.image, &out_path = a.output;
	uint64_t max_size = default_max_size;
	// A malformed size is refused even without --decompress, although only decompression uses the
	// limit.
	if (const auto &m = a.max_size; m && !parse_size(*m, max_size))
		return usage_error(fit_extract_info, "--max-size '%s' is not a size", m->c_str());
	const std::string &fit_path = a.fit;
	const auto &keys_path = a.keys;
	if (!distinct_files({{"FIT", fit_path}, {"output", *out_path}}) ||
	    (keys_path && !distinct_files({{"control tree", *keys_path}, {"output", *out_path}})))
		return exit_usage;

	mapped_file fit_file, keys;
	if ((keys_path && !open_tree_file(*keys_path, keys)) || !open_tree_file(fit_path, fit_file))
		return exit_usage;
	// fit, and later loc.data, point into the mapping, so fit_file has to live until the last byte
	// is written.
	const void *fit = fit_file.data();
	const int images = fdt_path_offset(fit, "/images");
	if (images < 0) {
		complain("%s: not a FIT (no /images node)\n", fit_path.c_str());
		return exit_usage;
	}
	const int node = fit_image_lookup(fit, images, image->c_str());
	if (node < 0) {
		complain("%s: no image '%s'\n", fit_path.c_str(), image->c_str());
		return exit_usage;
	}
	fit_data_location loc;
	const char *problem = nullptr;
	if (fit_image_find_data(fit, node, fit, fit_file.size(), &loc, &problem)) {
		complain("%s: image '%s': %s\n", fit_path.c_str(), image->c_str(), problem);
		return exit_failed;
	}
	// Without --keys the check gets a null tree of size 0. --unverified matters only to this
	// check: the hash nodes are still compared below.
	if (!image_trusted({fit_path, fit, fit_file.size(), keys_path ? keys.data() : nullptr,
			    keys_path ? keys.size() : 0, *image, node, a.unverified,
			    "nothing written"}))
		return exit_failed;
	// A hash node not yet filled vouches for nothing but refuses nothing
	// either; one that is filled must match.
	int crypto = 0;
	char why[256];
	const int checked = check_hashes(fit, node, loc, "checking image '" + *image + "'", crypto,
					 why, sizeof why);
	if (checked < 0) {
		complain("%s: image '%s': %s; nothing written\n", fit_path.c_str(), image->c_str(),
			 why);
		return exit_failed;
	}

	// data and size name the bytes to be written: the stored ones, unless decompression below
	// points them at plain.
	const uint8_t *data = static_cast<const uint8_t *>(loc.data);
	uint64_t size = loc.size;
	const char *stored_as = fdt_string_prop(fit, node, "compression");
	explain("image '%s': %llu bytes stored %s, compression %s\n", image->c_str(),
		(unsigned long long)size,
		fdt_getprop(fit, node, "data", nullptr) ? "inline" : "after the tree",
		stored_as ? stored_as : "none");
	// Declared out here because data may point into it until the output is written.
	std::vector<uint8_t> plain;
	if (a.decompress) {
		const char *algo = fdt_string_prop(fit, node, "compression");
		// Stored bytes of a ciphered image are ciphertext, which no decompressor could read.
		// Without --decompress they are written as they are.
		if (fdt_subnode_offset(fit, node, "cipher") >= 0) {
			complain("%s: image '%s' is ciphered: decipher it with 'bootwright fit "
				 "decrypt' first\n",
				 fit_path.c_str(), image->c_str());
			return exit_usage;
		}
		// A missing compression property counts as "none": --decompress then writes the stored
		// bytes.
		if (algo && std::strcmp(algo, "none") != 0) {
			if (!compression_supported(algo)) {
				complain("%s: image '%s' is compressed with '%s', which this tool "
					 "cannot decompress (only gzip, lz4, zstd, lzma and "
					 "bzip2)\n",
					 fit_path.c_str(), image->c_str(), algo);
				return exit_usage;
			}
			std::string error;
			// A small image can expand enormously, hence max_size; the result is held whole in
			// memory.
			if (!decompress_bytes(algo, data, size_t(size), max_size, plain, error)) {
				complain("%s: image '%s': %s; nothing written\n", fit_path.c_str(),
					 image->c_str(), error.c_str());
				return exit_failed;
			}
			data = plain.data();
			size = plain.size();
		}
	}
	staged_file out(*out_path);
	progress meter("writing image '" + *image + "'", size);
	const bool staged = out.stage_with([&](int fd, std::string &error) {
		for (uint64_t at = 0; at < size;) {
			const size_t n = size_t(std::min<uint64_t>(size - at, write_piece));
			if (!write_all(fd, data + at, n)) {
				error = std::strerror(errno);
				return false;
			}
			meter.add(n);
			at += n;
		}
		return true;
	});
	// commit is reached only when staging succeeded, so a partly written file never becomes OUT.
	if (!staged || !out.commit())
		return exit_usage;
	status("image '%s': %llu bytes written to '%s'\n", image->c_str(), (unsigned long long)size,
	       out_path->c_str());
	return exit_ok;
}

} // namespace bw::tool
