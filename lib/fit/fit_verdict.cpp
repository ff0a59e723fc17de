// SPDX-License-Identifier: BSD-2-Clause
// The loader's verdict on a FIT: what booting it would accept.
//
// A configuration signature covers the image nodes without their data; what
// ties the data to it are the hash nodes whose values it covers. So an image
// is authentic only when a signature that counts verifies and its data
// matches every hash node it has, and the verdict checks both, for data
// inline or after the tree.
#include "fit_verdict.h"
#include "fit/fit.h"
#include "fit/fit_auth.h"
#include "fit/fit_decrypt.h"

#include <libfdt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Properties through which a configuration boots images: a value that
// names no image makes a configuration that cannot boot.
constexpr const char *boot_props[] = {"kernel",   "fdt",  "ramdisk", "loadables",
				      "firmware", "fpga", "setup",   "standalone"};
bool has_unit_address(const char *name)
{
	return std::strchr(name, '@') != nullptr;
}

// A tree usable by the checks: a sound header, inside `size`, every tag of
// its structure walked once, guarded against the trees that lead the tree
// library's own full check astray, and names by which a path names one
// node, the one a loader finds.
bool usable_tree(const void *blob, uint64_t size)
{
	return fit_check_tree(blob, size, nullptr, 0) == 0;
}

bool prop_is(const void *blob, int node, const char *name, const char *value)
{
	return bw::fdt_prop_is(blob, node, name, value);
}

// The digest size of the hash an "algo" such as "sha1,rsa2048" names: the
// signature node's algo picks the hash, whatever its key was published for.
int hash_strength(const char *algo)
{
	static constexpr std::pair<const char *, int> sizes[] = {
		{"sha1,", 20}, {"sha256,", 32}, {"sha384,", 48}, {"sha512,", 64}};
	for (const auto &[prefix, size] : sizes)
		if (std::strncmp(algo, prefix, std::strlen(prefix)) == 0)
			return size;
	return 0;
}

// The signature nodes of one image or configuration and what verification
// made of each, told by the walks themselves as they try them.
struct signature_table {
	const void *keys = nullptr;
	std::vector<int> nodes;
	std::vector<fit_signature_outcome> outcomes;

	void fill(const void *fit, int parent, const void *control)
	{
		keys = control;
		int sub;
		fdt_for_each_subnode (sub, fit, parent) {
			const char *name = fdt_get_name(fit, sub, nullptr);
			if (!name || std::strncmp(name, "signature", 9) != 0)
				continue;
			nodes.push_back(sub);
			outcomes.push_back({name, bw::fdt_string_prop(fit, sub, "algo"),
					    bw::fdt_string_prop(fit, sub, "key-name-hint"), 0, 0,
					    nullptr, 0, nullptr});
		}
	}

	static void seen(void *arg, int sig, int key, int verified)
	{
		auto *t = static_cast<signature_table *>(arg);
		for (size_t i = 0; i < t->nodes.size(); i++) {
			if (t->nodes[i] != sig)
				continue;
			fit_signature_outcome &o = t->outcomes[i];
			o.checked = 1;
			if (verified && !o.verified) {
				o.verified = 1;
				o.key = fdt_get_name(t->keys, key, nullptr);
				o.key_algo = bw::fdt_string_prop(t->keys, key, "algo");
				o.weaker_than_key =
					o.algo && o.key_algo &&
					hash_strength(o.algo) < hash_strength(o.key_algo);
			}
		}
	}
};

struct image_result {
	std::string name;
	bool failed = false;
	bool signed_itself = false; // a required image key verified
	bool crypto_hash = false;   // a sha* hash node matched
	std::string reason;
	signature_table signatures;
};

class loader_check {
public:
	loader_check(const void *fit, uint64_t fit_size, const void *keys,
		     const fit_known_digest *known, int32_t known_count, fit_verdict_fn report,
		     void *arg, const fit_messages *msgs)
		: fit_(fit), fit_size_(fit_size), keys_(keys), digests_(known, known_count),
		  report_(report), arg_(arg), msgs_(msgs)
	{
	}

