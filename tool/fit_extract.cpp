// bootwright fit extract: writes the data of one image of a FIT, as stored
// or decompressed, once the loader's verdict or its hash nodes vouch for it.
#include "args.h"
#include "commands.h"
#include "compress.h"
#include "file_io.h"
#include "image_trust.h"
#include "staged_file.h"

#include "imagelib.h"

#include <libfdt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bw::tool {
namespace {

constexpr char extract_usage[] =
	"usage: bootwright fit extract --image NAME --output OUT [--keys CONTROL.dtb]\n"
	"                              [--unverified] [--decompress] [--max-size BYTES] FIT\n"
	"  Writes the data of image NAME of FIT to OUT, as stored (inline or after\n"
	"  the tree), once every hash node of the image matches it and, with --keys,\n"
	"  the image passes verification against the keys CONTROL.dtb requires.\n"
	"  Without a required key the image needs a sha1, sha256, sha384 or sha512\n"
	"  hash value, an integrity check only; --unverified takes an image that\n"
	"  nothing authenticates. An image that fails is refused and nothing is\n"
	"  written. With --decompress the data is decompressed as its \"compression\"\n"
	"  says (gzip, lz4 or zstd; none is written as it is), up to BYTES (default\n"
	"  1G; K, M and G suffixes).\n";

constexpr uint64_t default_max_size = uint64_t(1) << 30;

// "123", "64K", "512M", "1G".
bool parse_size(const std::string &text, uint64_t &value)
{
	if (text.empty() || !std::isdigit((unsigned char)text[0]))
		return false;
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
	if (shift)
		end++;
	if (*end != '\0' || value > (UINT64_MAX >> shift))
		return false;
	value <<= shift;
	return true;
}

const char *string_prop(const void *fit, int node, const char *name)
{
	int len = 0;
	const char *v = static_cast<const char *>(fdt_getprop(fit, node, name, &len));
	return v && len > 0 && v[len - 1] == '\0' ? v : nullptr;
}

} // namespace

int fit_extract_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args,
				 {{"image", true},
				  {"output", true},
				  {"keys", true},
				  {"unverified", false},
				  {"decompress", false},
				  {"max-size", true}},
				 extract_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", extract_usage);
		return exit_ok;
	}
	const auto image = parsed->get("image");
	const auto out_path = parsed->get("output");
	if (parsed->positional.size() != 1 || !image || !out_path) {
		complain("%s", extract_usage);
		return exit_usage;
	}
	uint64_t max_size = default_max_size;
	if (const auto m = parsed->get("max-size"); m && !parse_size(*m, max_size)) {
		complain("--max-size '%s' is not a size\n", m->c_str());
		return exit_usage;
	}
	const std::string &fit_path = parsed->positional[0];
	const auto keys_path = parsed->get("keys");
	if (!distinct_files({{"FIT", fit_path}, {"output", *out_path}}) ||
	    (keys_path && !distinct_files({{"control tree", *keys_path}, {"output", *out_path}})))
		return exit_usage;

	mapped_file fit_file, keys;
	if ((keys_path && !open_tree_file(*keys_path, keys)) || !open_tree_file(fit_path, fit_file))
		return exit_usage;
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
	if (!image_trusted({fit_path, fit, fit_file.size(), keys_path ? keys.data() : nullptr,
			    keys_path ? keys.size() : 0, *image, node, parsed->has("unverified"),
			    "nothing written"}))
		return exit_failed;
	// A hash node not yet filled vouches for nothing but refuses nothing
	// either; one that is filled must match.
	int crypto = 0;
	char why[256];
	const int checked =
		fit_image_check_hashes(fit, node, loc.data, loc.size, 1, &crypto, why, sizeof why);
	if (checked < 0) {
		complain("%s: image '%s': %s; nothing written\n", fit_path.c_str(), image->c_str(),
			 why);
		return exit_failed;
	}

	const uint8_t *data = static_cast<const uint8_t *>(loc.data);
	uint64_t size = loc.size;
	std::vector<uint8_t> plain;
	if (parsed->has("decompress")) {
		const char *algo = string_prop(fit, node, "compression");
		if (fdt_subnode_offset(fit, node, "cipher") >= 0) {
			complain("%s: image '%s' is ciphered: decipher it with 'bootwright fit "
				 "decrypt' first\n",
				 fit_path.c_str(), image->c_str());
			return exit_usage;
		}
		if (algo && std::strcmp(algo, "none") != 0) {
			if (!compression_supported(algo)) {
				complain("%s: image '%s' is compressed with '%s', which this tool "
					 "cannot decompress (only gzip, lz4 and zstd)\n",
					 fit_path.c_str(), image->c_str(), algo);
				return exit_usage;
			}
			std::string error;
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
	if (!out.stage_bytes(data, size_t(size)) || !out.commit())
		return exit_usage;
	say("image '%s': %llu bytes written to '%s'\n", image->c_str(), (unsigned long long)size,
	    out_path->c_str());
	return exit_ok;
}

} // namespace bw::tool
