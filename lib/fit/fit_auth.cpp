// SPDX-License-Identifier: BSD-2-Clause
// FIT signature verification: image and configuration nodes against the
// keys that the control tree requires.
#include "fit/fit_auth.h"

#include <libfdt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>

namespace {

constexpr uint32_t max_total_size = FIT_MAX_VERIFIED_TREE;
constexpr char signature_prefix[] = "signature";
constexpr size_t signature_prefix_len = sizeof(signature_prefix) - 1;

// Shown where a signature node carries no "key-name-hint".
constexpr char no_key_name[] = "(no key-name-hint)";
// Shown where a walk stopped on an error code and no node exists.
constexpr char no_node_name[] = "(none)";

using bw::fdt_string_prop;

bool prop_equals(const void *blob, int node, const char *name, const char *want)
{
	const char *value = fdt_string_prop(blob, node, name);
	return value && std::strcmp(value, want) == 0;
}

// A name from the tree as the progress line shows it: control characters,
// quotes and backslashes as \xNN, so that a key-name-hint cannot forge a
// line of its own. Handed over in pieces from the stack: the check takes no
// heap.
void report_shown(const fit_messages *msgs, const char *text)
{
	if (!msgs || !msgs->say)
		return;
	char piece[128];
	size_t n = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		if (n + 5 > sizeof(piece)) {
			piece[n] = '\0';
			msgs->say(msgs->arg, 1, piece);
			n = 0;
		}
		if (*p >= 0x20 && *p < 0x7f && *p != '\\')
			piece[n++] = char(*p);
		else
			n += size_t(std::snprintf(piece + n, 5, "\\x%02x", *p));
	}
	piece[n] = '\0';
	if (n)
		msgs->say(msgs->arg, 1, piece);
}

bool is_signature_node(const char *name)
{
	return std::strncmp(name, signature_prefix, signature_prefix_len) == 0;
}

const char *name_or(const void *blob, int node, const char *fallback)
{
	const char *name = fdt_get_name(blob, node, nullptr);
	return name ? name : fallback;
}

// Subnode walks that keep the tree library's error code: fdt_first_subnode
// and fdt_next_subnode turn a damaged structure into "not found", and the
// walks below must tell the two apart.
int first_subnode(const void *blob, int parent)
{
	int depth = 0;
	const int offset = fdt_next_node(blob, parent, &depth);
	if (offset < 0)
		return offset;
	return depth == 1 ? offset : -FDT_ERR_NOTFOUND;
}

int next_subnode(const void *blob, int offset)
{
	int depth = 1;
	do {
		offset = fdt_next_node(blob, offset, &depth);
		if (offset < 0)
			return offset;
		if (depth < 1)
			return -FDT_ERR_NOTFOUND;
	} while (depth > 1);
	return offset;
}

bool walk_hit_corruption(int err)
{
	return err == -FDT_ERR_TRUNCATED || err == -FDT_ERR_BADSTRUCTURE;
}

// A tree that leads the tree library's walks astray (one of them never
// ends on a property length that wraps) is refused before any walk.
bool tree_is_sound(bw::tree_memo &tree)
{
	return tree.blob() && tree.sound(fdt_totalsize(tree.blob())) == 0;
}

int fit_image_setup_verify(const fit_messages *msgs, sign_context *info, const void *fit,
			   int noffset, const void *key_blob, int required_keynode,
			   const char **err_msgp)
{
	const char *algo_name;
	if (fit_image_hash_get_algo(fit, noffset, &algo_name)) {
		*err_msgp = "Can't get hash algo property";
		return -1;
	}
	const char *padding_name = fdt_string_prop(fit, noffset, "padding");
	if (!padding_name)
		padding_name = "pkcs-1.5";

	std::memset(info, 0, sizeof(*info));
	info->key_name = fdt_string_prop(fit, noffset, "key-name-hint");
	info->blob = fit;
	info->node = noffset;
	info->algo_name = algo_name;
	info->hash_algo = image_get_checksum_algo(algo_name);
	info->sig_algo = image_get_crypto_algo(algo_name);
	info->pad_algo = image_get_padding_algo(padding_name);
	info->key_blob = key_blob;
	info->key_node = required_keynode;
	info->messages = msgs;
	report_shown(msgs, algo_name);
	bw::report(msgs, ":");
	report_shown(msgs, info->key_name ? info->key_name : no_key_name);

	if (!info->hash_algo || !info->sig_algo || !info->pad_algo) {
		*err_msgp = "Unknown signature algorithm";
		return -1;
	}
	return 0;
}

