// bootwright fit sign: signs a FIT and publishes the public keys into a
// control tree.
//
// Both trees are signed in memory and written beside their targets, which
// they replace only when everything succeeded, so a failure leaves neither a
// half-signed FIT nor a damaged control tree. Image data after the tree is
// read where it lies and written once, after the signed tree.
#include "args.h"
#include "commands.h"
#include "fast_io.h"
#include "file_io.h"
#include "fit_layout.h"
#include "key_session.h"
#include "staged_file.h"

#include "blobtools.h"
#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

struct sign_args {
	std::optional<std::string> key_dir, key_file, pass, keys, require, required_mode, output;
	std::string fit;
};

constexpr option sign_options[] = {
	opt<&sign_args::key_dir>("key-dir", "DIR").dir().alt("key").required(),
	opt<&sign_args::key_file>("key-file", "KEY").file().alt("key").required(),
	opt<&sign_args::pass>("pass", "SRC"),
	opt<&sign_args::keys>("keys", "CONTROL.dtb").file(),
	opt<&sign_args::require>("require").one_of("conf|image").needs("keys"),
	opt<&sign_args::required_mode>("required-mode").one_of("any|all").needs("keys"),
	opt<&sign_args::output>("output", "OUT").file(),
};
constexpr option sign_operands[] = {operand<&sign_args::fit>("FIT")};

constexpr uint64_t first_room = 64 * 1024;
// Growing four times over from what was counted reaches 256 times that.
constexpr int max_tries = 5;

struct made_signature {
	std::string path, algo, key_name, key_node;
};

void note_signature(void *arg, const char *path, const char *algo, const char *key_name,
		    const char *key_node)
{
	static_cast<std::vector<made_signature> *>(arg)->push_back(
		{path, algo, key_name ? key_name : "", key_node});
}

bool set_required_mode(std::vector<uint8_t> &keys, const std::string &mode)
{
	keys.resize(keys.size() + 256);
	if (fdt_open_into(keys.data(), keys.data(), int(keys.size())))
		return false;
	int sig = fdt_subnode_offset(keys.data(), 0, "signature");
	if (sig == -FDT_ERR_NOTFOUND)
		sig = fdt_add_subnode(keys.data(), 0, "signature");
	return sig >= 0 && fdt_setprop_string(keys.data(), sig, "required-mode", mode.c_str()) == 0;
}

// Warns of what verification will refuse: a configuration (or image) that a
// key the control tree requires for it has not signed.
void warn_unsigned(const void *fit, const void *keys, const std::vector<made_signature> &made)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	if (sig < 0)
		return;
	int mode_len = 0;
	const char *mode =
		static_cast<const char *>(fdt_getprop(keys, sig, "required-mode", &mode_len));
	const bool any_mode = mode && mode_len == 4 && std::memcmp(mode, "any", 4) == 0;
	std::map<std::string, std::set<std::string>> required; // "conf"/"image" -> key nodes
	int key;
	fdt_for_each_subnode (key, keys, sig) {
		int len = 0;
		const char *req =
			static_cast<const char *>(fdt_getprop(keys, key, "required", &len));
		if (req && len > 0 && req[len - 1] == '\0')
			required[req].insert(fdt_get_name(keys, key, nullptr));
	}
	struct kind {
		const char *parent, *what, *required;
	};
	for (const kind &k : {kind{"/configurations", "configuration", "conf"},
			      kind{"/images", "image", "image"}}) {
		const std::set<std::string> &want = required[k.required];
		const int parent = fdt_path_offset(fit, k.parent);
		if (want.empty() || parent < 0)
			continue;
		int node;
		fdt_for_each_subnode (node, fit, parent) {
			const std::string name = fdt_get_name(fit, node, nullptr);
			const std::string prefix = std::string(k.parent) + "/" + name + "/";
			std::set<std::string> by;
			for (const made_signature &m : made)
				if (m.path.compare(0, prefix.size(), prefix) == 0)
					by.insert(m.key_node);
			std::vector<std::string> missing;
			for (const std::string &w : want)
				if (!by.count(w))
					missing.push_back(w);
			const bool any_mode_conf = any_mode && std::strcmp(k.required, "conf") == 0;
			if (missing.empty() || (any_mode_conf && missing.size() < want.size()))
				continue;
			for (const std::string &w : missing)
				complain("warning: %s '%s' is not signed by required key '%s': "
					 "verification will refuse it%s\n",
					 k.what, name.c_str(), w.c_str(),
					 any_mode_conf || std::strcmp(k.required, "conf") != 0
						 ? ""
						 : " (unless --required-mode any)");
		}
	}
}

} // namespace

const command_info fit_sign_info = {
	"fit",
	"sign",
	"sign the images and configurations of a FIT, publishing the keys",
	sign_options,
	sign_operands,
	"  Fills the hash values and signs every signature node of FIT (or of OUT, a\n"
	"  copy of FIT), with <DIR>/<key-name-hint>.pem (or the pkcs11: URI in\n"
	"  <DIR>/<key-name-hint>.uri) or KEY, a PEM file or a pkcs11: URI; image data\n"
	"  after the tree is signed where it lies. SRC gives the passphrase or PIN:\n"
	"  pass:TEXT, env:VAR, file:PATH or fd:N. With --keys, each public key is added\n"
	"  to CONTROL.dtb (created when missing), marked as required for\n"
	"  configurations or images with --require; --required-mode sets whether any\n"
	"  one required configuration key suffices or all are needed.\n",
};