	int run(const char *config)
	{
		images_ = fdt_path_offset(fit_, "/images");
		if (images_ < 0)
			return -ENOEXEC;
		const int sig = fdt_subnode_offset(keys_, 0, "signature");
		if (sig < 0 || fdt_first_subnode(keys_, sig) < 0)
			return -ENOKEY;
		// A "required" that is neither value would quietly require
		// nothing, and a control tree that requires nothing lets any FIT
		// pass: neither gives a verdict.
		bool required = false;
		int key;
		fdt_for_each_subnode (key, keys_, sig) {
			if (!fdt_getprop(keys_, key, "required", nullptr))
				continue;
			const bool conf = prop_is(keys_, key, "required", "conf");
			if (!conf && !prop_is(keys_, key, "required", "image"))
				return -EKEYREJECTED;
			conf_required_ = conf_required_ || conf;
			required = true;
		}
		if (!required)
			return -ENOKEY;
		confs_ = fdt_path_offset(fit_, "/configurations");
		int only = -1;
		if (config) {
			only = confs_ < 0 ? confs_
					  : bw::image_lookup(&fit_memo_, fit_, confs_, config);
			if (only < 0)
				return -ENOENT;
		}

		refuse_unit_addresses();
		check_images(only);
		check_configs(only);
		if (!judged_)
			report("image", "(none)", FIT_VERDICT_FAILED,
			       "the FIT holds nothing to verify");
		return failed_ ? 1 : 0;
	}

private:
	void report(const char *what, const char *name, int verdict, const std::string &reason,
		    const signature_table *signatures = nullptr)
	{
		if (verdict == FIT_VERDICT_FAILED)
			failed_ = true;
		judged_ = true;
		if (!report_)
			return;
		const fit_verdict v = {what,
				       name,
				       verdict,
				       reason.empty() ? nullptr : reason.c_str(),
				       signatures ? signatures->outcomes.data() : nullptr,
				       signatures ? int32_t(signatures->outcomes.size()) : 0};
		report_(arg_, &v);
	}

	// Image look-ups by exact name through an index made once: a look-up
	// in the tree walks every image.
	auto lookup()
	{
		return [this](const char *name) {
			if (index_.empty()) {
				int node;
				fdt_for_each_subnode (node, fit_, images_)
					if (const char *n = fdt_get_name(fit_, node, nullptr))
						index_.emplace(n, node);
			}
			const auto it = index_.find(name);
			return it == index_.end() ? -FIT_ERR_NOT_FOUND : it->second;
		};
	}

	// A loader that looks up "kernel" may be answered with "kernel@1", which
	// no signature need cover; such a FIT cannot be judged.
	void refuse_unit_addresses()
	{
		for (auto [parent, what] :
		     {std::pair{images_, "image"}, {confs_, "configuration"}}) {
			if (parent < 0)
				continue;
			int node;
			fdt_for_each_subnode (node, fit_, parent) {
				const char *name = fdt_get_name(fit_, node, nullptr);
				if (name && has_unit_address(name))
					report(what, name, FIT_VERDICT_FAILED,
					       "node name carries a unit address");
			}
		}
	}

	// Every image, or those that the one configuration names.
	void check_images(int only)
	{
		int node;
		fdt_for_each_subnode (node, fit_, images_) {
			const char *name = fdt_get_name(fit_, node, nullptr);
			if (!name || has_unit_address(name))
				continue;
			if (only >= 0 && !names_image(only, node))
				continue;
			image_result &r = results_[node];
			r.name = name;
			check_image(node, r);
			const int verdict = r.failed          ? FIT_VERDICT_FAILED
					    : r.signed_itself ? FIT_VERDICT_VERIFIED
							      : FIT_VERDICT_NOT_REQUIRED;
			report("image", name, verdict, r.reason, &r.signatures);
		}
	}

	bool names_image(int conf, int image)
	{
		return bw::for_each_named_image(
			       fit_, conf,
			       [&](const char *, const char *, int named) {
				       return named == image ? 1 : 0;
			       },
			       lookup()) == 1;
	}

	void fail(image_result &r, const std::string &reason)
	{
		if (!r.failed)
			r.reason = reason;
		r.failed = true;
	}