// A configuration signature covers at most this many nodes; the region
// arrays are sized from it so the check needs no heap.
constexpr int max_hashed_nodes = 100;
constexpr int max_tree_regions = 7 * max_hashed_nodes + 20;
constexpr int region_path_len = 200;
constexpr char conf_prefix[] = "/configurations";
constexpr size_t conf_prefix_len = sizeof(conf_prefix) - 1;

// "/configurations/<conf_name>" exactly.
bool names_config(const char *path, const char *conf_name)
{
	return std::strncmp(path, conf_prefix, conf_prefix_len) == 0 &&
	       path[conf_prefix_len] == '/' &&
	       std::strcmp(path + conf_prefix_len + 1, conf_name) == 0;
}

// What both checks begin with: the size limit, the request made from the
// signature node (which prints its algorithm and key name), and its value.
int begin_check(const fit_messages *msgs, sign_context &info, const void *fit, int noffset,
		const void *key_blob, int required_keynode, const uint8_t *&value, int &value_len,
		const char **err_msgp)
{
	if (fdt_totalsize(fit) > max_total_size) {
		*err_msgp = "Total size too large";
		return -1;
	}
	if (fit_image_setup_verify(msgs, &info, fit, noffset, key_blob, required_keynode, err_msgp))
		return -1;
	if (fit_image_hash_get_value(fit, noffset, &value, &value_len)) {
		*err_msgp = "Can't get hash value property";
		return -1;
	}
	return 0;
}

int fit_config_check_sig(const fit_messages *msgs, bw::tree_memo &fit_memo, int noffset,
			 int conf_noffset, const void *key_blob, int required_keynode,
			 const char **err_msgp)
{
	const void *fit = fit_memo.blob();
	const char *conf_name = fdt_get_name(fit, conf_noffset, nullptr);
	*err_msgp = nullptr;
	if (!conf_name) {
		*err_msgp = "Can't get configuration node name";
		return -1;
	}
	sign_context info;
	const uint8_t *fit_value;
	int fit_value_len;
	if (begin_check(msgs, info, fit, noffset, key_blob, required_keynode, fit_value,
			fit_value_len, err_msgp))
		return -1;

	int prop_len = 0;
	const char *prop =
		static_cast<const char *>(fdt_getprop(fit, noffset, "hashed-nodes", &prop_len));
	int count = 0;
	if (prop && prop_len > 0)
		for (int i = 0; i < prop_len; i++)
			count += prop[i] == '\0';
	if (count == 0) {
		*err_msgp = "Can't get hashed-nodes property";
		return -1;
	}
	if (prop[prop_len - 1] != '\0') {
		*err_msgp = "hashed-nodes property must be null-terminated";
		return -1;
	}
	if (count > max_hashed_nodes) {
		*err_msgp = "Number of hashed nodes exceeds maximum";
		return -1;
	}

	std::array<char *, max_hashed_nodes> node_inc;
	bool found = false;
	size_t listed = 0; // count strings, as many as the list's NULs
	bw::for_each_string(prop, prop_len, [&](const char *path) {
		// libfdt's interface takes char *const[]; the paths are only read.
		node_inc[listed++] = const_cast<char *>(path);
		found = found || names_config(path, conf_name);
	});
	if (!found) {
		*err_msgp = "Selected config not in hashed nodes";
		return -1;
	}
	// The list as written is not to be trusted: each path must name the
	// node a loader finds there, and the root, the configuration and the
	// images it boots, with the hash nodes that bind their data, must be
	// among the signed nodes, or a signed copy elsewhere in the tree would
	// stand in for them.
	const int coverage = bw::config_check_coverage(&fit_memo, fit, conf_noffset,
						       node_inc.data(), count, nullptr, 0);
	if (coverage < 0) {
		*err_msgp = "Failed to hash configuration";
		return -1;
	}
	if (coverage > 0) {
		*err_msgp = coverage == 1
				    ? "Image of the configuration not in hashed nodes"
				    : "Hashed node path does not name the node a loader finds";
		return -1;
	}

	std::array<tree_region, max_tree_regions> fdt_regions;
	char path[region_path_len];
	const int capacity = 7 * count + 19;
	int n = fit_memo.index().regions(node_inc.data(), count, bw::image_data_props(), 4,
					 fdt_regions.data(), capacity, sizeof(path), 0);
	if (n < 0) {
		*err_msgp = "Failed to hash configuration";
		return -1;
	}
	if (n == 0) {
		*err_msgp = "No data to hash";
		return -1;
	}
	if (n >= capacity) {
		*err_msgp = "Too many hash regions";
		return -1;
	}

	// Only the size cell is used: the stretch always starts at the strings
	// block. A short property, or a size past the blob, is refused rather
	// than read beyond.
	int strings_len = 0;
	const void *strings = fdt_getprop(fit, noffset, "hashed-strings", &strings_len);
	if (strings) {
		if (strings_len < 8) {
			*err_msgp = "Invalid hashed-strings property";
			return -1;
		}
		uint32_t size;
		std::memcpy(&size, static_cast<const uint8_t *>(strings) + 4, 4);
		size = fdt32_to_cpu(size);
		const uint64_t start = fdt_off_dt_strings(fit);
		if (start + size > fdt_totalsize(fit) || size > uint32_t(INT32_MAX)) {
			*err_msgp = "Invalid hashed-strings property";
			return -1;
		}
		fdt_regions[size_t(n)] = {int32_t(start), size};
		n++;
	}

	std::array<data_region, max_tree_regions> regions;
	bw::fit_region_make_list(fit, fdt_regions.data(), n, regions.data());
	if (info.sig_algo->verify(&info, regions.data(), n, fit_value, uint32_t(fit_value_len))) {
		*err_msgp = "Verification failed";
		return -1;
	}
	return 0;
}

} // namespace

