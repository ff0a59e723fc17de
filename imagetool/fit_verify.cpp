// bootwright fit verify: the verdict of the loader that boots a FIT, against
// the keys that a control tree requires.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "key_session.h"

#include "fit_verdict.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace bw::tool {
namespace {

constexpr char verify_usage[] =
	"usage: bootwright fit verify (--keys CONTROL.dtb | --pubkey PEM [--require conf|image])\n"
	"                             [--config NAME] FIT\n"
	"  Verifies FIT as the loader that boots it would: the signatures of every\n"
	"  configuration (or only NAME) and of the images they boot against the keys\n"
	"  that CONTROL.dtb marks as required, and the hash nodes of those images over\n"
	"  their data, inline or after the tree. --pubkey verifies against one public\n"
	"  key instead, required for configurations (the default) or images.\n";

// Room for a control tree of one key node (an RSA-4096 one takes about 1.2 KiB).
constexpr int pubkey_tree_size = 16 * 1024;

// Runs as the callback of fit_loader_verify. The strings in `v` live only until this returns, so
// they are printed at once and not kept.
void print_verdict(void *, const fit_verdict *v)
{
	switch (v->verdict) {
	case FIT_VERDICT_VERIFIED:
		say("%s '%s': signature verified\n", v->what, v->name);
		break;
	case FIT_VERDICT_NOT_REQUIRED:
		if (v->reason)
			say("%s '%s': no signature required (%s)\n", v->what, v->name, v->reason);
		else
			say("%s '%s': no signature required\n", v->what, v->name);
		break;
	// A value other than the two above is shown as a failure, so an unknown verdict never reads as
	// a pass.
	default:
		if (v->reason)
			say("%s '%s': FAILED (%s)\n", v->what, v->name, v->reason);
		else
			say("%s '%s': FAILED\n", v->what, v->name);
		break;
	}
}

} // namespace

int fit_verify_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(
		args, {{"keys", true}, {"config", true}, {"pubkey", true}, {"require", true}},
		verify_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", verify_usage);
		return exit_ok;
	}
	const auto pubkey = parsed->get("pubkey");
	const auto require = parsed->get("require");
	// Names the source of the keys, control tree or PEM file, so that the messages at the end can
	// quote either.
	const auto keys_path = pubkey ? pubkey : parsed->get("keys");
	// One key source and one FIT must be given. `--require` goes only with `--pubkey`, since the
	// key nodes of a control tree carry their own "required" value.
	if (!keys_path || (pubkey && parsed->has("keys")) || (require && !pubkey) ||
	    (require && *require != "conf" && *require != "image") ||
	    parsed->positional.size() != 1) {
		complain("%s", verify_usage);
		return exit_usage;
	}
	const std::string &fit_path = parsed->positional[0];

	// These stay in scope until the end because `key_blob` and the verification below point into
	// them.
	mapped_file keys, fit;
	std::vector<uint8_t> pubkey_tree;
	if (pubkey) {
		// The key in a control tree made in memory, as key add would write it.
		key_session key_use;
		pubkey_tree.resize(pubkey_tree_size);
		// The steps run in order and stop at the first failure. fdt_pack comes last: it trims the
		// tree's total size to the part in use, and `key_size` below is read from that rather than
		// from the 16384 bytes of room.
		if (!open_tree_file(fit_path, fit) ||
		    image_public_key_tree(pubkey_tree.data(), pubkey_tree_size, pubkey->c_str(),
					  "pubkey", require ? require->c_str() : "conf") != 0 ||
		    fdt_pack(pubkey_tree.data()) != 0)
			return exit_usage;
	} else if (open_fit_with_keys(*keys_path, keys, fit_path, fit) < 0) {
		return exit_usage;
	}
	const void *key_blob = pubkey ? static_cast<const void *>(pubkey_tree.data()) : keys.data();
	const size_t key_size = pubkey ? fdt_totalsize(pubkey_tree.data()) : keys.size();
	const auto config = parsed->get("config");
	const int ret =
		fit_loader_verify(fit.data(), fit.size(), key_blob, key_size,
				  config ? config->c_str() : nullptr, print_verdict, nullptr);
	// 0 and 1 are verdicts; a negative value means that nothing was judged, so it gives exit_usage
	// rather than exit_failed.
	switch (ret) {
	case 0:
		return exit_ok;
	case 1:
		return exit_failed;
	case -ENOKEY:
		complain("%s: no public keys (no key node under /signature)\n", keys_path->c_str());
		return exit_usage;
	// Returned only when a configuration was named, so `config` holds a value here.
	case -ENOENT:
		complain("%s: no configuration '%s'\n", fit_path.c_str(), config->c_str());
		return exit_usage;
	case -EINVAL:
		complain("%s: not a usable control tree\n", keys_path->c_str());
		return exit_usage;
	default:
		complain("%s: not a usable FIT\n", fit_path.c_str());
		return exit_usage;
	}
}

} // namespace bw::tool