	void check_image(int node, image_result &r)
	{
		r.signatures.fill(fit_, node, keys_);
		fit_data_location loc;
		const char *problem = nullptr;
		if (fit_image_find_data(fit_, node, fit_, fit_size_, &loc, &problem)) {
			fail(r, problem);
			return;
		}
		int no_sigs = 1;
		const int ret = bw::fit_image_verify_required_sigs_seen(
			msgs_, fit_memo_, node, static_cast<const char *>(loc.data), loc.size,
			keys_memo_, &no_sigs, signature_table::seen, &r.signatures, &digests_);
		if (ret)
			fail(r, "a required signature did not verify");
		r.signed_itself = !ret && !no_sigs;
		int crypto = 0;
		char why[256];
		const int hashes = bw::image_check_hashes(&digests_, fit_, node, loc.data, loc.size,
							  0, &crypto, why, sizeof(why));
		if (hashes < 0)
			fail(r, why);
		r.crypto_hash = crypto > 0;
		if (!r.failed)
			check_cipher(node, loc, r);
		if (!r.failed && !r.signed_itself && hashes > 0)
			r.reason = "hashes match";
	}

	// What a ciphered image stands for is the plain data a loader makes of
	// it, and the cipher node, the IV and "data-size-unciphered" decide that
	// as much as the ciphertext does. A configuration signature covers them
	// all; an image signature covers the ciphertext alone, so under image
	// keys alone the IV must be the control tree's, and the ciphertext must
	// decipher, padding and all, to just the size the FIT states.
	void check_cipher(int node, const fit_data_location &loc, image_result &r)
	{
		const int cipher = fdt_subnode_offset(fit_, node, "cipher");
		if (cipher == -FDT_ERR_NOTFOUND)
			return;
		const char *algo = cipher < 0 ? nullptr : bw::fdt_string_prop(fit_, cipher, "algo");
		const cipher_method *row = algo ? bw::cipher_row(algo) : nullptr;
		const char *key_name =
			cipher < 0 ? nullptr : bw::fdt_string_prop(fit_, cipher, "key-name-hint");
		if (!row || !key_name) {
			fail(r, "its cipher node names no known cipher and key");
			return;
		}
		int iv_len = 0;
		const bool fit_iv = fdt_getprop(fit_, cipher, "iv", &iv_len) != nullptr;
		if (fit_iv && iv_len != row->iv_len) {
			fail(r, "the IV of its cipher node is not " + std::to_string(row->iv_len) +
					" bytes");
			return;
		}
		const char *iv_name = bw::fdt_string_prop(fit_, cipher, "iv-name-hint");
		std::string path = std::string("/cipher/key-") + algo + "-" + key_name;
		if (iv_name)
			path += std::string("-") + iv_name;
		const int key = fdt_path_offset(keys_, path.c_str());
		const bool tree_iv = key >= 0 && fdt_getprop(keys_, key, "iv", nullptr);
		if (fit_iv && tree_iv) {
			fail(r, "its cipher node carries an IV where the control tree holds one");
			return;
		}
		if (!r.signed_itself || conf_required_)
			return;
		if (fit_iv || !tree_iv) {
			fail(r, std::string(fit_iv ? "its IV is in the FIT"
						   : "the control tree holds no IV for it") +
					", and its signature covers only the ciphertext: a "
					"configuration key or an IV in the control tree is needed");
			return;
		}
		// Only whether it deciphers counts: the plain data goes nowhere.
		void *plain = nullptr;
		uint64_t plain_size = 0;
		const int ret = bw::fit_image_decrypt(
			msgs_, fit_, node, cipher, keys_, loc.data, loc.size, &plain, &plain_size,
			[](void *, const void *, uint64_t, const void *, uint64_t) { return 0; },
			nullptr);
		std::free(plain);
		if (ret)
			fail(r, "its data does not decipher to data-size-unciphered bytes with "
				"the control tree's key and IV");
	}

	void check_configs(int only)
	{
		int count = 0;
		if (confs_ >= 0) {
			int conf;
			fdt_for_each_subnode (conf, fit_, confs_) {
				const char *name = fdt_get_name(fit_, conf, nullptr);
				if (!name || has_unit_address(name) || (only >= 0 && conf != only))
					continue;
				count++;
				check_config(conf, name);
			}
		}
		// Nothing checked is no success: a key required for configurations
		// and none to check means the FIT boots nothing signed.
		if (count == 0 && conf_required_)
			report("configuration", "(none)", FIT_VERDICT_FAILED,
			       "the control tree requires a configuration key and the FIT has "
			       "no configuration");
	}

