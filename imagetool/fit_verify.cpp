// bootwright fit verify: checks every image of a FIT against the keys that
// a control tree requires.
#include "args.h"
#include "commands.h"
#include "file_io.h"

#include "imagelib.h"
#include "treeauth.h"

#include <libfdt.h>

#include <cstdio>
#include <cstring>

namespace bw::tool {
namespace {

constexpr char verify_usage[] =
	"usage: bootwright fit verify --keys CONTROL.dtb [--config NAME] FIT\n"
	"  Verifies the signatures of every image under /images of FIT, and of\n"
	"  every configuration (or only NAME), against the keys that CONTROL.dtb\n"
	"  marks as required.\n";

struct image_data {
	const char *data = nullptr;
	uint64_t size = 0;
	const char *problem = nullptr; // why the data cannot be had
};

uint32_t be32_prop(const void *fit, int node, const char *name, bool &found)
{
	int len = 0;
	const void *p = fdt_getprop(fit, node, name, &len);
	found = p && len == 4;
	return found ? fdt32_to_cpu(*static_cast<const fdt32_t *>(p)) : 0;
}

// The image's "data", or its external data ("data-offset" after the tree,
// "data-position" from the file's start, both with "data-size").
image_data find_image_data(const mapped_file &file, int node)
{
	const void *fit = file.data();
	image_data result;
	int len = 0;
	if (const void *p = fdt_getprop(fit, node, "data", &len)) {
		result.data = static_cast<const char *>(p);
		result.size = uint64_t(len);
		return result;
	}
	bool has_offset, has_position, has_size;
	const uint32_t offset = be32_prop(fit, node, "data-offset", has_offset);
	const uint32_t position = be32_prop(fit, node, "data-position", has_position);
	const uint32_t size = be32_prop(fit, node, "data-size", has_size);
	if (!has_offset && !has_position) {
		result.problem = "no data";
		return result;
	}
	if (!has_size) {
		result.problem = "external data without data-size";
		return result;
	}
	const uint64_t start = has_position
		? uint64_t(position)
		: ((uint64_t(fdt_totalsize(fit)) + 3) & ~uint64_t(3)) + offset;
	if (start > file.size() || file.size() - start < size) {
		result.problem = "external data lies outside the file";
		return result;
	}
	result.data = reinterpret_cast<const char *>(file.data()) + start;
	result.size = size;
	return result;
}

// Whether any key of the control tree is required for `what`.
bool requires_keys(const void *keys, const char *what)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	int node;
	fdt_for_each_subnode(node, keys, sig) {
		int len = 0;
		const char *value = static_cast<const char *>(fdt_getprop(keys, node, "required", &len));
		if (value && len == int(std::strlen(what)) + 1 && std::memcmp(value, what, size_t(len)) == 0)
			return true;
	}
	return false;
}

// One verdict line per configuration; the number that failed.
int verify_configs(const void *fit, const void *keys, int confs, const std::string *only)
{
	const bool required = requires_keys(keys, "conf");
	int failed = 0;
	int node;
	fdt_for_each_subnode(node, fit, confs) {
		const char *name = fdt_get_name(fit, node, nullptr);
		if (only && *only != name)
			continue;
		const int ret = fit_config_verify(fit, node);
		std::fflush(stdout);
		if (ret) {
			say("configuration '%s': FAILED\n", name);
			failed++;
		} else {
			say("configuration '%s': %s\n", name,
			    required ? "signature verified" : "no signature required");
		}
	}
	return failed;
}

} // namespace

int fit_verify_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args, {{"keys", true}, {"config", true}}, verify_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", verify_usage);
		return exit_ok;
	}
	const auto keys_path = parsed->get("keys");
	if (!keys_path || parsed->positional.size() != 1) {
		complain("%s", verify_usage);
		return exit_usage;
	}
	const std::string &fit_path = parsed->positional[0];

	mapped_file keys, fit_file;
	const int images = open_fit_with_keys(*keys_path, keys, fit_path, fit_file);
	if (images < 0)
		return exit_usage;
	const void *fit = fit_file.data();
	const int confs = fdt_path_offset(fit, "/configurations");
	const auto only_config = parsed->get("config");
	if (only_config && (confs < 0 || fdt_subnode_offset(fit, confs, only_config->c_str()) < 0)) {
		complain("%s: no configuration '%s'\n", fit_path.c_str(), only_config->c_str());
		return exit_usage;
	}
	image_set_host_blob(keys.data());

	int failed = 0, count = 0;
	int node;
	fdt_for_each_subnode(node, fit, images) {
		count++;
		const char *name = fdt_get_name(fit, node, nullptr);
		const image_data data = find_image_data(fit_file, node);
		if (data.problem) {
			say("image '%s': FAILED (%s)\n", name, data.problem);
			failed++;
			continue;
		}
		int no_sigs = 1;
		const int ret = fit_image_verify_required_sigs(fit, node, data.data, data.size,
							       keys.data(), &no_sigs);
		std::fflush(stdout);
		if (ret) {
			say("image '%s': FAILED\n", name);
			failed++;
		} else if (no_sigs) {
			say("image '%s': no signature required\n", name);
		} else {
			say("image '%s': signature verified\n", name);
		}
	}
	if (count == 0)
		say("%s: no images\n", fit_path.c_str());
	if (confs >= 0)
		failed += verify_configs(fit, keys.data(), confs, only_config ? &*only_config : nullptr);
	image_set_host_blob(nullptr);
	return failed ? exit_failed : exit_ok;
}

} // namespace bw::tool
