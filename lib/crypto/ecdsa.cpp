// SPDX-License-Identifier: BSD-2-Clause
// ECDSA signing, verification and public-key export over OpenSSL's EC_KEY
// interface, with keys from files or tokens. Each operation holds one
// ecdsa_context and releases all of it on every path.
// The EC_KEY and ECDSA_SIG interfaces are deprecated in OpenSSL 3 but are
// the ones this code is built on; they remain fully supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/ecdsa.h"
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <libfdt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t key_path_size = 1024;

struct ecdsa_context {
	EVP_PKEY *evp_key = nullptr;
	EC_KEY *ec_key = nullptr;
	uint8_t *digest = nullptr;
	uint8_t *sig = nullptr;

	ecdsa_context() = default;
	ecdsa_context(const ecdsa_context &) = delete;
	ecdsa_context &operator=(const ecdsa_context &) = delete;
	~ecdsa_context()
	{
		EC_KEY_free(ec_key);
		EVP_PKEY_free(evp_key);
		std::free(digest);
		std::free(sig);
	}
};

using ecdsa_sig_ptr = std::unique_ptr<ECDSA_SIG, bw::deleter<ECDSA_SIG_free>>;
using file_ptr = std::unique_ptr<FILE, bw::deleter<std::fclose>>;

// Reads the request's key through the image library's loader, which also
// reaches encrypted files (--pass) and PKCS#11 tokens: `key_file` as it is
// (a path or a "pkcs11:" URI), else "<key_dir>/<key_name>.pem", or the URI
// in "<key_dir>/<key_name>.uri" when only that is there. Signing and
// verification read the private key; export is content with a public one.
int prepare_ctx(ecdsa_context *ctx, const sign_context *info, bool need_private)
{
	bw::key_session local;
	bw::key_session &keys = bw::session_of(info, local);
	char path[key_path_size];
	if (info->key_file) {
		std::snprintf(path, sizeof(path), "%s", info->key_file);
	} else if (info->key_dir && info->key_name) {
		std::snprintf(path, sizeof(path), "%s/%s.pem", info->key_dir, info->key_name);
	} else {
		bw::complain(info->messages, "keyfile, keyname, or key-name-hint missing\n");
		return -EINVAL;
	}
	// OpenSSL's configuration (which may name the PKCS#11 engine), every
	// cipher and digest and the texts of its errors: what keys need, all of
	// it in libcrypto, so the command links no libssl.
	constexpr uint64_t openssl_init = OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
					  OPENSSL_INIT_ADD_ALL_DIGESTS |
					  OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
	if (!OPENSSL_init_crypto(openssl_init, nullptr)) {
		bw::complain(info->messages, "Failure to init SSL library\n");
		return -1;
	}
	ctx->digest = static_cast<uint8_t *>(std::malloc(size_t(info->hash_algo->digest_len)));
	ctx->sig = static_cast<uint8_t *>(std::malloc(2 * size_t(info->sig_algo->key_len)));
	if (!ctx->digest || !ctx->sig)
		return -ENOMEM;

	// A key directory names a key by a .pem or a .uri file, never both.
	std::string spec = path;
	if (!info->key_file && !bw::key_source(keys, info, spec))
		return -ENOENT;
	if (spec.rfind("pkcs11:", 0) != 0)
		spec = path;
	if (spec.rfind("pkcs11:", 0) != 0) {
		file_ptr file(std::fopen(path, "r"));
		if (!file) {
			bw::complain(info->messages, "Can not get key file '%s'\n", path);
			keys.failed = true;
			return -ENOENT;
		}
	}
	ctx->evp_key = bw::open_key(keys, spec, need_private, true, info->messages).release();
	if (!ctx->evp_key) {
		bw::complain(info->messages, "Can not read key from '%s'\n", spec.c_str());
		return -EIO;
	}
	if (EVP_PKEY_get_id(ctx->evp_key) != EVP_PKEY_EC) {
		bw::complain(info->messages, "'%s' is not an ECDSA key\n", spec.c_str());
		return -EINVAL;
	}
	ctx->ec_key = EVP_PKEY_get1_EC_KEY(ctx->evp_key);
	if (!ctx->ec_key) {
		bw::complain(info->messages, "Can not extract ECDSA key\n");
		return -EINVAL;
	}
	const unsigned key_bytes =
		unsigned(EC_GROUP_order_bits(EC_KEY_get0_group(ctx->ec_key))) / 8;
	if (unsigned(info->sig_algo->key_len) != key_bytes) {
		bw::complain(info->messages, "Expected a %u-bit key, got %u-bit key\n",
			     unsigned(info->sig_algo->key_len) * 8, key_bytes * 8);
		return -EINVAL;
	}
	return 0;
}