	void check_config(int conf, const char *name)
	{
		signature_table signatures;
		signatures.fill(fit_, conf, keys_);
		const int ret = bw::fit_config_verify_seen(msgs_, fit_memo_, conf, &keys_memo_,
							   signature_table::seen, &signatures);
		// The first reason found is given; a failed signature check has
		// printed its own, and only a node it left out is added.
		bool failed = ret != 0;
		std::string reason = failed ? uncovered_reason(conf) : "";
		auto fail_with = [&](const std::string &why) {
			if (!failed)
				reason = why;
			failed = true;
		};
		bw::for_each_named_image(
			fit_, conf,
			[&](const char *, const char *image, int node) {
				const auto it = results_.find(node);
				if (it == results_.end()) {
					// Left unjudged for the unit address in its name.
					fail_with("image '" + std::string(image) +
						  "' carries a unit address");
					return 0;
				}
				const image_result &r = it->second;
				if (r.failed)
					fail_with("image '" + std::string(image) +
						  "': " + r.reason);
				else if (conf_required_ && !r.crypto_hash)
					fail_with("image '" + std::string(image) +
						  "' is not covered by the signature: it has no "
						  "sha1, "
						  "sha256, sha384 or sha512 hash node");
				return 0;
			},
			lookup());
		for (const char *prop : boot_props) {
			int len = 0;
			const char *value =
				static_cast<const char *>(fdt_getprop(fit_, conf, prop, &len));
			if (!value || len <= 0 || value[len - 1] != '\0')
				continue;
			bw::for_each_string(value, len, [&](const char *image) {
				if (lookup()(image) < 0)
					fail_with(std::string(prop) + " names missing image '" +
						  image + "'");
			});
		}
		const int verdict = failed           ? FIT_VERDICT_FAILED
				    : conf_required_ ? FIT_VERDICT_VERIFIED
						     : FIT_VERDICT_NOT_REQUIRED;
		report("configuration", name, verdict, reason, &signatures);
	}

	// When a signature failed because its node list leaves out part of the
	// configuration, which node that is.
	std::string uncovered_reason(int conf)
	{
		int sub;
		fdt_for_each_subnode (sub, fit_, conf) {
			const char *name = fdt_get_name(fit_, sub, nullptr);
			if (!name || std::strncmp(name, "signature", 9) != 0)
				continue;
			int len = 0;
			const char *list = static_cast<const char *>(
				fdt_getprop(fit_, sub, "hashed-nodes", &len));
			if (!list || len <= 0 || list[len - 1] != '\0')
				continue;
			std::vector<char *> paths = bw::string_pointers(list, len);
			char missing[256];
			if (bw::config_check_coverage(&fit_memo_, fit_, conf, paths.data(),
						      int(paths.size()), missing,
						      sizeof(missing)) > 0)
				return std::string(name) + " " + missing;
		}
		return "";
	}

	const void *fit_;
	uint64_t fit_size_;
	const void *keys_;
	// Neither tree changes while it is judged: each is checked and indexed
	// once, however many images and configurations ask.
	bw::tree_memo fit_memo_{fit_}, keys_memo_{keys_};
	// An image's data is hashed by its hash nodes and by its own signatures;
	// each algorithm reads it once, or not at all where the caller knew the
	// digest in advance.
	bw::digest_cache digests_;
	fit_verdict_fn report_;
	void *arg_;
	// Where the signature checks' progress lines go.
	const fit_messages *msgs_;
	int images_ = -1, confs_ = -1;
	bool conf_required_ = false, failed_ = false, judged_ = false;
	std::map<int, image_result> results_;
	std::unordered_map<std::string, int> index_;
};

} // namespace

extern "C" int fit_loader_verify_known(const void *fit, uint64_t fit_size, const void *keys,
				       uint64_t keys_size, const char *config,
				       const fit_known_digest *known, int32_t known_count,
				       fit_verdict_fn report, void *arg,
				       const fit_messages *messages)
{
	if (!fit || !usable_tree(fit, fit_size))
		return -ENOEXEC;
	if (!keys || !usable_tree(keys, keys_size))
		return -EINVAL;
	return loader_check(fit, fit_size, keys, known, known_count, report, arg, messages)
		.run(config);
}
