// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit list: what a FIT holds, where each image's data lies, and
// which bytes of the file each signature and hash protects.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "hex_text.h"
#include "json_text.h"

#include "imagelib.h"
#include "tree/tree.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace bw::tool {
namespace {

using nlohmann::json;

// Reads a mapped FIT, builds one JSON document of its images and configurations, and prints it as
// JSON or as text made from that same document. fit_list_command drives the work: image_of and
// config_of turn nodes into JSON and append the byte ranges they find protected to one shared
// vector. Once both have run over the tree, uncovered_of subtracts those ranges from the file
// size, so it has to come last. print_text reads only the finished document, so the keys the
// builders write are a contract between the two halves.
struct list_args {
	bool regions = false, json = false;
	std::string fit;
};

// Each entry is bound to a list_args field by member pointer, so a new flag needs both a field
// there and an entry here.
constexpr option list_options[] = {
	opt<&list_args::regions>("regions").help(
		"also the byte ranges each signature covers and those uncovered"),
	opt<&list_args::json>("json").help(
		"print one JSON document instead of text (ranges included)"),
};
constexpr option list_operands[] = {operand<&list_args::fit>("FIT").help("the FIT to list")};

using range = std::pair<uint64_t, uint64_t>; // offset, size

// Gives the property as a C string, or null when it is missing, empty or does not end in NUL;
// without that last check a caller could read past the property. A list of several strings passes
// too and reads as its first one.
const char *text(const void *fit, int node, const char *name)
{
	int len = 0;
	const char *v = static_cast<const char *>(fdt_getprop(fit, node, name, &len));
	return v && len > 0 && v[len - 1] == '\0' ? v : nullptr;
}

json text_or_null(const void *fit, int node, const char *name)
{
	const char *v = text(fit, node, name);
	return v ? json(v) : json(nullptr);
}

// A one- or two-cell number ("load", "entry", "timestamp").
json number_or_null(const void *fit, int node, const char *name)
{
	int len = 0;
	const auto *p = static_cast<const fdt32_t *>(fdt_getprop(fit, node, name, &len));
	// The property's length selects the form, and a length other than 4 or 8 gives null. Cells are
	// big-endian with the high one first: the cells 0x1 and 0x80000000 give 0x180000000.
	if (p && len == 4)
		return fdt32_ld(p);
	if (p && len == 8)
		return (uint64_t(fdt32_ld(p)) << 32) | fdt32_ld(p + 1);
	return nullptr;
}

std::string name_of(const void *fit, int node)
{
	// libfdt returns null for a bad offset, and a std::string must not be built from null.
	const char *n = fdt_get_name(fit, node, nullptr);
	return n ? n : "";
}

// Shared by image and configuration signatures. "signed" says only that a value property is
// present; no signature is verified here.
json signature_of(const void *fit, int node)
{
	return {{"node", name_of(fit, node)},
		{"algo", text_or_null(fit, node, "algo")},
		{"key_name_hint", text_or_null(fit, node, "key-name-hint")},
		{"padding", text_or_null(fit, node, "padding")},
		{"signed", fdt_getprop(fit, node, "value", nullptr) != nullptr}};
}

// Describes one image node and, when its data is found and protected, adds the data's range to
// `covered`. The hashes are recomputed over the data, so "matches" is a result and not a copy of
// what the tree claims.
json image_of(const mapped_file &file, int node, std::vector<range> &covered)
{
	const void *fit = file.data();
	json image = {{"name", name_of(fit, node)}};
	for (const char *prop : {"description", "type", "arch", "os", "compression"})
		image[prop] = text_or_null(fit, node, prop);
	for (const char *prop : {"load", "entry"})
		image[prop] = number_or_null(fit, node, prop);
	fit_data_location loc;
	const char *problem = nullptr;
	// loc is meaningful only on success, so the uses of it below depend on has_data; on failure,
	// problem carries the reason instead.
	const bool has_data = fit_image_find_data(fit, node, fit, file.size(), &loc, &problem) == 0;
	// Indexed by loc.kind, so the order of these strings must follow the values of that field.
	static const char *const kinds[] = {"", "inline", "data-offset", "data-position"};
	image["data_offset"] = has_data ? json(loc.start) : json(nullptr);
	image["data_size"] = has_data ? json(loc.size) : json(nullptr);
	image["data_kind"] = has_data ? json(kinds[loc.kind]) : json(nullptr);
	if (!has_data)
		image["data_problem"] = problem;
	image["hashes"] = json::array();
	image["signatures"] = json::array();
	bool protects = false;
	int sub;
	fdt_for_each_subnode (sub, fit, node) {
		const std::string sub_name = name_of(fit, sub);
		// A prefix test, so "hash", "hash-1" and "hash@1" all count as hash nodes.
		if (sub_name.compare(0, 4, "hash") == 0) {
			const char *algo = text(fit, sub, "algo");
			int value_len = 0;
			const auto *value = static_cast<const uint8_t *>(
				fdt_getprop(fit, sub, "value", &value_len));
			uint8_t digest[64];
			// Without an algo or data the length is -1, and the uninitialised digest is then never
			// compared.
			const int len = algo && has_data
						? fit_hash_digest(algo, loc.data, loc.size, digest)
						: -1;
			// The lengths must be equal before memcmp runs, which keeps it inside both the stored
			// value and the digest. A truncated value therefore counts as a mismatch.
			const bool matches = value && len > 0 && value_len == len &&
					     std::memcmp(value, digest, size_t(len)) == 0;
			image["hashes"].push_back(
				{{"node", sub_name},
				 {"algo", algo ? json(algo) : json(nullptr)},
				 {"value",
				  value ? json(hex_text(value, size_t(std::max(value_len, 0))))
					: json(nullptr)},
				 {"matches", matches}});
			// A hash that does not match leaves the flag as it was, so on its own it does not make
			// the data count as covered.
			protects = protects || matches;
		} else if (sub_name.compare(0, 9, "signature") == 0) {
			image["signatures"].push_back(signature_of(fit, sub));
			protects = true;
		} else if (sub_name == "cipher") {
			image["cipher"] = {
				{"algo", text_or_null(fit, sub, "algo")},
				{"key_name_hint", text_or_null(fit, sub, "key-name-hint")}};
		}
	}
	// An empty image has no bytes to protect and adds no range.
	if (has_data && protects && loc.size > 0)
		covered.push_back({loc.start, loc.size});
	return image;
}

// The number of paths in the "hashed-nodes" of signature node `sig`.
int hashed_count(const void *fit, int sig)
{
	int len = 0;
	const char *list = static_cast<const char *>(fdt_getprop(fit, sig, "hashed-nodes", &len));
	int count = 0;
	// Counts terminators, so "/" and "/images/k", each with its NUL, give 2. The test of list
	// comes first because len holds a negative error code when the property is missing.
	for (int i = 0; list && i < len; i++)
		count += list[i] == '\0';
	return count;
}

// Why the "hashed-nodes" of signature node `sig` of configuration `conf`
// do not bind to what a loader reads, or "" when they do (or are none).
std::string unbound_reason(fit_tree_scope *scope, const void *fit, int conf, int sig)
{
	int len = 0;
	const char *list = static_cast<const char *>(fdt_getprop(fit, sig, "hashed-nodes", &len));
	if (!list || len <= 0 || list[len - 1] != '\0')
		return "";
	std::vector<char *> paths = bw::string_pointers(list, len);
	char why[512];
	const int ret = fit_scope_check_coverage(scope, fit, conf, paths.data(), int(paths.size()),
						 why, sizeof(why));
	// A positive result means the paths do not bind, and only then is why read; a negative one
	// means the tree could not be walked; zero gives the empty string that config_of takes as
	// bound.
	return ret > 0 ? std::string("hashed-nodes ") + why : ret < 0 ? "damaged tree" : "";
}

// Describes one configuration and adds the regions of its signatures to `covered`. The scope is
// the caller's index of the same tree, used for both the image lookups and the regions.
json config_of(fit_tree_scope *scope, const void *fit, int confs, int node,
	       std::vector<range> &covered)
{
	const char *deflt = text(fit, confs, "default");
	// deflt is tested first because /configurations may have no usable default, and comparing a
	// string with null is undefined.
	json conf = {{"name", name_of(fit, node)},
		     {"default", deflt && name_of(fit, node) == deflt},
		     {"description", text_or_null(fit, node, "description")},
		     {"images", json::object()},
		     {"signatures", json::array()}};
	const int images = fdt_path_offset(fit, "/images");
	int prop;
	// Image references are found by value and not by a fixed set of property names: a string list
	// is kept if at least one of its strings resolves to an image. With fdt = "fdt-1", "fdt-2",
	// both names are listed under "fdt" if both exist.
	fdt_for_each_property_offset (prop, fit, node) {
		const char *pname = nullptr;
		int len = 0;
		const char *v =
			static_cast<const char *>(fdt_getprop_by_offset(fit, prop, &pname, &len));
		if (!v || !pname || len <= 0 || v[len - 1] != '\0')
			continue;
		json names = json::array();
		bw::for_each_string(v, len, [&](const char *name) {
			if (images >= 0 && fit_scope_image_lookup(scope, fit, images, name) >= 0)
				names.push_back(name);
		});
		// Properties that name no image, as a description usually does, are left out.
		if (!names.empty())
			conf["images"][pname] = names;
	}
	int sub;
	fdt_for_each_subnode (sub, fit, node) {
		if (name_of(fit, sub).compare(0, 9, "signature") != 0)
			continue;
		json sig = signature_of(fit, sub);
		json regions = json::array();
		// Bytes that a node list names but a loader does not read where
		// they lie are no coverage: such a signature covers nothing.
		const std::string unbound = unbound_reason(scope, fit, node, sub);
		if (!unbound.empty())
			sig["unbound"] = unbound;
		// As many regions as verification takes for this many paths: a
		// signature over more fails there, and covers nothing here.
		const int capacity = 7 * hashed_count(fit, sub) + 19;
		// The extra slot lets an excess show up in the returned count. Two paths give a capacity
		// of 7 * 2 + 19 = 33 and 34 slots.
		std::vector<tree_region> found(size_t(capacity) + 1);
		int n = unbound.empty()
				? fit_scope_sig_regions(scope, fit, sub, found.data(), capacity + 1)
				: 0;
		const bool strings = fdt_getprop(fit, sub, "hashed-strings", nullptr) != nullptr;
		// With hashed-strings one region is left out of the count. At a capacity of 33, 32 regions
		// pass and 33 are refused without that property; with it, 33 pass and 34 are refused. A
		// negative n gets past this test, but the loop below then adds nothing.
		if (n - int(strings && n > 0) >= capacity) {
			sig["unbound"] = "its regions are more than verification takes";
			n = 0;
		}
		for (int i = 0; i < n && i < int(found.size()); i++) {
			// Two numbers become a two-element JSON array, the offset and size that ranges_text
			// reads back by index.
			regions.push_back({found[size_t(i)].offset, found[size_t(i)].size});
			covered.push_back(
				{uint64_t(found[size_t(i)].offset), found[size_t(i)].size});
		}
		sig["regions"] = regions;
		conf["signatures"].push_back(sig);
	}
	return conf;
}

// The stretches of [0, size) that none of `covered` reaches.
json uncovered_of(std::vector<range> covered, uint64_t size)
{
	// The sweep needs the ranges in order of offset; `covered` is taken by value, so the caller's
	// vector keeps its own order.
	std::sort(covered.begin(), covered.end());
	json gaps = json::array();
	uint64_t at = 0;
	// `at` is the end of what has been covered so far. For (0,100), (50,20), (200,50) and size
	// 300, the second range leaves `at` at 100, the third yields the gap (100,100) and moves it to
	// 250, and the tail yields (250,50).
	for (const range &r : covered) {
		if (r.first > at)
			gaps.push_back({at, r.first - at});
		// The maximum matters for nested ranges: a short one inside a longer one must not move
		// `at` backwards and report covered bytes as a gap.
		at = std::max(at, r.first + r.second);
	}
	if (at < size)
		gaps.push_back({at, size - at});
	return gaps;
}

// Offsets are printed in hex and sizes in decimal: [[0,256],[4096,16]] becomes "0x0+256
// 0x1000+16". An empty list reads "none".
std::string ranges_text(const json &ranges)
{
	std::string s;
	for (const json &r : ranges) {
		char buf[64];
		std::snprintf(buf, sizeof(buf), "%s0x%llx+%llu", s.empty() ? "" : " ",
			      (unsigned long long)r[0].get<uint64_t>(),
			      (unsigned long long)r[1].get<uint64_t>());
		s += buf;
	}
	return s.empty() ? "none" : s;
}

std::string or_dash(const json &v)
{
	// Strings are returned bare, without the quotes that json_text would put round them.
	return v.is_null() ? "-" : v.is_string() ? v.get<std::string>() : json_text(v);
}

// The document is const, and nlohmann's const operator[] requires the key to exist. Keys read here
// must therefore be set by the builders even when null; the optional "cipher" and "unbound" are
// tested with contains first.
void print_text(const json &doc, bool regions)
{
	say("description: %s\n", or_dash(doc["description"]).c_str());
	if (doc["timestamp"].is_number()) {
		const time_t t = time_t(doc["timestamp"].get<uint64_t>());
		char when[64];
		std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
		say("timestamp: %s\n", when);
	}
	for (const json &image : doc["images"]) {
		say("image '%s'\n", image["name"].get<std::string>().c_str());
		for (const char *prop : {"description", "type", "arch", "os", "compression"})
			if (!image[prop].is_null())
				say("  %-12s %s\n", prop, image[prop].get<std::string>().c_str());
		for (const char *prop : {"load", "entry"})
			if (!image[prop].is_null())
				say("  %-12s 0x%llx\n", prop,
				    (unsigned long long)image[prop].get<uint64_t>());
		// image_of sets data_problem exactly when it leaves data_kind null, so this test decides
		// which keys may be read.
		if (image["data_kind"].is_null())
			say("  %-12s %s\n", "data",
			    image["data_problem"].get<std::string>().c_str());
		else
			say("  %-12s %llu bytes at 0x%llx (%s)\n", "data",
			    (unsigned long long)image["data_size"].get<uint64_t>(),
			    (unsigned long long)image["data_offset"].get<uint64_t>(),
			    image["data_kind"].get<std::string>().c_str());
		for (const json &h : image["hashes"])
			say("  %-12s %s %s (%s)\n", h["node"].get<std::string>().c_str(),
			    or_dash(h["algo"]).c_str(), or_dash(h["value"]).c_str(),
			    h["matches"].get<bool>() ? "matches" : "does NOT match");
		for (const json &sig : image["signatures"])
			say("  %-12s %s key '%s'%s\n", sig["node"].get<std::string>().c_str(),
			    or_dash(sig["algo"]).c_str(), or_dash(sig["key_name_hint"]).c_str(),
			    sig["signed"].get<bool>() ? "" : " (not signed)");
		if (image.contains("cipher"))
			say("  %-12s %s key '%s'\n", "cipher",
			    or_dash(image["cipher"]["algo"]).c_str(),
			    or_dash(image["cipher"]["key_name_hint"]).c_str());
	}
	for (const json &conf : doc["configurations"]) {
		say("configuration '%s'%s\n", conf["name"].get<std::string>().c_str(),
		    conf["default"].get<bool>() ? " (default)" : "");
		// nlohmann::json keeps object keys sorted, so the properties print in alphabetical order
		// and not in tree order.
		for (const auto &[prop, names] : conf["images"].items()) {
			std::string list;
			for (const json &n : names)
				list += (list.empty() ? "" : ", ") + n.get<std::string>();
			say("  %-12s %s\n", prop.c_str(), list.c_str());
		}
		for (const json &sig : conf["signatures"]) {
			say("  %-12s %s key '%s'%s\n", sig["node"].get<std::string>().c_str(),
			    or_dash(sig["algo"]).c_str(), or_dash(sig["key_name_hint"]).c_str(),
			    sig["signed"].get<bool>() ? "" : " (not signed)");
			// The reason takes the place of the ranges, since config_of leaves the region list
			// empty whenever it sets "unbound".
			if (regions && sig.contains("unbound"))
				say("    covers nothing: %s\n",
				    sig["unbound"].get<std::string>().c_str());
			else if (regions)
				say("    covers %s\n", ranges_text(sig["regions"]).c_str());
		}
	}
	if (regions)
		say("not covered by any signature or hash: %s\n",
		    ranges_text(doc["uncovered"]).c_str());
}

} // namespace

