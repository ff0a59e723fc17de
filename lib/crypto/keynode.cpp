// SPDX-License-Identifier: BSD-2-Clause
// Key nodes of a control tree as public keys: publishing a key the way the
// signer does (through the export of the algorithm's row), and reading a
// node back into a key once its numbers have been checked against each
// other, so that a damaged node is never taken for a key.
#include "crypto/crypto.h"

#include <libfdt.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bw::complain;
using param_bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, bw::deleter<OSSL_PARAM_BLD_free>>;
using params_ptr = std::unique_ptr<OSSL_PARAM, bw::deleter<OSSL_PARAM_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, bw::deleter<EVP_PKEY_CTX_free>>;
using ec_group_ptr = std::unique_ptr<EC_GROUP, bw::deleter<EC_GROUP_free>>;
using ec_point_ptr = std::unique_ptr<EC_POINT, bw::deleter<EC_POINT_free>>;

const uint8_t *prop_of(const void *blob, int node, const char *name, int want_len)
{
	int len = 0;
	const void *p = fdt_getprop(blob, node, name, &len);
	return p && len == want_len ? static_cast<const uint8_t *>(p) : nullptr;
}

EVP_PKEY *key_from_params(const char *type, OSSL_PARAM_BLD *bld)
{
	params_ptr params(OSSL_PARAM_BLD_to_param(bld));
	pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
	EVP_PKEY *key = nullptr;
	if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
	    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
		return nullptr;
	return key;
}

uint32_t be32(const uint8_t *p)
{
	return fdt32_to_cpu(*reinterpret_cast<const fdt32_t *>(p));
}

// The numbers of an RSA key node, once they agree with each other.
struct rsa_numbers {
	bw::bignum_ptr n, e;
};

// The numbers rsa_add_verify_data derives from the modulus must be the ones
// that verification uses: the Montgomery code takes rsa,n0-inverse and
// rsa,r-squared as they stand, and what it makes of other values is no
// key's. Only the values that the modulus gives are taken.
std::string rsa_node_problem(const void *blob, int node, rsa_numbers *out)
{
	const uint8_t *bits_p = prop_of(blob, node, "rsa,num-bits", 4);
	if (!bits_p)
		return "no 32-bit rsa,num-bits";
	const uint32_t bits = be32(bits_p);
	if (bits < 512 || bits > 16384 || bits % 32)
		return "rsa,num-bits is not a usable key size";
	const int bytes = int(bits / 8);
	const uint8_t *modulus = prop_of(blob, node, "rsa,modulus", bytes);
	const uint8_t *rr_p = prop_of(blob, node, "rsa,r-squared", bytes);
	const uint8_t *n0_p = prop_of(blob, node, "rsa,n0-inverse", 4);
	int exp_len = 0;
	const void *exp_p = fdt_getprop(blob, node, "rsa,exponent", &exp_len);
	if (!modulus || !rr_p || !n0_p || (exp_p && exp_len != 8))
		return "a property is missing or of the wrong size for rsa,num-bits";
	bw::bignum_ptr n(BN_bin2bn(modulus, bytes, nullptr));
	bw::bignum_ptr e(exp_p ? BN_bin2bn(static_cast<const uint8_t *>(exp_p), 8, nullptr)
			       : BN_new());
	bw::bignum_ptr two32(BN_new()), n_low(BN_new()), inv(BN_new()), rr(BN_new());
	bw::bn_ctx_ptr bn_ctx(BN_CTX_new());
	if (!n || !e || !two32 || !n_low || !inv || !rr || !bn_ctx ||
	    (!exp_p && !BN_set_word(e.get(), 65537)))
		return "out of memory";
	if (BN_num_bits(n.get()) != int(bits) || !BN_is_odd(n.get()))
		return "rsa,modulus is not an odd number of rsa,num-bits bits";
	if (BN_cmp(e.get(), n.get()) >= 0)
		return "rsa,exponent is not below rsa,modulus";
	// What the exponentiation takes: an odd exponent from 3 up.
	if (BN_num_bits(e.get()) < 2 || !BN_is_odd(e.get())) {
		char *text = BN_bn2dec(e.get());
		std::string why = std::string("rsa,exponent ") + (text ? text : "?") +
				  " is not a usable public exponent (odd, at least 3)";
		OPENSSL_free(text);
		return why;
	}
	// n0-inverse = -n^-1 mod 2^32 and R^2 mod n with R = 2^(32 words) = 2^bits.
	if (!BN_set_bit(two32.get(), 32) ||
	    !BN_nnmod(n_low.get(), n.get(), two32.get(), bn_ctx.get()) ||
	    !BN_mod_inverse(inv.get(), n_low.get(), two32.get(), bn_ctx.get()) ||
	    !BN_sub(inv.get(), two32.get(), inv.get()) || !BN_set_bit(rr.get(), 2 * int(bits)) ||
	    !BN_nnmod(rr.get(), rr.get(), n.get(), bn_ctx.get()))
		return "cannot work out the Montgomery numbers";
	if (BN_get_word(inv.get()) != be32(n0_p))
		return "rsa,n0-inverse does not match rsa,modulus";
	std::vector<uint8_t> rr_bytes(size_t(bytes), 0);
	if (BN_bn2binpad(rr.get(), rr_bytes.data(), bytes) != bytes ||
	    std::memcmp(rr_bytes.data(), rr_p, size_t(bytes)) != 0)
		return "rsa,r-squared does not match rsa,modulus";
	if (out) {
		out->n = std::move(n);
		out->e = std::move(e);
	}
	return {};
}

