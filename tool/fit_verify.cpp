// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit verify: the verdict of the loader that boots a FIT, against
// the keys that a control tree requires.
#include "args.h"
#include "commands.h"
#include "fast_io.h"
#include "file_io.h"
#include "json_text.h"
#include "key_session.h"

#include "fit_verdict.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

struct verify_args {
	std::optional<std::string> keys, pubkey, require, config;
	bool json = false;
	std::string fit;
};

constexpr option verify_options[] = {
	opt<&verify_args::keys>("keys", "CONTROL.dtb")
		.file()
		.alt("keys")
		.required()
		.help("the control tree that says which keys are required"),
	opt<&verify_args::pubkey>("pubkey", "PEM")
		.file()
		.alt("keys")
		.required()
		.help("verify against this public key (PEM or pkcs11: URI)"),
	opt<&verify_args::require>("require")
		.one_of("conf|image")
		.inside("pubkey")
		.help("what --pubkey's key is required for (default conf)"),
	opt<&verify_args::config>("config", "NAME").help("verify only this configuration"),
	opt<&verify_args::json>("json").help("print one JSON document instead of text"),
};
constexpr option verify_operands[] = {operand<&verify_args::fit>("FIT").help("the FIT to verify")};

// Room for a control tree of one key node (an RSA-4096 one takes about 1.2 KiB).
constexpr int pubkey_tree_size = 16 * 1024;

// A signature that verified with a hash weaker than its key was published
// for: the key's holder may have meant the stronger one only.
void note_weaker_hashes(const fit_verdict *v)
{
	for (int32_t i = 0; i < v->signature_count; i++) {
		const fit_signature_outcome &o = v->signatures[i];
		if (o.weaker_than_key)
			say("note: %s '%s': %s verified with %s, weaker than the %s that key node "
			    "'%s' was published for\n",
			    v->what, v->name, o.node, o.algo, o.key_algo, o.key);
	}
}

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
	default:
		if (v->reason)
			say("%s '%s': FAILED (%s)\n", v->what, v->name, v->reason);
		else
			say("%s '%s': FAILED\n", v->what, v->name);
		break;
	}
	note_weaker_hashes(v);
}

using nlohmann::json;

// The signature checks' progress lines: on the streams they name, or with
// --json all on standard error, where they explain a failure and leave
// standard output to the document alone.
void to_streams(void *, int stream, const char *text)
{
	std::fputs(text, stream == 1 ? stdout : stderr);
}

void to_stderr(void *, int, const char *text)
{
	std::fputs(text, stderr);
}

constexpr fit_messages progress_lines{to_streams, nullptr};
constexpr fit_messages progress_on_stderr{to_stderr, nullptr};

// The verdict of every run, gathered into one document.
struct json_report {
	json doc = {{"ok", false}, {"images", json::array()}, {"configurations", json::array()}};
};

json or_null(const char *text)
{
	return text ? json(text) : json(nullptr);
}

void json_verdict(void *arg, const fit_verdict *v)
{
	auto &r = *static_cast<json_report *>(arg);
	static const char *const verdicts[] = {"verified", "failed", "not-required"};
	const bool is_config = std::strcmp(v->what, "configuration") == 0;
	json entry = {
		{"name", v->name},
		{"verdict", v->verdict >= 0 && v->verdict <= 2 ? verdicts[v->verdict] : "failed"}};
	if (v->reason)
		entry["reason"] = v->reason;
	// Each signature node's outcome as the verifier itself recorded it.
	json signatures = json::array();
	for (int32_t i = 0; i < v->signature_count; i++) {
		const fit_signature_outcome &o = v->signatures[i];
		json s = {{"node", o.node},
			  {"algo", or_null(o.algo)},
			  {"key_name_hint", or_null(o.key_name_hint)},
			  {"checked", o.checked != 0},
			  {"verified", o.verified != 0}};
		if (o.key)
			s["key"] = o.key;
		if (o.weaker_than_key)
			s["weaker_than_key"] = or_null(o.key_algo);
		signatures.push_back(s);
	}
	entry["signatures"] = signatures;
	r.doc[is_config ? "configurations" : "images"].push_back(entry);
}

// With image keys required and no configuration key, what a signature
// vouches for is each image's data alone.
constexpr char image_keys_only_note[] =
	"only image keys are required: an image signature covers the image's data, not its "
	"load, entry, type, os or compression";

bool image_keys_only(const void *keys)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	bool image = false, conf = false;
	int key;
	fdt_for_each_subnode (key, keys, sig) {
		const char *required =
			static_cast<const char *>(fdt_getprop(keys, key, "required", nullptr));
		int len = 0;
		fdt_getprop(keys, key, "required", &len);
		if (!required || len <= 0 || required[len - 1] != '\0')
			continue;
		image = image || std::strcmp(required, "image") == 0;
		conf = conf || std::strcmp(required, "conf") == 0;
	}
	return sig >= 0 && image && !conf;
}

bool has_key_nodes(const void *keys)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	return sig >= 0 && fdt_first_subnode(keys, sig) >= 0;
}