data_region *bw::fit_region_make_list(const void *fit, const tree_region *fdt_regions, int count,
				      data_region *out_regions)
{
	if (!out_regions) {
		out_regions = static_cast<data_region *>(
			std::calloc(count > 0 ? size_t(count) : 1, sizeof(data_region)));
		if (!out_regions)
			return nullptr;
	}
	const char *base = static_cast<const char *>(fit);
	for (int i = 0; i < count; i++) {
		out_regions[i].data = base + fdt_regions[i].offset;
		out_regions[i].size = int32_t(fdt_regions[i].size);
	}
	return out_regions;
}

int bw::fit_image_check_sig(const fit_messages *msgs, const void *fit, int noffset,
			    const void *data, uint64_t size, const void *key_blob,
			    int required_keynode, const char **err_msgp, digest_cache *digests)
{
	*err_msgp = nullptr;
	sign_context info;
	const uint8_t *fit_value;
	int fit_value_len;
	if (begin_check(msgs, info, fit, noffset, key_blob, required_keynode, fit_value,
			fit_value_len, err_msgp))
		return -1;
	// One data region carries a signed 32-bit size.
	if (size > uint64_t(INT32_MAX)) {
		*err_msgp = "Image data too large";
		return -1;
	}
	const data_region region = {data, int32_t(size)};
	info.digests = digests;
	if (info.sig_algo->verify(&info, &region, 1, fit_value, uint32_t(fit_value_len))) {
		*err_msgp = "Verification failed";
		return -1;
	}
	return 0;
}

int bw::fit_image_verify_required_sigs_seen(const fit_messages *msgs, tree_memo &fit_memo,
					    int image_noffset, const char *data, uint64_t size,
					    tree_memo &keys, int *no_sigsp, sig_seen_fn seen,
					    void *arg, digest_cache *digests)
{
	*no_sigsp = 1;
	if (!tree_is_sound(keys)) {
		bw::report(msgs, "Corrupted or truncated control tree\n");
		return -1;
	}
	const void *fit = fit_memo.blob();
	const void *key_blob = keys.blob();
	const bool fit_sound = tree_is_sound(fit_memo);
	const int sig_node = fdt_subnode_offset(key_blob, 0, "signature");
	if (sig_node < 0)
		return 0;
	int key_node = fdt_first_subnode(key_blob, sig_node);
	if (key_node < 0)
		return 0;

	const char *image_name = name_or(fit, image_noffset, no_node_name);
	int verified = 0;
	for (; key_node >= 0; key_node = fdt_next_subnode(key_blob, key_node)) {
		if (!prop_equals(key_blob, key_node, "required", "image"))
			continue;
		const char *key_name = name_or(key_blob, key_node, no_node_name);

		bool satisfied = false;
		int noffset;
		for (noffset = fit_sound ? first_subnode(fit, image_noffset)
					 : -FDT_ERR_BADSTRUCTURE;
		     noffset >= 0; noffset = next_subnode(fit, noffset)) {
			const char *name = fdt_get_name(fit, noffset, nullptr);
			// A node without a readable name means a damaged tree.
			if (!name) {
				noffset = -FDT_ERR_BADSTRUCTURE;
				break;
			}
			if (std::strchr(name, '@')) {
				bw::report(msgs,
					   " error!\n%s for '%s' hash node in '%s' image node\n",
					   "Node name contains @", name, image_name);
				bw::report(msgs, "Failed to verify required signature '%s'\n",
					   key_name);
				return -1;
			}
			if (!is_signature_node(name))
				continue;
			const char *err_msg;
			// The signature must be one of this key: a key merely present
			// in the control tree does not stand in for a required one.
			const bool ok = !fit_image_check_sig(msgs, fit, noffset, data, size,
							     key_blob, key_node, &err_msg, digests);
			if (seen)
				seen(arg, noffset, key_node, ok);
			if (ok) {
				bw::report(msgs, "+ \n");
				satisfied = true;
				break;
			}
			bw::report(msgs, "- \n");
		}
		if (satisfied) {
			verified++;
			continue;
		}
		if (walk_hit_corruption(noffset))
			bw::report(msgs, " error!\n%s for '%s' hash node in '%s' image node\n",
				   "Corrupted or truncated tree", no_node_name, image_name);
		bw::report(msgs, "Failed to verify required signature '%s'\n", key_name);
		return -1;
	}
	if (verified)
		*no_sigsp = 0;
	return 0;
}