int fit_sign_command(const std::vector<std::string> &args)
{
	sign_args a;
	if (const auto done = parse_command(fit_sign_info, args, a))
		return *done;
	const auto &key_dir = a.key_dir, &key_file = a.key_file, &keys = a.keys,
		   &require = a.require, &mode = a.required_mode;
	key_session key_use;
	if (!key_use.start(a.pass))
		return exit_usage;
	const std::string fit_path = a.fit;
	const std::string out_path = a.output.value_or(fit_path);
	// The FIT may be signed in place, but no other two of these may be one
	// file: the keys would be lost in the FIT, or the FIT in the keys.
	if (!distinct_files({{"FIT", fit_path}, {"control tree", keys.value_or("")}}) ||
	    !distinct_files({{"control tree", keys.value_or("")}, {"output", out_path}}))
		return exit_usage;
	// Unreadable input is refused with its name before anything is staged.
	const bool keys_exist = keys && access(keys->c_str(), F_OK) == 0;
	mapped_file fit_file, keys_file;
	if (!open_tree_file(fit_path, fit_file) ||
	    (keys_exist && !open_tree_file(*keys, keys_file)))
		return exit_usage;

	// The staged FIT starts as a copy of the FIT, which the disk takes
	// while the data is hashed; only what signing changes is written after.
	staged_file fit_stage(out_path);
	fit_stage.preload(fit_file.fd(), fit_file.size());

	const std::vector<fit_known_digest> known = digests_ahead(fit_file);

	tree_buffer fit_tree;
	std::vector<uint8_t> key_tree;
	std::vector<made_signature> made;
	signing_summary summary{};
	int ret = -FIT_ERR_NO_ROOM;
	// The room the signatures need is counted in advance; should a tree
	// still run out, it grows and signing starts again from fresh copies.
	const signing_room need = room_to_sign(fit_file.data());
	uint64_t fit_room = first_room + need.fit, key_room = first_room + need.keys;
	for (int tries = 0; ret == -FIT_ERR_NO_ROOM && tries < max_tries;
	     tries++, fit_room *= 4, key_room *= 4) {
		if (!fit_tree.open(fit_file, fit_room) ||
		    (keys && !open_tree_copy(keys_exist ? keys_file.data() : nullptr, key_room,
					     key_tree))) {
			complain("%s: too large to sign\n", fit_path.c_str());
			return exit_failed;
		}
		made.clear();
		fit_sign_request req{};
		req.key_dir = key_dir ? key_dir->c_str() : nullptr;
		req.key_file = key_file ? key_file->c_str() : nullptr;
		req.keydest = keys ? key_tree.data() : nullptr;
		req.fit = fit_tree.data();
		req.require_keys = require ? require->c_str() : nullptr;
		req.summary = &summary;
		req.data_file = fit_file.data();
		req.data_file_size = fit_file.size();
		req.signed_node = note_signature;
		req.arg = &made;
		req.known_digests = known.data();
		req.known_digest_count = int32_t(known.size());
		ret = fit_sign(&req);
	}
	if (ret) {
		complain("%s: signing failed%s\n", fit_path.c_str(),
			 ret == -FIT_ERR_NO_ROOM ? " (the trees grew too large)" : "");
		return image_keys_failed() ? exit_usage : exit_failed;
	}
	if (keys && mode && !set_required_mode(key_tree, *mode)) {
		complain("%s: cannot write required-mode\n", keys->c_str());
		return exit_failed;
	}
	if (fdt_pack(fit_tree.data()) || (keys && fdt_pack(key_tree.data()))) {
		complain("%s: cannot pack the signed trees\n", out_path.c_str());
		return exit_failed;
	}
	if (fdt_totalsize(fit_tree.data()) > uint64_t(FIT_MAX_VERIFIED_TREE)) {
		complain("%s: the signed tree takes %u bytes, more than the 256 MiB that "
			 "verification accepts; keep the image data after the tree (data-offset)\n",
			 fit_path.c_str(), fdt_totalsize(fit_tree.data()));
		return exit_failed;
	}

	std::optional<staged_file> keys_stage;
	if (keys) {
		keys_stage.emplace(*keys);
		if (!keys_stage->stage_bytes(key_tree.data(), fdt_totalsize(key_tree.data())))
			return exit_failed;
	}
	if (!fit_stage.stage_with([&](int fd, std::string &error) {
		    return write_fit_layout(fd, fit_stage.preloaded(), fit_tree, fit_file, {},
					    error);
	    }))
		return exit_failed;
	if (!(keys_stage ? commit_together({&*keys_stage, &fit_stage}) : fit_stage.commit()))
		return exit_failed;

	for (const made_signature &m : made)
		say("Signed '%s' with %s, key '%s'\n", m.path.c_str(), m.algo.c_str(),
		    m.key_name.empty() ? m.key_node.c_str() : m.key_name.c_str());
	if (!summary.signature_written)
		say("%s: no signature nodes to sign\n", fit_path.c_str());
	summary_show(&summary, out_path.c_str(), keys ? keys->c_str() : nullptr);
	if (keys)
		warn_unsigned(fit_tree.data(), key_tree.data(), made);
	return exit_ok;
}

} // namespace bw::tool