// The key node whose "required" the verdict refused, and its value.
std::string bad_required(const void *keys)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	int key;
	fdt_for_each_subnode (key, keys, sig) {
		int len = 0;
		const char *v = static_cast<const char *>(fdt_getprop(keys, key, "required", &len));
		if (!v || len < 0)
			continue;
		const std::string value(v, strnlen(v, size_t(len)));
		if ((value == "conf" || value == "image") && size_t(len) == value.size() + 1)
			continue;
		const char *name = fdt_get_name(keys, key, nullptr);
		// Quoted as JSON quotes it, so that a value cannot forge a line; a
		// string's terminating NUL is not part of it.
		std::string shown(v, size_t(len));
		if (!shown.empty() && shown.back() == '\0')
			shown.pop_back();
		return std::string("key node '") + (name ? name : "?") +
		       "' has required = " + json_text(json(shown)) +
		       ", which is neither \"conf\" nor \"image\"";
	}
	return "a key node's \"required\" is neither \"conf\" nor \"image\"";
}

// A key node that verification refuses (numbers that disagree, an exponent
// or curve a loader does not take) counts for nothing: a key required
// through it then fails with no word of why, so each is named here.
void note_unusable_keys(const std::string &keys_path, const void *keys, size_t size)
{
	if (fit_check_tree(keys, size, nullptr, 0) != 0)
		return; // refused as a whole, below
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	if (sig < 0)
		return;
	int node;
	fdt_for_each_subnode (node, keys, sig) {
		char refusal[4096];
		EVP_PKEY *key = image_key_node_public_key(keys, node, refusal, sizeof refusal);
		const char *why = refusal[0] ? refusal : nullptr;
		if (key) {
			EVP_PKEY_free(key);
			continue;
		}
		const char *name = fdt_get_name(keys, node, nullptr);
		complain("%s: key node '%s' is not used: %s\n", keys_path.c_str(),
			 name ? name : "?", why ? why : "unreadable");
	}
}

} // namespace

const command_info fit_verify_info = {
	"fit",
	"verify",
	"verify the required signatures of a FIT against a control tree",
	verify_options,
	verify_operands,
	"  Verifies FIT as the loader that boots it would: the signatures of every\n"
	"  configuration (or only NAME) and of the images they boot against the keys\n"
	"  that CONTROL.dtb marks as required, and the hash nodes of those images over\n"
	"  their data, inline or after the tree.\n"
	"  --json prints one JSON document: the verdicts, and for each image and\n"
	"  configuration its signature nodes and whether each verified.\n",
	"bootwright fit verify --keys control.dtb image.itb\n"
	"bootwright fit verify --pubkey dev.pub.pem image.itb\n",
};

int fit_verify_command(const std::vector<std::string> &args)
{
	verify_args a;
	if (const auto done = parse_command(fit_verify_info, args, a))
		return *done;
	const auto &pubkey = a.pubkey, &require = a.require;
	const auto keys_path = pubkey ? pubkey : a.keys;
	const std::string &fit_path = a.fit;

	mapped_file keys, fit;
	std::vector<uint8_t> pubkey_tree;
	if (pubkey) {
		// The key in a control tree made in memory, as key add would write it.
		key_session key_use;
		pubkey_tree.resize(pubkey_tree_size);
		if (!open_tree_file(fit_path, fit) ||
		    image_public_key_tree(pubkey_tree.data(), pubkey_tree_size, pubkey->c_str(),
					  "pubkey", require ? require->c_str() : "conf") != 0 ||
		    fdt_pack(pubkey_tree.data()) != 0)
			return exit_usage;
	} else if (open_fit_with_keys(*keys_path, keys, fit_path, fit) < 0) {
		return exit_usage;
	}
	// Large images are hashed from the file in pieces; the digests answer
	// for exactly the bytes of the mapping that verification reads.
	const std::vector<fit_known_digest> known = digests_ahead(fit, "verifying " + fit_path);
	const void *key_blob = pubkey ? static_cast<const void *>(pubkey_tree.data()) : keys.data();
	const size_t key_size = pubkey ? fdt_totalsize(pubkey_tree.data()) : keys.size();
	if (!pubkey)
		note_unusable_keys(*keys_path, key_blob, key_size);
	const auto &config = a.config;
	int ret;
	if (a.json) {
		json_report report;
		ret = fit_loader_verify_known(fit.data(), fit.size(), key_blob, key_size,
					      config ? config->c_str() : nullptr, known.data(),
					      int32_t(known.size()), json_verdict, &report,
					      &progress_on_stderr);
		report.doc["ok"] = ret == 0;
		report.doc["notes"] = json::array();
		if (image_keys_only(key_blob))
			report.doc["notes"].push_back(image_keys_only_note);
		if (ret == 0 || ret == 1)
			say("%s\n", json_text(report.doc, 2).c_str());
	} else {
		ret = fit_loader_verify_known(fit.data(), fit.size(), key_blob, key_size,
					      config ? config->c_str() : nullptr, known.data(),
					      int32_t(known.size()), print_verdict, nullptr,
					      &progress_lines);
		if ((ret == 0 || ret == 1) && image_keys_only(key_blob))
			say("note: %s\n", image_keys_only_note);
	}
	switch (ret) {
	case 0:
		return exit_ok;
	case 1:
		return exit_failed;
	case -ENOKEY:
		if (has_key_nodes(key_blob))
			complain("%s: the control tree requires no key: nothing would be checked\n",
				 keys_path->c_str());
		else
			complain("%s: no public keys (no key node under /signature)\n",
				 keys_path->c_str());
		return exit_usage;
	case -EKEYREJECTED:
		complain("%s: %s\n", keys_path->c_str(), bad_required(key_blob).c_str());
		return exit_usage;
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