const command_info fit_list_info = {
	"fit",
	"list",
	"list the images and configurations of a FIT and the bytes each signature covers",
	list_options,
	list_operands,
	"  Lists the description and timestamp of FIT, each image (type, arch, os,\n"
	"  compression, load and entry addresses, where its data lies, its hash nodes\n"
	"  and whether they match, its signature and cipher nodes) and each\n"
	"  configuration (the images it names, its signature nodes). With --regions,\n"
	"  the byte ranges of the file that each configuration signature covers, and\n"
	"  those that no signature and no hash covers.\n",
	"bootwright fit list --regions image.itb\n",
};

// Returns exit_usage when the file cannot be opened as a tree or has no /images node. A hash that
// does not match is only reported and does not change the exit code.
int fit_list_command(const std::vector<std::string> &args)
{
	list_args a;
	if (const auto done = parse_command(fit_list_info, args, a))
		return *done;
	const std::string &path = a.fit;
	mapped_file file;
	if (!open_tree_file(path, file))
		return exit_usage;
	// Each signature's regions are read from one index of the tree.
	const tree_scope scope(file.data());
	// This points into the mapping that `file` holds, as the scope does, so `file` is declared
	// first and outlives both.
	const void *fit = file.data();
	const int images = fdt_path_offset(fit, "/images");
	if (images < 0) {
		complain("%s: not a FIT (no /images node)\n", path.c_str());
		return exit_usage;
	}
	std::vector<range> covered;
	json doc = {{"description", text_or_null(fit, 0, "description")},
		    {"timestamp", number_or_null(fit, 0, "timestamp")},
		    {"images", json::array()},
		    {"configurations", json::array()}};
	int node;
	fdt_for_each_subnode (node, fit, images)
		doc["images"].push_back(image_of(file, node, covered));
	// A FIT without /configurations is still listed, with an empty array.
	const int confs = fdt_path_offset(fit, "/configurations");
	if (confs >= 0)
		fdt_for_each_subnode (node, fit, confs)
			doc["configurations"].push_back(
				config_of(scope.get(), fit, confs, node, covered));
	// Measured against the whole file, not just the tree, so image data stored after the tree and
	// any padding count as well.
	doc["uncovered"] = uncovered_of(covered, file.size());
	// The JSON form carries the ranges whether or not --regions was given; that flag affects only
	// the text.
	if (a.json)
		say("%s\n", json_text(doc, 2).c_str());
	else
		print_text(doc, a.regions);
	return exit_ok;
}

} // namespace bw::tool
