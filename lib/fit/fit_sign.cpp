// SPDX-License-Identifier: BSD-2-Clause
// The signer: hash values, image signatures and configuration signatures of
// a FIT, and the public keys in the control tree.
//
// Every string taken from the FIT is copied before the tree is written,
// since writing a property moves what follows it.
#include "fit/fit.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using bw::complain;

// What verification allows, so that nothing is signed that cannot be checked.
constexpr int max_hashed_nodes = 100;
constexpr int region_path_len = 200;

// Reports a tree that refused a write; running out of room is not reported,
// since the caller grows the tree and tries again.
int tree_failed(const fit_messages *msgs, int ret, const std::string &what)
{
	if (ret && ret != -FDT_ERR_NOSPACE)
		complain(msgs, "Cannot write %s: %s\n", what.c_str(), fdt_strerror(ret));
	return bw::from_fdt(ret);
}

bool starts_with(const char *name, const char *prefix)
{
	return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

std::optional<std::string> string_prop(const void *blob, int node, const char *name)
{
	const char *value = bw::fdt_string_prop(blob, node, name);
	if (!value)
		return std::nullopt;
	return std::string(value);
}

// The strings of a string-list property.
std::vector<std::string> string_list(const void *blob, int node, const char *name)
{
	std::vector<std::string> list;
	int len = 0;
	const char *p = static_cast<const char *>(fdt_getprop(blob, node, name, &len));
	if (!p || len <= 0 || p[len - 1] != '\0')
		return list;
	bw::for_each_string(p, len, [&](const char *s) { list.emplace_back(s); });
	return list;
}

std::string node_path(const void *blob, int node)
{
	char buf[1024];
	return fdt_get_path(blob, node, buf, sizeof(buf)) == 0 ? std::string(buf) : std::string();
}

void copy_text(char *dst, size_t size, const std::string &text)
{
	std::snprintf(dst, size, "%s", text.c_str());
}

// The length of the value a row signs: RSA with the modulus' length, ECDSA
// with r and s.
uint32_t signature_len(const sig_method *row)
{
	return !row                        ? 0
	       : row->sign == bw::rsa_sign ? uint32_t(row->key_len)
					   : 2 * uint32_t(row->key_len);
}

struct malloced {
	uint8_t *p = nullptr;
	~malloced()
	{
		std::free(p);
	}
};

class fit_signer {
public:
	explicit fit_signer(const fit_sign_request &req)
		: key_dir_(req.key_dir), key_file_(req.key_file),
		  keys_(req.keys ? req.keys : &own_keys_), keydest_(req.keydest), fit_(req.fit),
		  require_keys_(req.require_keys), summary_(req.summary), file_(req.data_file),
		  file_size_(req.data_file_size), signed_(req.signed_node), arg_(req.arg),
		  known_(req.known_digests),
		  known_count_(req.known_digests ? req.known_digest_count : 0), msgs_(req.messages),
		  external_(req.sign_external), external_arg_(req.sign_external_arg)
	{
		// A signer outside the library names the public key, not a
		// private one, and never a key directory.
		if (external_)
			key_dir_ = nullptr;
	}

	int run()
	{
		if (summary_)
			std::memset(summary_, 0, sizeof(*summary_));
		const int images = fdt_path_offset(fit_, "/images");
		if (images < 0) {
			complain(msgs_, "FIT has no /images node\n");
			return -FIT_ERR_NOT_A_FIT;
		}
		int ret = for_each_subnode(images, [&](int image) { return sign_image(image); });
		if (ret)
			return ret;
		const int confs = fdt_path_offset(fit_, "/configurations");
		if (confs < 0)
			return 0;
		index_images();
		// Every configuration signature gets its node list and the room for
		// its value first; from then on the tree keeps its layout (each
		// value is written over its place), so one index of it serves the
		// regions of every configuration.
		ret = for_each_subnode(confs, [&](int conf) { return prepare_config(conf); });
		if (ret)
			return ret;
		bw::tree_memo memo(fit_);
		return for_each_subnode(confs, [&](int conf) { return sign_config(conf, memo); });
	}

private:
	// Calls fn for each subnode of parent. fn writes only inside the node
	// it is given (or into another tree), which leaves that node's offset
	// as it was: the next subnode is found from it after each call.
	template <typename Fn>
	int for_each_subnode(int parent, Fn fn)
	{
		for (int node = fdt_first_subnode(fit_, parent);;
		     node = fdt_next_subnode(fit_, node)) {
			if (node == -FDT_ERR_NOTFOUND)
				return 0;
			if (node < 0)
				return bw::from_fdt(node);
			if (const int ret = fn(node))
				return ret;
		}
	}

	// The image's data, inline or in the file after the tree. Found afresh
	// for each use: writing the tree moves inline data.
	int image_data(int image, const std::string &image_name, const char *what,
		       fit_data_location &loc)
	{
		const char *problem = nullptr;
		const void *file = file_ ? file_ : fit_;
		const uint64_t size = file_ ? file_size_ : fdt_totalsize(fit_);
		if (fit_image_find_data(fit_, image, file, size, &loc, &problem) == 0)
			return 0;
		complain(msgs_, "Image '%s' has no data to %s: %s\n", image_name.c_str(), what,
			 problem);
		return -EINVAL;
	}

	int sign_image(int image)
	{
		const std::string image_name = fdt_get_name(fit_, image, nullptr);
		// A hash node and a signature with the same hash read the data
		// once. Writes to this image's subnodes never move its own data.
		bw::digest_cache digests;
		remember_known_digests(image, image_name, digests);
		return for_each_subnode(image, [&](int sub) {
			const std::string name = fdt_get_name(fit_, sub, nullptr);
			if (bw::is_hash_node(name.c_str()))
				return fill_hash(image, sub, image_name, digests);
			if (!starts_with(name.c_str(), "signature"))
				return 0;
			fit_data_location loc;
			if (const int ret = image_data(image, image_name, "sign", loc))
				return ret;
			if (loc.size > uint64_t(INT32_MAX)) {
				complain(msgs_, "Image '%s': data too large to sign\n",
					 image_name.c_str());
				return -EFBIG;
			}
			const data_region region = {loc.data, int32_t(loc.size)};
			return sign_node(sub, "/images/" + image_name + "/" + name, &region, 1,
					 &digests);
		});
	}

	// The digests the caller worked out for this image's data, under the
	// data's place now.
	void remember_known_digests(int image, const std::string &image_name,
				    bw::digest_cache &digests)
	{
		fit_data_location loc;
		const char *problem = nullptr;
		const void *file = file_ ? file_ : fit_;
		const uint64_t size = file_ ? file_size_ : fdt_totalsize(fit_);
		for (int i = 0; i < known_count_; i++) {
			const fit_known_digest &k = known_[i];
			if (image_name != k.image || k.digest_len <= 0 ||
			    k.digest_len > int(sizeof(k.digest)))
				continue;
			if (fit_image_find_data(fit_, image, file, size, &loc, &problem) ||
			    loc.size > uint64_t(INT32_MAX))
				return;
			digests.add(k.algo, loc.data, int32_t(loc.size), k.digest, k.digest_len);
		}
	}

	int fill_hash(int image, int node, const std::string &image_name, bw::digest_cache &digests)
	{
		const auto algo = string_prop(fit_, node, "algo");
		fit_data_location loc;
		if (const int ret = image_data(image, image_name, "hash", loc))
			return ret;
		uint8_t digest[EVP_MAX_MD_SIZE];
		const int len =
			algo ? bw::hash_digest(&digests, algo->c_str(), loc.data, loc.size, digest)
			     : -ENOENT;
		if (len == -ENOENT) {
			complain(msgs_, "Unsupported hash algorithm '%s' in image '%s'\n",
				 algo ? algo->c_str() : "", image_name.c_str());
			return -EINVAL;
		}
		if (len < 0) {
			complain(msgs_, "Cannot hash the data of image '%s'\n", image_name.c_str());
			return len;
		}
		return tree_failed(msgs_, fdt_setprop(fit_, node, "value", digest, len),
				   "the hash of image '" + image_name + "'");
	}

	int prepare_config(int conf)
	{
		const std::string conf_name = fdt_get_name(fit_, conf, nullptr);
		return for_each_subnode(conf, [&](int sub) {
			const char *name = fdt_get_name(fit_, sub, nullptr);
			if (!starts_with(name, "signature"))
				return 0;
			return prepare_config_node(conf, sub, conf_name);
		});
	}

	int sign_config(int conf, bw::tree_memo &memo)
	{
		const std::string conf_name = fdt_get_name(fit_, conf, nullptr);
		bool warned = false;
		return for_each_subnode(conf, [&](int sub) {
			const std::string name = fdt_get_name(fit_, sub, nullptr);
			if (!starts_with(name.c_str(), "signature"))
				return 0;
			if (!warned)
				warn_unbound_data(conf, conf_name);
			warned = true;
			return sign_config_node(sub, conf_name, name, memo);
		});
	}

	// A configuration signature covers the image nodes without their data;
	// an image with no cryptographic hash node has nothing that binds its
	// data to it, and verification refuses the configuration.
	void warn_unbound_data(int conf, const std::string &conf_name)
	{
		const int images = fdt_path_offset(fit_, "/images");
		if (images < 0)
			return;
		bw::for_each_named_image(fit_, conf, images,
					 [&](const char *, const char *name, int image) {
						 if (!fit_image_has_crypto_hash(fit_, image))
							 complain(msgs_,
								  "warning: configuration '%s' "
								  "boots image '%s', which has no "
								  "sha1, sha256, sha384 or sha512 "
								  "hash node: the signature "
								  "covers none of its data, and "
								  "verification will refuse "
								  "it\n",
								  conf_name.c_str(), name);
						 return 0;
					 });
	}

	// The hash and cipher subnodes of each image by image name, for the
	// node lists: the images do not change while configurations are signed.
	void index_images()
	{
		image_subnodes_.clear();
		const int images = fdt_path_offset(fit_, "/images");
		int image;
		fdt_for_each_subnode (image, fit_, images) {
			const char *image_name = fdt_get_name(fit_, image, nullptr);
			if (!image_name)
				continue;
			// A look-up by name finds the first image of that name.
			const auto [it, added] = image_subnodes_.try_emplace(image_name);
			if (!added)
				continue;
			int sub;
			fdt_for_each_subnode (sub, fit_, image) {
				const char *sub_name = fdt_get_name(fit_, sub, nullptr);
				if (sub_name &&
				    (bw::is_hash_node(sub_name) || bw::is_cipher_node(sub_name)))
					it->second.emplace_back(sub_name);
			}
		}
	}

	// "/", the configuration, and for each image it names (all its
	// image-naming properties, or those that "sign-images" lists) the
	// image node with its hash and cipher subnodes.
	int hashed_nodes(int conf, int sig, const std::string &conf_name,
			 std::vector<std::string> &paths)
	{
		paths = {"/", "/configurations/" + conf_name};
		std::vector<std::string> props = string_list(fit_, sig, "sign-images");
		const bool explicit_list = !props.empty();
		if (!explicit_list) {
			int prop;
			fdt_for_each_property_offset (prop, fit_, conf) {
				const char *pname = nullptr;
				if (fdt_getprop_by_offset(fit_, prop, &pname, nullptr) && pname)
					props.emplace_back(pname);
			}
		}
		for (const std::string &prop : props) {
			const std::vector<std::string> names =
				string_list(fit_, conf, prop.c_str());
			if (explicit_list && names.empty()) {
				complain(msgs_, "Configuration '%s' has no image property '%s'\n",
					 conf_name.c_str(), prop.c_str());
				return -EINVAL;
			}
			for (const std::string &image_name : names) {
				if (image_name.empty())
					continue;
				const auto image = image_subnodes_.find(image_name);
				if (image == image_subnodes_.end()) {
					if (explicit_list) {
						complain(msgs_,
							 "Configuration '%s' names missing image "
							 "'%s'\n",
							 conf_name.c_str(), image_name.c_str());
						return -EINVAL;
					}
					continue; // not an image-naming property
				}
				add_path(paths, "/images/" + image_name);
				for (const std::string &sub_name : image->second)
					add_path(paths, "/images/" + image_name + "/" + sub_name);
			}
		}
		// "sign-images" may leave out an image the configuration boots;
		// verification refuses such a signature, so say so now.
		if (explicit_list) {
			std::vector<char *> inc;
			for (std::string &p : paths)
				inc.push_back(p.data());
			char missing[256];
			if (bw::config_check_coverage(nullptr, fit_, conf, inc.data(),
						      int(inc.size()), missing,
						      sizeof(missing)) > 0)
				complain(msgs_,
					 "warning: the signature of configuration '%s' %s: "
					 "verification will refuse it\n",
					 conf_name.c_str(), missing);
		}
		if (paths.size() > size_t(max_hashed_nodes)) {
			complain(msgs_, "Configuration '%s' covers more than %d nodes\n",
				 conf_name.c_str(), max_hashed_nodes);
			return -E2BIG;
		}
		for (const std::string &path : paths)
			if (path.size() + 1 > size_t(region_path_len)) {
				complain(msgs_, "Node path too long to sign: %s\n", path.c_str());
				return -ENAMETOOLONG;
			}
		return 0;
	}

	static void add_path(std::vector<std::string> &paths, const std::string &path)
	{
		for (const std::string &p : paths)
			if (p == path)
				return;
		paths.push_back(path);
	}

	// Writes the node list of a configuration signature, and a value of
	// the length the signature will have, so that signing changes no
	// offsets. Every name the node will carry goes into the strings block
	// here, so the stretch that "hashed-strings" covers is final.
	int prepare_config_node(int conf, int sig, const std::string &conf_name)
	{
		std::vector<std::string> paths;
		if (const int ret = hashed_nodes(conf, sig, conf_name, paths))
			return ret;
		std::string joined;
		for (const std::string &p : paths)
			joined.append(p).push_back('\0');
		const fdt32_t placeholder[2] = {0, 0};
		int ret = fdt_setprop(fit_, sig, "hashed-nodes", joined.data(), int(joined.size()));
		if (!ret)
			ret = fdt_setprop(fit_, sig, "hashed-strings", placeholder,
					  sizeof(placeholder));
		if (!ret && !fdt_getprop(fit_, sig, "value", nullptr)) {
			const auto algo = string_prop(fit_, sig, "algo");
			const size_t len = signature_len(algo ? image_get_crypto_algo(algo->c_str())
							      : nullptr);
			void *value = nullptr;
			ret = fdt_setprop_placeholder(fit_, sig, "value", int(len), &value);
			if (!ret)
				std::memset(value, 0, len);
		}
		if (!ret) {
			const fdt32_t strings[2] = {0, cpu_to_fdt32(fdt_size_dt_strings(fit_))};
			ret = fdt_setprop_inplace(fit_, sig, "hashed-strings", strings,
						  sizeof(strings));
		}
		return ret ? tree_failed(msgs_, ret,
					 "the signature of configuration '" + conf_name + "'")
			   : 0;
	}

	int sign_config_node(int sig, const std::string &conf_name, const std::string &sig_name,
			     bw::tree_memo &memo)
	{
		int list_len = 0;
		const char *list = static_cast<const char *>(
			fdt_getprop(fit_, sig, "hashed-nodes", &list_len));
		int paths = 0;
		for (int i = 0; list && i < list_len; i++)
			paths += list[i] == '\0';
		// Verification offers 7 regions a node and 19 more (the strings
		// stretch is one beyond).
		const int capacity = 7 * paths + 19 + 1;
		std::vector<tree_region> tree_regions(static_cast<size_t>(capacity));
		const int n =
			bw::config_sig_regions(&memo, fit_, sig, tree_regions.data(), capacity);
		if (n <= 1 || n >= capacity) {
			complain(msgs_, "Cannot find the regions of configuration '%s': %s\n",
				 conf_name.c_str(),
				 n < 0 && n != -FIT_ERR_INVALID
					 ? fit_strerror(n)
					 : "its node list is malformed or too long");
			return n < 0 ? n : -FIT_ERR_INVALID;
		}
		std::vector<data_region> regions(static_cast<size_t>(n));
		const char *base = static_cast<const char *>(fit_);
		for (int i = 0; i < n; i++)
			regions[size_t(i)] = {base + tree_regions[size_t(i)].offset,
					      int32_t(tree_regions[size_t(i)].size)};
		const uint32_t before = fdt_size_dt_struct(fit_);
		const int ret = sign_node(sig, "/configurations/" + conf_name + "/" + sig_name,
					  regions.data(), n);
		// A value of another length than its place moved what follows.
		if (fdt_size_dt_struct(fit_) != before)
			memo.forget();
		return ret;
	}

	int sign_node(int node, const std::string &path, const data_region *regions, int count,
		      bw::digest_cache *digests = nullptr)
	{
		const auto algo = string_prop(fit_, node, "algo");
		if (!algo) {
			complain(msgs_, "Signature node '%s' has no algo\n", path.c_str());
			return -EINVAL;
		}
		const std::string padding = string_prop(fit_, node, "padding").value_or("pkcs-1.5");
		const std::optional<std::string> key_name =
			string_prop(fit_, node, "key-name-hint");

		sign_context info{};
		info.key_dir = key_dir_;
		info.key_file = key_file_;
		info.keys = keys_;
		info.messages = msgs_;
		info.key_name = key_name ? key_name->c_str() : nullptr;
		info.blob = fit_;
		info.node = node;
		info.algo_name = algo->c_str();
		info.hash_algo = image_get_checksum_algo(algo->c_str());
		info.sig_algo = image_get_crypto_algo(algo->c_str());
		info.pad_algo = image_get_padding_algo(padding.c_str());
		info.key_blob = keydest_;
		info.key_node = -1;
		info.require_keys = require_keys_;
		info.digests = digests;
		if (!info.hash_algo || !info.sig_algo || !info.pad_algo) {
			complain(msgs_,
				 "Unsupported signature algorithm '%s' (padding '%s') in '%s'\n",
				 algo->c_str(), padding.c_str(), path.c_str());
			return -EINVAL;
		}
		// An outside signer finds its own key; its public key is looked
		// for when its signature comes back.
		if (!external_ && !info.key_file && !info.key_name) {
			complain(msgs_,
				 "Signature node '%s' has no key-name-hint and no key file was "
				 "given\n",
				 path.c_str());
			return -EINVAL;
		}
		// The hint names a file under the key directory and a node of the
		// control tree: a slash would reach outside both.
		if (info.key_name && (!*info.key_name || std::strchr(info.key_name, '/'))) {
			complain(msgs_,
				 "Signature node '%s': key-name-hint '%s' must be a plain name "
				 "without '/'\n",
				 path.c_str(), info.key_name);
			return -EINVAL;
		}

		// A key node named so would make the control tree one that no
		// reader takes; the hint comes from the FIT, which may be anyone's.
		if (keydest_) {
			const std::string key_node = exported_key_name(info);
			if (const char *fault = bw::node_name_fault(key_node)) {
				complain(
					msgs_,
					"Signature node '%s': key-name-hint '%s' cannot name a key "
					"node of the control tree: '%s' %s\n",
					path.c_str(),
					bw::printable(info.key_name ? info.key_name : "").c_str(),
					bw::printable(key_node).c_str(), fault);
				return -EINVAL;
			}
		}
		if (const int ret = check_curve(info, path, !external_))
			return ret;

		malloced value;
		uint32_t value_len = 0;
		if (external_) {
			const int ret = sign_outside(info, path, padding, regions, count, value.p,
						     value_len);
			if (ret == FIT_SIGN_PLACEHOLDER)
				return 0;
			if (ret)
				return ret;
		} else if (const int ret = info.sig_algo->sign(&info, regions, count, &value.p,
							       &value_len)) {
			// The key operations have said why.
			complain(msgs_, "Cannot sign '%s' with %s\n", path.c_str(), algo->c_str());
			return ret < 0 ? bw::from_row(ret) : -FIT_ERR_IO;
		}
		if (const int ret = fdt_setprop(fit_, node, "value", value.p, int(value_len)))
			return tree_failed(msgs_, ret, "the signature of '" + path + "'");
		if (summary_) {
			summary_->signature_written = 1;
			copy_text(summary_->signature_node, sizeof(summary_->signature_node), path);
		}
		if (signed_)
			signed_(arg_, path.c_str(), algo->c_str(), info.key_name,
				exported_key_name(info).c_str());
		return keydest_ ? add_key(info) : 0;
	}

	// The signature of the external signer, once it verifies with every
	// public key there is for it; FIT_SIGN_PLACEHOLDER after writing a
	// value of zeros in its place.
	int sign_outside(sign_context &info, const std::string &path, const std::string &padding,
			 const data_region *regions, int count, uint8_t *&value,
			 uint32_t &value_len)
	{
		const uint32_t want = signature_len(info.sig_algo);
		const bool rsa = info.sig_algo->add_verify_data == bw::rsa_add_verify_data;
		const int ret = external_(external_arg_, path.c_str(), info.algo_name,
					  rsa ? padding.c_str() : "none", info.key_name, regions,
					  count, &value, &value_len);
		if (ret == FIT_SIGN_PLACEHOLDER) {
			std::free(value);
			value = nullptr;
			void *place = nullptr;
			const int set = fdt_setprop_placeholder(fit_, info.node, "value", int(want),
								&place);
			if (set)
				return tree_failed(msgs_, set, "the signature of '" + path + "'");
			std::memset(place, 0, want);
			return FIT_SIGN_PLACEHOLDER;
		}
		if (ret)
			return ret < 0 ? ret : -FIT_ERR_IO;
		if (!value || value_len != want) {
			complain(msgs_,
				 "The signature of '%s' has %u bytes where %s takes %u: refused\n",
				 path.c_str(), value ? value_len : 0, info.algo_name, want);
			return -FIT_ERR_INVALID;
		}
		return check_outside(info, path, regions, count, value, value_len);
	}

	// Checks an external signature with the public key named for the run
	// and with the key node of its name in the control tree: the signature
	// is written only when a loader holding either would take it.
	int check_outside(const sign_context &info, const std::string &path,
			  const data_region *regions, int count, const uint8_t *sig,
			  uint32_t sig_len)
	{
		int checked = 0;
		if (info.key_file) {
			// The public key as a control tree carries it, which is
			// what the rows verify against.
			std::vector<uint8_t> tree(16 * 1024);
			sign_context export_info = info;
			int key = fdt_create_empty_tree(tree.data(), int(tree.size()));
			if (!key)
				key = fdt_add_subnode(tree.data(), 0, "signature");
			if (key >= 0)
				key = info.sig_algo->add_verify_data(&export_info, tree.data());
			if (key < 0) {
				complain(msgs_, "Cannot use '%s' to check the signature of '%s'\n",
					 info.key_file, path.c_str());
				return -FIT_ERR_NO_KEY;
			}
			if (const int ret =
				    verify_outside(info, path, tree.data(), key, info.key_file,
						   regions, count, sig, sig_len))
				return ret;
			checked++;
		}
		const std::string name = exported_key_name(info);
		const int parent = keydest_ ? fdt_subnode_offset(keydest_, 0, "signature") : -1;
		const int key =
			parent >= 0 ? fdt_subnode_offset(keydest_, parent, name.c_str()) : -1;
		if (key >= 0) {
			const std::string where = "/signature/" + name;
			if (const int ret = verify_outside(info, path, keydest_, key, where.c_str(),
							   regions, count, sig, sig_len))
				return ret;
			checked++;
		}
		if (!checked) {
			complain(msgs_,
				 "No public key to check the signature of '%s' with: no public key "
				 "file, and no key node '/signature/%s' in the control tree\n",
				 path.c_str(), name.c_str());
			return -FIT_ERR_NO_KEY;
		}
		return 0;
	}

	int verify_outside(const sign_context &info, const std::string &path, const void *keys,
			   int key, const char *key_text, const data_region *regions, int count,
			   const uint8_t *sig, uint32_t sig_len)
	{
		sign_context check = info;
		check.key_file = nullptr;
		check.key_dir = nullptr;
		check.key_blob = keys;
		check.key_node = key;
		const int ret = info.sig_algo->verify(&check, regions, count, sig, sig_len);
		if (ret == 0)
			return 0;
		if (ret < 0)
			return bw::from_row(ret);
		complain(msgs_,
			 "The signature of '%s' does not verify with the public key '%s': "
			 "refused\n",
			 path.c_str(), key_text);
		return -FIT_ERR_MISMATCH;
	}

	// An ECDSA key on a curve that no loader verifies with signs nothing,
	// whatever its size. The key is opened here as the module would open
	// it, which then finds it open.
	static int check_curve(const sign_context &info, const std::string &path, bool private_key)
	{
		if (info.sig_algo->add_verify_data == bw::rsa_add_verify_data)
			return 0;
		// An external signer's public key, when one is named; a key node
		// of the control tree is checked when it is read.
		if (!private_key && !info.key_file)
			return 0;
		const bw::evp_pkey_ptr key =
			private_key ? bw::load_private_key(&info) : bw::load_public_key(&info);
		if (!key) {
			complain(info.messages, "Cannot sign '%s' with %s\n", path.c_str(),
				 info.algo_name);
			return -ENOENT;
		}
		if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
			return 0; // the module says so
		if (const std::string why = bw::key_refusal(key.get()); !why.empty()) {
			std::string spec;
			bw::key_session local;
			bw::key_source(bw::session_of(&info, local), &info, spec);
			complain(info.messages, "Cannot sign '%s': '%s' %s\n", path.c_str(),
				 spec.c_str(), why.c_str());
			return -EINVAL;
		}
		return 0;
	}

	int add_key(sign_context &info)
	{
		int parent = fdt_subnode_offset(keydest_, 0, "signature");
		if (parent == -FDT_ERR_NOTFOUND)
			parent = fdt_add_subnode(keydest_, 0, "signature");
		if (parent < 0)
			return tree_failed(msgs_, parent, "the control tree's /signature node");
		// A key node of that name already there is kept as it is.
		int key = fdt_subnode_offset(keydest_, parent, exported_key_name(info).c_str());
		if (key == -FDT_ERR_NOTFOUND)
			key = info.sig_algo->add_verify_data(&info, keydest_);
		if (key < 0) {
			if (key != -FDT_ERR_NOSPACE)
				complain(msgs_,
					 "Cannot write the public key for '%s' into the control "
					 "tree\n",
					 info.key_name ? info.key_name : info.key_file);
			return bw::from_row(key);
		}
		// Not every export marks the key; the signer does, when asked.
		if (require_keys_ && !fdt_getprop(keydest_, key, "required", nullptr)) {
			const int ret =
				fdt_setprop_string(keydest_, key, "required", require_keys_);
			if (ret)
				return tree_failed(msgs_, ret, "the control tree's key node");
		}
		if (summary_)
			copy_text(summary_->public_key_node, sizeof(summary_->public_key_node),
				  node_path(keydest_, key));
		return 0;
	}

	// The name of the node that the row's export writes under /signature.
	static std::string exported_key_name(const sign_context &info)
	{
		if (info.sig_algo->add_verify_data == bw::rsa_add_verify_data)
			return std::string("key-") + (info.key_name ? info.key_name : "");
		return info.key_name ? info.key_name : "default-key";
	}

	const char *key_dir_;
	const char *key_file_;
	// The keys of this run: the caller's session, else one of its own, so
	// that each key is opened once however many nodes it signs.
	bw::key_session own_keys_;
	bw::key_session *keys_;
	void *keydest_;
	void *fit_;
	const char *require_keys_;
	signing_summary *summary_;
	const void *file_;
	uint64_t file_size_;
	fit_signed_fn signed_;
	void *arg_;
	const fit_known_digest *known_;
	int known_count_;
	const fit_messages *msgs_;
	fit_external_sign_fn external_;
	void *external_arg_;
	std::unordered_map<std::string, std::vector<std::string>> image_subnodes_;
};

} // namespace

int bw::add_verification_data(key_session *keys, const fit_messages *msgs, const char *key_dir,
			      const char *key_file, void *keydest, void *fit,
			      const char *require_keys, struct signing_summary *summary)
{
	fit_sign_request req{};
	req.key_dir = key_dir;
	req.key_file = key_file;
	req.keydest = keydest;
	req.fit = fit;
	req.require_keys = require_keys;
	req.summary = summary;
	req.keys = keys;
	req.messages = msgs;
	return fit_signer(req).run();
}

int bw::sign_fit(const fit_sign_request *req)
{
	return fit_signer(*req).run();
}