EVP_PKEY *rsa_node_key(rsa_numbers &numbers, const char **why)
{
	param_bld_ptr bld(OSSL_PARAM_BLD_new());
	if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n.get()) ||
	    !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers.e.get())) {
		*why = "out of memory";
		return nullptr;
	}
	EVP_PKEY *key = key_from_params("RSA", bld.get());
	if (!key)
		*why = "OpenSSL refuses the modulus and exponent";
	return key;
}

// The public point of an ECDSA key node, encoded as SEC1 uncompressed.
struct ecdsa_numbers {
	const char *curve = nullptr;
	std::vector<uint8_t> point;
};

std::string ecdsa_node_problem(const void *blob, int node, ecdsa_numbers *out)
{
	const char *curve = bw::fdt_string_prop(blob, node, "ecdsa,curve");
	if (!curve)
		return "no ecdsa,curve";
	// A loader compares the name as it stands: "P-256" or another curve
	// of OpenSSL's is not one it verifies with.
	if (!bw::loader_curve(curve))
		return "ecdsa,curve '" + bw::printable(curve) +
		       "' is not a curve a loader supports (" + bw::loader_curves + ")";
	const int nid = OBJ_sn2nid(curve);
	ec_group_ptr group(nid != NID_undef ? EC_GROUP_new_by_curve_name(nid) : nullptr);
	if (!group) {
		ERR_clear_error();
		return "ecdsa,curve names no curve OpenSSL knows";
	}
	// Each coordinate in as many bytes as the order (what fdt_add_bignum wrote).
	const int len = (EC_GROUP_order_bits(group.get()) + 7) / 8;
	const uint8_t *x = prop_of(blob, node, "ecdsa,x-point", len);
	const uint8_t *y = prop_of(blob, node, "ecdsa,y-point", len);
	if (!x || !y)
		return "ecdsa,x-point or ecdsa,y-point is missing or of the wrong size";
	bw::bignum_ptr bx(BN_bin2bn(x, len, nullptr)), by(BN_bin2bn(y, len, nullptr));
	ec_point_ptr point(EC_POINT_new(group.get()));
	if (!bx || !by || !point ||
	    !EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(),
					     nullptr) ||
	    EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
		ERR_clear_error();
		return "the point is not on the curve";
	}
	std::vector<uint8_t> encoded(1 + 2 * size_t(len));
	if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
			       encoded.data(), encoded.size(), nullptr) != encoded.size())
		return "cannot encode the point";
	if (out) {
		out->curve = curve;
		out->point = std::move(encoded);
	}
	return {};
}

EVP_PKEY *ecdsa_node_key(const ecdsa_numbers &numbers, const char **why)
{
	param_bld_ptr bld(OSSL_PARAM_BLD_new());
	if (!bld ||
	    !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, numbers.curve,
					     0) ||
	    !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
					      numbers.point.data(), numbers.point.size())) {
		*why = "out of memory";
		return nullptr;
	}
	EVP_PKEY *key = key_from_params("EC", bld.get());
	if (!key)
		*why = "OpenSSL refuses the curve point";
	return key;
}

