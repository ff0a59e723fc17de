// SPDX-License-Identifier: BSD-2-Clause
// The verify operation of the ECDSA rows. curvesign's ecdsa_verify checks
// against a private key file; a verifier of a FIT has none, only the public
// key that ecdsa_add_verify_data wrote into the control tree. So: with a key
// file or key directory in the request, ecdsa_verify as it is; otherwise the
// public key of the control tree, with the same digest, raw r||s format and
// results.
// Same EC_KEY interface as curvesign, deprecated in OpenSSL 3 but supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/crypto.h"
#include "crypto/ecdsa.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include <libfdt.h>

#include <cerrno>
#include <cstdio>

namespace {

using ec_key_ptr = std::unique_ptr<EC_KEY, bw::deleter<EC_KEY_free>>;
using ec_point_ptr = std::unique_ptr<EC_POINT, bw::deleter<EC_POINT_free>>;
using ecdsa_sig_ptr = std::unique_ptr<ECDSA_SIG, bw::deleter<ECDSA_SIG_free>>;

// The public key of a key node, when it is one of `key_len` bytes per
// coordinate on a curve a loader verifies with, and its point is on it.
ec_key_ptr read_key_node(const void *blob, int node, int key_len)
{
	const char *curve = bw::fdt_string_prop(blob, node, "ecdsa,curve");
	if (!curve || !bw::key_node_problem(blob, node).empty())
		return nullptr;
	const int nid = OBJ_sn2nid(curve);
	if (nid == NID_undef)
		return nullptr;
	ec_key_ptr key(EC_KEY_new_by_curve_name(nid));
	if (!key)
		return nullptr;
	const EC_GROUP *group = EC_KEY_get0_group(key.get());
	const int order_bits = EC_GROUP_order_bits(group);
	if (order_bits / 8 != key_len)
		return nullptr;
	// fdt_add_bignum wrote each coordinate into order_bits / 8 bytes.
	int x_len = 0, y_len = 0;
	const void *x = fdt_getprop(blob, node, "ecdsa,x-point", &x_len);
	const void *y = fdt_getprop(blob, node, "ecdsa,y-point", &y_len);
	if (!x || !y || x_len != order_bits / 8 || y_len != order_bits / 8)
		return nullptr;
	bw::bignum_ptr bx(BN_bin2bn(static_cast<const uint8_t *>(x), x_len, nullptr));
	bw::bignum_ptr by(BN_bin2bn(static_cast<const uint8_t *>(y), y_len, nullptr));
	ec_point_ptr point(EC_POINT_new(group));
	if (!bx || !by || !point ||
	    !EC_POINT_set_affine_coordinates(group, point.get(), bx.get(), by.get(), nullptr) ||
	    !EC_KEY_set_public_key(key.get(), point.get()))
		return nullptr;
	return key;
}

bool verify_with_node(const sign_context *info, int node, const uint8_t *digest,
		      const ECDSA_SIG *sig)
{
	const ec_key_ptr key = read_key_node(info->key_blob, node, info->sig_algo->key_len);
	return key && ECDSA_do_verify(digest, info->hash_algo->digest_len, sig, key.get()) == 1;
}

} // namespace

extern "C" int ecdsa_tree_verify(sign_context *info, const data_region region[], int region_count,
				 const uint8_t *sig, uint32_t sig_len)
{
	if (info->key_file || info->key_dir)
		return bw::ecdsa_verify_with_file(info, region, region_count, sig, sig_len);
	if (!info->key_blob)
		return -EINVAL;
	const int key_len = info->sig_algo->key_len;
	if (sig_len != 2 * uint32_t(key_len)) {
		bw::complain(info->messages, "Signature has wrong length\n");
		return -EINVAL;
	}
	uint8_t digest[EVP_MAX_MD_SIZE];
	bw::request_digest(info, region, region_count, digest);

	ecdsa_sig_ptr ecsig(ECDSA_SIG_new());
	BIGNUM *r = BN_bin2bn(sig, key_len, nullptr);
	BIGNUM *s = BN_bin2bn(sig + key_len, key_len, nullptr);
	if (!ecsig || !r || !s || !ECDSA_SIG_set0(ecsig.get(), r, s)) {
		BN_free(r);
		BN_free(s);
		return -ENOMEM;
	}

	const void *keys = info->key_blob;
	if (info->key_node >= 0)
		return verify_with_node(info, info->key_node, digest, ecsig.get()) ? 0 : 1;
	const int parent = fdt_subnode_offset(keys, 0, "signature");
	if (parent < 0)
		return -ENOENT;
	// The key the signer named, when the control tree has it; else any key.
	if (info->key_name) {
		const int node = fdt_subnode_offset(keys, parent, info->key_name);
		if (node >= 0)
			return verify_with_node(info, node, digest, ecsig.get()) ? 0 : 1;
	}
	int node;
	fdt_for_each_subnode (node, keys, parent) {
		if (verify_with_node(info, node, digest, ecsig.get()))
			return 0;
	}
	return 1;
}