int ecdsa_check_signature(ecdsa_context *ctx, const sign_context *info)
{
	ecdsa_sig_ptr sig(ECDSA_SIG_new());
	if (!sig)
		return -ENOMEM;
	const int key_len = info->sig_algo->key_len;
	BIGNUM *r = BN_bin2bn(ctx->sig, key_len, nullptr);
	BIGNUM *s = BN_bin2bn(ctx->sig + key_len, key_len, nullptr);
	if (!r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
		BN_free(r);
		BN_free(s);
		return -ENOMEM;
	}
	const int ret =
		ECDSA_do_verify(ctx->digest, info->hash_algo->digest_len, sig.get(), ctx->ec_key);
	if (ret == 0)
		bw::complain(info->messages, "WARNING: Signature is fake news!\n");
	return ret == 1 ? 0 : 1;
}

} // namespace

int bw::ecdsa_sign(sign_context *info, const data_region region[], int region_count, uint8_t **sigp,
		   uint32_t *sig_len)
{
	ecdsa_context ctx;
	int ret = prepare_ctx(&ctx, info, true);
	if (ret < 0)
		return ret;
	bw::request_digest(info, region, region_count, ctx.digest);

	ecdsa_sig_ptr sig(ECDSA_do_sign(ctx.digest, info->hash_algo->digest_len, ctx.ec_key));
	if (!sig) {
		bw::complain(info->messages, "ECDSA signing failed\n");
		return -EIO;
	}
	const BIGNUM *r, *s;
	ECDSA_SIG_get0(sig.get(), &r, &s);
	const int key_len = info->sig_algo->key_len;
	// On a curve whose order is not a whole number of bytes r or s can be
	// wider than key_len: such a signature is left all zero, which the
	// self-check below refuses.
	if (BN_bn2binpad(r, ctx.sig, key_len) < 0 ||
	    BN_bn2binpad(s, ctx.sig + key_len, key_len) < 0) {
		bw::complain(info->messages, "Signature does not fit %d bytes per number\n",
			     key_len);
		std::memset(ctx.sig, 0, 2 * size_t(key_len));
	}

	*sigp = ctx.sig;
	*sig_len = 2 * uint32_t(key_len);
	ret = ecdsa_check_signature(&ctx, info);
	ctx.sig = nullptr; // handed out: the caller's now
	return ret;
}

int bw::ecdsa_verify_with_file(sign_context *info, const data_region region[], int region_count,
			       const uint8_t *sig, uint32_t sig_len)
{
	ecdsa_context ctx;
	int ret = prepare_ctx(&ctx, info, true);
	if (ret < 0)
		return ret;
	const uint32_t want = 2 * uint32_t(info->sig_algo->key_len);
	if (sig_len != want) {
		bw::complain(info->messages, "Signature has wrong length\n");
		return -EINVAL;
	}
	std::memcpy(ctx.sig, sig, want);
	bw::request_digest(info, region, region_count, ctx.digest);
	return ecdsa_check_signature(&ctx, info);
}

int bw::ecdsa_add_verify_data(sign_context *info, void *keydest)
{
	const char *name = info->key_name ? info->key_name : "default-key";
	ecdsa_context ctx;
	int ret = prepare_ctx(&ctx, info, false);
	if (ret < 0)
		return ret;

	const int parent = fdt_subnode_offset(keydest, 0, "signature");
	if (parent < 0) {
		bw::complain(info->messages, "Could not find 'signature node: %s\n",
			     fdt_strerror(parent));
		return parent;
	}
	const int key_node = fdt_add_subnode(keydest, parent, name);
	if (key_node < 0) {
		bw::complain(info->messages, "Could not create '%s' node: %s\n", name,
			     fdt_strerror(key_node));
		return key_node;
	}

	const EC_GROUP *group = EC_KEY_get0_group(ctx.ec_key);
	const int order_bits = EC_GROUP_order_bits(group);
	const char *curve = OBJ_nid2sn(EC_GROUP_get_curve_name(group));
	bw::bignum_ptr x(BN_new()), y(BN_new());
	if (!x || !y)
		return -ENOMEM;
	if (!curve || !EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ctx.ec_key),
						       x.get(), y.get(), nullptr))
		return -EINVAL;

	ret = fdt_setprop(keydest, key_node, "ecdsa,curve", curve, int(std::strlen(curve)) + 1);
	if (ret < 0)
		return ret;
	ret = fdt_add_bignum(keydest, key_node, "ecdsa,x-point", x.get(), order_bits);
	if (ret < 0)
		return ret;
	ret = fdt_add_bignum(keydest, key_node, "ecdsa,y-point", y.get(), order_bits);
	if (ret < 0)
		return ret;
	return key_node;
}