// The DER SubjectPublicKeyInfo of a key; the same for a key held in a token
// and one read from a file, which EVP_PKEY_eq cannot always compare.
std::vector<uint8_t> spki_der(EVP_PKEY *key)
{
	unsigned char *der = nullptr;
	const int len = key ? i2d_PUBKEY(key, &der) : -1;
	std::vector<uint8_t> out;
	if (len > 0)
		out.assign(der, der + len);
	OPENSSL_free(der);
	return out;
}

// The row whose export writes `key`'s node, checked against the key.
bool key_fits_row(EVP_PKEY *key, const sig_method *row, const char *spec, const fit_messages *msgs)
{
	const bool rsa_row = row->add_verify_data == bw::rsa_add_verify_data;
	const int id = EVP_PKEY_get_base_id(key);
	if (rsa_row != (id == EVP_PKEY_RSA) || (!rsa_row && id != EVP_PKEY_EC)) {
		complain(msgs, "'%s' is not %s key\n", spec, rsa_row ? "an RSA" : "an ECDSA");
		return false;
	}
	// The size of a signature (RSA) or of r and s (ECDSA) that the row fixes.
	// From the bits: a key held by a provider (a TPM) may give no size.
	const int have = (EVP_PKEY_get_bits(key) + 7) / 8;
	if (have != row->key_len) {
		complain(msgs, "'%s' is a %d-bit key; %s takes %d bits\n", spec,
			 EVP_PKEY_get_bits(key), row->name, row->key_len * 8);
		return false;
	}
	return true;
}

// A full "<hash>,<crypto>" name whose crypto row fits `key`, for a key
// published without a signature algorithm of its own.
std::string algo_for_key(EVP_PKEY *key)
{
	const int bits = EVP_PKEY_get_bits(key);
	if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
		return "sha256,rsa" + std::to_string(bits);
	return "sha256,ecdsa" + std::to_string(bits);
}

} // namespace

namespace bw {

const char loader_curves[] = "prime256v1 (P-256) or secp384r1 (P-384)";

bool loader_curve(const char *curve)
{
	return curve &&
	       (std::strcmp(curve, "prime256v1") == 0 || std::strcmp(curve, "secp384r1") == 0);
}

std::string key_node_problem(const void *blob, int node)
{
	if (fdt_getprop(blob, node, "rsa,modulus", nullptr))
		return rsa_node_problem(blob, node, nullptr);
	if (fdt_getprop(blob, node, "ecdsa,curve", nullptr))
		return ecdsa_node_problem(blob, node, nullptr);
	return "neither an RSA nor an ECDSA key node";
}

std::string key_refusal(EVP_PKEY *key)
{
	if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
		char curve[80] = "";
		if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve,
						   sizeof(curve), nullptr) != 1) {
			ERR_clear_error();
			return "is an ECDSA key on a curve without a name; a loader supports " +
			       std::string(loader_curves);
		}
		if (!loader_curve(curve))
			return "is an ECDSA key on curve " + printable(curve) +
			       "; a loader supports " + loader_curves;
		return {};
	}
	if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
		BIGNUM *raw = nullptr;
		if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
			ERR_clear_error();
			return "is an RSA key without a public exponent";
		}
		const bignum_ptr e(raw);
		if (BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 64 || !BN_is_odd(e.get())) {
			char *text = BN_bn2dec(e.get());
			std::string why = std::string("has public exponent ") +
					  (text ? text : "?") +
					  "; a loader takes an odd one of at least 3 and at most "
					  "64 bits";
			OPENSSL_free(text);
			return why;
		}
	}
	return {};
}

} // namespace bw

EVP_PKEY *bw::key_node_public_key(const void *blob, int node, std::string &why)
{
	const char *fixed = nullptr;
	EVP_PKEY *key = nullptr;
	if (fdt_getprop(blob, node, "rsa,modulus", nullptr)) {
		rsa_numbers numbers;
		why = rsa_node_problem(blob, node, &numbers);
		if (why.empty())
			key = rsa_node_key(numbers, &fixed);
	} else if (fdt_getprop(blob, node, "ecdsa,curve", nullptr)) {
		ecdsa_numbers numbers;
		why = ecdsa_node_problem(blob, node, &numbers);
		if (why.empty())
			key = ecdsa_node_key(numbers, &fixed);
	} else {
		why = "neither an RSA nor an ECDSA key node";
	}
	if (fixed)
		why = fixed;
	return key;
}

extern "C" EVP_PKEY *image_key_node_public_key(const void *blob, int node, char *why,
					       uint32_t why_len)
{
	std::string reason;
	EVP_PKEY *key = bw::key_node_public_key(blob, node, reason);
	if (why && why_len > 0)
		std::snprintf(why, why_len, "%s", key ? "" : reason.c_str());
	return key;
}

