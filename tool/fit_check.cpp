// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit check: a lint of a FIT, every problem on its own line with
// the node it lies in and why it matters.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "json_text.h"

#include "blobtools.h"
#include "imagelib.h"
#include "tree/tree.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

namespace bw::tool {

namespace {

using nlohmann::json;

struct check_args {
	bool json = false;
	std::string fit;
};

constexpr option check_options[] = {
	opt<&check_args::json>("json").help("print one JSON document instead of text"),
};
constexpr option check_operands[] = {operand<&check_args::fit>("FIT").help("the file to check")};

// Properties through which a configuration boots images: a name among them
// that is no image makes a configuration that cannot boot.
constexpr const char *boot_props[] = {"kernel",   "fdt",  "ramdisk", "loadables",
				      "firmware", "fpga", "setup",   "standalone"};

struct problem {
	int offset; // of the node, so that the listing follows the tree
	bool error;
	std::string node;
	std::string what;
};

const char *text(const void *fit, int node, const char *name)
{
	int len = 0;
	const char *v = static_cast<const char *>(fdt_getprop(fit, node, name, &len));
	return v && len > 0 && v[len - 1] == '\0' ? v : nullptr;
}

std::string name_of(const void *fit, int node)
{
	const char *n = fdt_get_name(fit, node, nullptr);
	return n ? n : "";
}

bool starts_with(const std::string &s, const char *prefix)
{
	return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// What the tree check underneath says about a file that is no usable FIT.
const char *format_problem(int ret)
{
	switch (ret) {
	case -ENOEXEC:
		return "not a device tree";
	case -EFBIG:
		return "the tree is larger than the file";
	case -ENOENT:
		return "no /images node: not a FIT";
	default:
		return "damaged tree";
	}
}

class fit_lint {
public:
	fit_lint(const uint8_t *file, size_t size, fit_tree_scope *scope)
		: fit_(file), size_(size), scope_(scope)
	{
	}

	const std::vector<problem> &run()
	{
		// The modules' checks first: only a tree they accept is walked.
		const bool fits =
			size_ >= sizeof(struct fdt_header) && fdt_totalsize(fit_) <= size_;
		const int size = size_ > size_t(INT_MAX) ? INT_MAX : int(size_);
		if (!fits || fit_verify_header(const_cast<uint8_t *>(fit_), size, nullptr)) {
			const int ret = fits ? fit_check_format(fit_, size_) : -EFBIG;
			note(0, true, "/",
			     ret == -EINVAL
				     ? refusal()
				     : format_problem(size_ < sizeof(fdt_header) ? -ENOEXEC : ret));
			return problems_;
		}
		// Names by which two nodes could share a path, or a look-up find
		// another node than the one named, leave nothing to judge.
		if (fit_check_tree(fit_, size_, nullptr, 0)) {
			note(0, true, "/", refusal());
			return problems_;
		}
		images_ = fdt_path_offset(fit_, "/images");
		confs_ = fdt_path_offset(fit_, "/configurations");
		int node;
		fdt_for_each_subnode (node, fit_, images_) {
			note_path(images_, node, "/images");
			check_image(node);
		}
		check_overlaps();
		if (confs_ >= 0) {
			check_default();
			fdt_for_each_subnode (node, fit_, confs_) {
				note_path(confs_, node, "/configurations");
				check_config(node);
			}
		}
		check_weaker_hashes();
		// Image signatures alone vouch for each image's data, not for how
		// it is loaded.
		if (signed_images_ && !signed_configs_)
			note(0, false, "/",
			     "images are signed and no configuration is: an image signature covers "
			     "the image's data, not its load, entry, type, os or compression");
		for (const auto &entry : images_by_name_)
			if (const int node = entry.second; !named_.count(node))
				note(node, false, path_of(node), "named by no configuration");
		std::stable_sort(
			problems_.begin(), problems_.end(),
			[](const problem &a, const problem &b) { return a.offset < b.offset; });
		return problems_;
	}

private:
	std::string refusal() const
	{
		char why[512];
		if (fit_check_tree(fit_, size_, why, sizeof(why)) == 0)
			return format_problem(-EINVAL);
		return std::string("refused tree: ") + why;
	}

	struct placed {
		uint64_t start, size;
		std::string name;
		int node;
	};

	void note(int offset, bool error, const std::string &node, const std::string &what)
	{
		problems_.push_back({offset, error, node, what});
	}

	// Paths are noted as the walk meets the nodes: the tree library finds
	// a path by walking the tree from its start, which a problem noted for
	// each of many nodes would repeat.
	std::string path_of(int node) const
	{
		const auto known = paths_.find(node);
		if (known != paths_.end())
			return known->second;
		char buf[1024];
		return fdt_get_path(fit_, node, buf, sizeof(buf)) == 0 ? buf : name_of(fit_, node);
	}

	void note_path(int parent, int node, const char *parent_path = nullptr)
	{
		paths_[node] = (parent_path ? std::string(parent_path) : path_of(parent)) + "/" +
			       name_of(fit_, node);
	}

	void check_image(int node)
	{
		const std::string name = name_of(fit_, node);
		images_by_name_.emplace(name, node);
		fit_data_location loc;
		const char *why = nullptr;
		const bool has_data = fit_image_find_data(fit_, node, fit_, size_, &loc, &why) == 0;
		if (!has_data)
			note(node, true, path_of(node), why);
		else if (loc.kind != FIT_DATA_INLINE && loc.size > 0)
			external_.push_back({loc.start, loc.size, name, node});
		int sub;
		fdt_for_each_subnode (sub, fit_, node) {
			note_path(node, sub);
			const std::string sub_name = name_of(fit_, sub);
			if (starts_with(sub_name, "hash"))
				check_hash(sub, has_data ? &loc : nullptr);
			else if (starts_with(sub_name, "signature")) {
				signed_images_ = true;
				check_signature(sub);
			}
		}
	}

	void check_hash(int node, const fit_data_location *loc)
	{
		const char *algo = text(fit_, node, "algo");
		if (!algo) {
			note(node, true, path_of(node), "no algo");
			return;
		}
		uint8_t digest[64];
		const int len =
			fit_hash_digest(algo, loc ? loc->data : "", loc ? loc->size : 0, digest);
		if (len == -ENOENT) {
			note(node, true, path_of(node),
			     "unknown hash algorithm '" + std::string(algo) + "'");
			return;
		}
		int value_len = 0;
		const void *value = fdt_getprop(fit_, node, "value", &value_len);
		if (!value) {
			// Before signing a hash node has no value yet; fit sign fills it.
			note(node, false, path_of(node), "no value (not filled in yet)");
			return;
		}
		if (!loc)
			return; // the image's own line says why its data cannot be read
		if (len < 0)
			note(node, true, path_of(node),
			     "cannot be computed over the image's data (too large)");
		else if (value_len != len || std::memcmp(value, digest, size_t(len)) != 0)
			note(node, true, path_of(node),
			     "value does not match the image's data (" + std::string(algo) + ")");
	}

	void check_signature(int node)
	{
		const char *algo = text(fit_, node, "algo");
		const char *padding = text(fit_, node, "padding");
		if (!algo)
			note(node, true, path_of(node), "no algo");
		else if (!image_get_checksum_algo(algo) || !image_get_crypto_algo(algo))
			note(node, true, path_of(node),
			     "unknown signature algorithm '" + std::string(algo) + "'");
		if (padding && !image_get_padding_algo(padding))
			note(node, true, path_of(node),
			     "unknown padding '" + std::string(padding) + "'");
		// A signature node without a value is a warning, not an error: it
		// is what fit create --sign makes and fit sign fills, so a lint run
		// before signing must pass it. Whether a loader needs it is the
		// verdict of fit verify, which knows the keys.
		if (!fdt_getprop(fit_, node, "value", nullptr))
			note(node, false, path_of(node), "not signed (no value)");
		const char *hint = text(fit_, node, "key-name-hint");
		if (const hash_method *hash = algo ? image_get_checksum_algo(algo) : nullptr;
		    hash && hint)
			signatures_.push_back({node, hint, algo, hash->digest_len});
	}

	// A signature node's algo picks the hash, whatever its key was
	// published for: a key that signs with sha256 in one place verifies
	// a sha1 signature in another too. Without the control tree the FIT's
	// own strongest use of a key stands for what it was published for.
	void check_weaker_hashes()
	{
		std::map<std::string, const signature_use *> strongest;
		for (const signature_use &s : signatures_) {
			const signature_use *&best = strongest[s.hint];
			if (!best || s.digest_len > best->digest_len)
				best = &s;
		}
		for (const signature_use &s : signatures_) {
			const signature_use *best = strongest[s.hint];
			if (s.digest_len < best->digest_len)
				note(s.node, false, path_of(s.node),
				     "signed with " + s.algo + ", weaker than the " + best->algo +
					     " that key '" + s.hint +
					     "' signs with elsewhere: a key published for the "
					     "stronger "
					     "hash verifies this signature too");
		}
	}

	// External data of two images in one place: changing one image's bytes
	// changes the other's, whatever their hashes say.
	void check_overlaps()
	{
		std::sort(external_.begin(), external_.end(),
			  [](const placed &a, const placed &b) { return a.start < b.start; });
		const placed *reach = nullptr; // the image whose data ends last so far
		for (const placed &p : external_) {
			if (reach && p.start < reach->start + reach->size)
				note(p.node, true, path_of(p.node),
				     "external data overlaps the data of image '" + reach->name +
					     "'");
			if (!reach || p.start + p.size > reach->start + reach->size)
				reach = &p;
		}
	}

	void check_default()
	{
		const char *deflt = text(fit_, confs_, "default");
		if (deflt && fit_scope_image_lookup(scope_, fit_, confs_, deflt) < 0)
			note(confs_, true, "/configurations",
			     "default names missing configuration '" + std::string(deflt) + "'");
	}

	int image_named(const char *name) const
	{
		const auto it = images_by_name_.find(name);
		return it == images_by_name_.end() ? -1 : it->second;
	}

	void check_config(int node)
	{
		int prop;
		fdt_for_each_property_offset (prop, fit_, node) {
			const char *pname = nullptr;
			int len = 0;
			const char *v = static_cast<const char *>(
				fdt_getprop_by_offset(fit_, prop, &pname, &len));
			if (!v || !pname || len <= 0 || v[len - 1] != '\0')
				continue;
			const bool boots = std::any_of(
				std::begin(boot_props), std::end(boot_props),
				[&](const char *b) { return std::strcmp(b, pname) == 0; });
			bw::for_each_string(v, len, [&](const char *name) {
				const int image = image_named(name);
				if (image >= 0)
					named_.insert(image);
				else if (boots)
					note(node, true, path_of(node),
					     std::string(pname) + " names missing image '" + name +
						     "'");
			});
		}
		int sub;
		bool signed_conf = false;
		fdt_for_each_subnode (sub, fit_, node) {
			if (!starts_with(name_of(fit_, sub), "signature"))
				continue;
			if (!signed_conf)
				check_bound_data(node);
			signed_conf = signed_configs_ = true;
			note_path(node, sub);
			check_signature(sub);
			check_coverage(node, sub);
		}
	}

	// A configuration signature covers the image nodes without their data:
	// only a cryptographic hash node binds an image's data to it.
	void check_bound_data(int conf)
	{
		std::set<int> seen;
		for (const int image : named_images(conf))
			if (seen.insert(image).second && !fit_image_has_crypto_hash(fit_, image))
				note(conf, true, path_of(conf),
				     "boots image '" + name_of(fit_, image) +
					     "', which has no sha1, sha256, sha384 or sha512 hash "
					     "node: the signature covers none of its data, so "
					     "verification refuses it");
	}

	// The images that the string properties of `conf` name.
	std::vector<int> named_images(int conf) const
	{
		std::vector<int> found;
		int prop;
		fdt_for_each_property_offset (prop, fit_, conf) {
			int len = 0;
			const char *v = static_cast<const char *>(
				fdt_getprop_by_offset(fit_, prop, nullptr, &len));
			if (!v || len <= 0 || v[len - 1] != '\0')
				continue;
			bw::for_each_string(v, len, [&](const char *name) {
				if (const int image = image_named(name); image >= 0)
					found.push_back(image);
			});
		}
		return found;
	}

	// A signed configuration whose node list leaves out what a loader
	// reads, or names nodes a loader does not find there, is refused by
	// verification.
	void check_coverage(int conf, int sig)
	{
		int len = 0;
		const char *list =
			static_cast<const char *>(fdt_getprop(fit_, sig, "hashed-nodes", &len));
		if (!fdt_getprop(fit_, sig, "value", nullptr) || !list || len <= 0 ||
		    list[len - 1] != '\0')
			return;
		// Without "hashed-strings" the names of the signed properties lie
		// in bytes that nothing covers.
		if (!fdt_getprop(fit_, sig, "hashed-strings", nullptr))
			note(sig, false, path_of(sig),
			     "no hashed-strings: the names of the signed properties are not "
			     "covered");
		std::vector<char *> paths = bw::string_pointers(list, len);
		char missing[256];
		if (fit_scope_check_coverage(scope_, fit_, conf, paths.data(), int(paths.size()),
					     missing, sizeof(missing)) > 0)
			note(sig, true, path_of(sig), "hashed-nodes " + std::string(missing));
	}

	const uint8_t *fit_;
	size_t size_;
	fit_tree_scope *scope_; // what is learnt of the tree, kept across checks
	int images_ = -1, confs_ = -1;
	std::vector<problem> problems_;
	std::vector<placed> external_;
	std::map<std::string, int> images_by_name_;
	std::unordered_map<int, std::string> paths_;
	bool signed_images_ = false, signed_configs_ = false;
	struct signature_use {
		int node;
		std::string hint, algo;
		int digest_len;
	};
	std::vector<signature_use> signatures_;
	std::set<int> named_;
};

} // namespace

const command_info fit_check_info = {
	"fit",
	"check",
	"check that a file is a usable FIT",
	check_options,
	check_operands,
	"  Lints FIT: prints each problem as 'error: NODE: what' or 'warning: NODE:\n"
	"  what', then a verdict line. Exit 1 when there is an error, 0 when there\n"
	"  are only warnings or none.\n",
	"bootwright fit check image.itb\n",
};

int fit_check_command(const std::vector<std::string> &args)
{
	check_args a;
	if (const auto done = parse_command(fit_check_info, args, a))
		return *done;
	const std::string &path = a.fit;
	mapped_file file;
	std::string error;
	if (!file.open(path, error)) {
		complain("%s: %s\n", path.c_str(), error.c_str());
		return exit_usage;
	}
	// Each signature's node list is checked against one index of the tree.
	const tree_scope scope(file.data());
	fit_lint lint(file.data(), file.size(), scope.get());
	const std::vector<problem> &problems = lint.run();
	const auto errors = std::count_if(problems.begin(), problems.end(),
					  [](const problem &p) { return p.error; });
	const auto warnings = long(problems.size()) - errors;
	if (a.json) {
		json doc = {{"ok", errors == 0},
			    {"errors", errors},
			    {"warnings", warnings},
			    {"problems", json::array()}};
		for (const problem &p : problems)
			doc["problems"].push_back({{"severity", p.error ? "error" : "warning"},
						   {"node", p.node},
						   {"message", p.what}});
		say("%s\n", json_text(doc, 2).c_str());
	} else {
		for (const problem &p : problems)
			say("%s: %s: %s\n", p.error ? "error" : "warning", p.node.c_str(),
			    p.what.c_str());
		std::string counts;
		if (errors)
			counts = std::to_string(errors) + (errors == 1 ? " error" : " errors");
		if (warnings)
			counts += (counts.empty() ? "" : ", ") + std::to_string(warnings) +
				  (warnings == 1 ? " warning" : " warnings");
		say("%s: %s%s%s%s\n", path.c_str(), errors ? "not a usable FIT" : "FIT is usable",
		    counts.empty() ? "" : " (", counts.c_str(), counts.empty() ? "" : ")");
	}
	return errors ? exit_failed : exit_ok;
}

} // namespace bw::tool