int bw::fit_config_verify_seen(const fit_messages *msgs, tree_memo &fit_memo, int conf_noffset,
			       tree_memo *keys, sig_seen_fn seen, void *arg)
{
	if (keys && !tree_is_sound(*keys)) {
		bw::report(msgs, "Corrupted or truncated control tree\n");
		return -1;
	}
	const void *fit = fit_memo.blob();
	const void *key_blob = keys ? keys->blob() : nullptr;
	const bool fit_sound = tree_is_sound(fit_memo);
	const char *conf_name = fdt_get_name(fit, conf_noffset, nullptr);
	if (!conf_name) {
		bw::report(msgs, "Configuration node at offset %d cannot be read\n", conf_noffset);
		return -1;
	}
	if (std::strchr(conf_name, '@')) {
		bw::report(msgs, "Configuration node '%s' contains '@'\n", conf_name);
		return -1;
	}
	// Without a control tree nothing can be checked: refuse rather than
	// pass the configuration unverified.
	if (!key_blob) {
		bw::report(msgs, "No control tree to verify configuration '%s' against\n",
			   conf_name);
		return -1;
	}
	const int sig_node = fdt_subnode_offset(key_blob, 0, "signature");
	if (sig_node < 0)
		return 0;
	const bool any_mode = prop_equals(key_blob, sig_node, "required-mode", "any");
	int key_node = fdt_first_subnode(key_blob, sig_node);
	if (key_node < 0)
		return 0;

	int required = 0, verified = 0;
	for (; key_node >= 0; key_node = fdt_next_subnode(key_blob, key_node)) {
		if (!prop_equals(key_blob, key_node, "required", "conf"))
			continue;
		required++;
		const char *err_msg = "No 'signature' subnode found";
		bool satisfied = false;
		int noffset;
		for (noffset = fit_sound ? first_subnode(fit, conf_noffset) : -FDT_ERR_BADSTRUCTURE;
		     noffset >= 0; noffset = next_subnode(fit, noffset)) {
			const char *name = fdt_get_name(fit, noffset, nullptr);
			if (!name) {
				noffset = -FDT_ERR_BADSTRUCTURE;
				break;
			}
			if (!is_signature_node(name))
				continue;
			const bool ok = !fit_config_check_sig(msgs, fit_memo, noffset, conf_noffset,
							      key_blob, key_node, &err_msg);
			if (seen)
				seen(arg, noffset, key_node, ok);
			if (ok) {
				bw::report(msgs, "+ \n");
				verified++;
				if (any_mode)
					return 0;
				satisfied = true;
				break;
			}
			bw::report(msgs, "- \n");
		}
		if (satisfied)
			continue;
		bw::report(msgs, " error!\n%s for '%s' hash node in '%s' config node\n",
			   walk_hit_corruption(noffset) ? "Corrupted or truncated tree" : err_msg,
			   no_node_name, conf_name);
		if (!any_mode) {
			bw::report(msgs, "Failed to verify required signature '%s'\n",
				   name_or(key_blob, key_node, no_node_name));
			return -1;
		}
	}
	if (required && !verified) {
		bw::report(msgs, "Failed to verify 'any' of the required signature(s)\n");
		return -1;
	}
	return 0;
}