int bw::add_public_key(key_session *keys, const fit_messages *msgs, void *keydest,
		       const char *key_spec, const char *name, const char *algo,
		       const char *require, int replace)
{
	if (!keydest || !key_spec || !name || !*name)
		return -EINVAL;
	sign_context info{};
	info.key_file = key_spec;
	info.key_name = name;
	info.key_blob = keydest;
	info.key_node = -1;
	info.require_keys = require;
	info.keys = keys;
	info.messages = msgs;
	bw::evp_pkey_ptr key = bw::load_public_key(&info);
	if (!key)
		return -ENOKEY;
	// Before any algorithm is matched to it: a key no loader can verify
	// with is refused for what it is, not for its size.
	if (const std::string why = bw::key_refusal(key.get()); !why.empty()) {
		complain(msgs, "'%s' %s\n", key_spec, why.c_str());
		return -EINVAL;
	}
	const std::string chosen = algo ? std::string(algo) : algo_for_key(key.get());
	info.algo_name = algo ? algo : nullptr;
	info.hash_algo = image_get_checksum_algo(chosen.c_str());
	info.sig_algo = image_get_crypto_algo(chosen.c_str());
	if (!info.hash_algo || !info.sig_algo) {
		complain(msgs, "Unsupported signature algorithm '%s'\n", chosen.c_str());
		return -EINVAL;
	}
	if (!key_fits_row(key.get(), info.sig_algo, key_spec, msgs))
		return -EINVAL;

	int parent = fdt_subnode_offset(keydest, 0, "signature");
	if (parent == -FDT_ERR_NOTFOUND)
		parent = fdt_add_subnode(keydest, 0, "signature");
	if (parent < 0)
		return bw::from_fdt(parent);
	const bool rsa_row = info.sig_algo->add_verify_data == bw::rsa_add_verify_data;
	const std::string node_name = rsa_row ? std::string("key-") + name : std::string(name);
	int node = fdt_subnode_offset(keydest, parent, node_name.c_str());
	if (node >= 0) {
		bw::evp_pkey_ptr have(image_key_node_public_key(keydest, node, nullptr, 0));
		const bool same = have && spki_der(have.get()) == spki_der(key.get());
		if (!same && !replace) {
			complain(msgs,
				 "The control tree holds a different key as '%s' (--replace "
				 "replaces it)\n",
				 node_name.c_str());
			return -EEXIST;
		}
		// As the signer does, the same key's node is kept as it is, but for
		// what it is required for; a replaced one is written afresh.
		if (same && !replace) {
			const int ret =
				require ? fdt_setprop_string(keydest, node, "required", require)
					: 0;
			return ret ? bw::from_fdt(ret) : node;
		}
		if (const int ret = fdt_del_node(keydest, node))
			return bw::from_fdt(ret);
	} else if (node != -FDT_ERR_NOTFOUND) {
		return bw::from_fdt(node);
	}
	node = info.sig_algo->add_verify_data(&info, keydest);
	if (node < 0)
		return bw::from_row(node);
	// What was written is read back as verification reads it: a node it
	// would refuse is never published.
	if (const std::string why = bw::key_node_problem(keydest, node); !why.empty()) {
		complain(msgs, "'%s' gives a key node that verification refuses: %s\n", key_spec,
			 why.c_str());
		return -EINVAL;
	}
	// As the signer does: not every export marks the key itself.
	if (require && !fdt_getprop(keydest, node, "required", nullptr)) {
		const int ret = fdt_setprop_string(keydest, node, "required", require);
		if (ret)
			return bw::from_fdt(ret);
	}
	return node;
}

int bw::public_key_tree(key_session *keys, const fit_messages *msgs, void *blob, int size,
			const char *key_spec, const char *name, const char *require)
{
	int ret = fdt_create_empty_tree(blob, size);
	if (ret) {
		complain(msgs, "Cannot make a control tree: %s\n", fdt_strerror(ret));
		return bw::from_fdt(ret);
	}
	ret = add_public_key(keys, msgs, blob, key_spec, name, nullptr, require, 0);
	if (ret == -FIT_ERR_NO_ROOM)
		complain(msgs, "Cannot make a control tree: %s\n", fit_strerror(ret));
	return ret < 0 ? ret : 0;
}
