// SPDX-License-Identifier: BSD-2-Clause
// RSA behind the rsa2048/rsa3072/rsa4096 rows: verification raises the
// signature with our own Montgomery exponentiation and checks PKCS#1 v1.5 or PSS encoding
// (RFC 8017); signing and key export go through OpenSSL.
#include "crypto/crypto.h"
#include "crypto/montgomery.h"

#include <libfdt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int max_key_bytes = 4096 / 8;
constexpr int max_digest = EVP_MAX_MD_SIZE;

// The public key as a key node stores it, every property checked for size.
struct rsa_key_props {
	bw::rsa_public_numbers key;
	int num_bits;
};

bool read_key_node(const void *blob, int node, int key_len, rsa_key_props *out)
{
	// The constants are taken as they stand below, so only a node whose
	// numbers agree with its modulus is read at all.
	if (!bw::key_node_problem(blob, node).empty())
		return false;
	int len = 0;
	const void *bits = fdt_getprop(blob, node, "rsa,num-bits", &len);
	if (!bits || len != 4)
		return false;
	const uint32_t num_bits = fdt32_to_cpu(*static_cast<const fdt32_t *>(bits));
	// The row fixes the key size; bigpow needs whole 32-bit words.
	if (num_bits != uint32_t(key_len) * 8 || num_bits % 32 != 0)
		return false;
	const int key_bytes = int(num_bits / 8);

	const void *modulus = fdt_getprop(blob, node, "rsa,modulus", &len);
	if (!modulus || len != key_bytes)
		return false;
	const void *rr = fdt_getprop(blob, node, "rsa,r-squared", &len);
	if (!rr || len != key_bytes)
		return false;
	const void *n0inv = fdt_getprop(blob, node, "rsa,n0-inverse", &len);
	if (!n0inv || len != 4)
		return false;
	// A key node without an exponent means the usual 65537.
	const void *exponent = fdt_getprop(blob, node, "rsa,exponent", &len);
	if (exponent && len != 8)
		return false;

	out->num_bits = int(num_bits);
	out->key.r_squared = static_cast<const uint8_t *>(rr);
	out->key.modulus = static_cast<const uint8_t *>(modulus);
	out->key.exponent = static_cast<const uint8_t *>(exponent);
	out->key.n0inv = fdt32_to_cpu(*static_cast<const fdt32_t *>(n0inv));
	out->key.bit_count = int32_t(num_bits);
	return true;
}

int modulus_bits(const uint8_t *modulus, int bytes)
{
	for (int i = 0; i < bytes; i++)
		if (modulus[i])
			return (bytes - i) * 8 - __builtin_clz(modulus[i]) + 24;
	return 0;
}

bool digest_of(const EVP_MD *md, const uint8_t *const *parts, const size_t *sizes, int count,
	       uint8_t *out)
{
	bw::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
		return false;
	for (int i = 0; i < count; i++)
		if (EVP_DigestUpdate(ctx.get(), parts[i], sizes[i]) != 1)
			return false;
	return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo, at least eight FF bytes.
bool pkcs1_v15_matches(const hash_method *hash, const uint8_t *em, int em_len,
		       const uint8_t *digest)
{
	const int t_len = hash->der_len + hash->digest_len;
	if (em_len < t_len + 11)
		return false;
	uint8_t expected[max_key_bytes];
	expected[0] = 0x00;
	expected[1] = 0x01;
	std::memset(expected + 2, 0xff, size_t(em_len - t_len - 3));
	expected[em_len - t_len - 1] = 0x00;
	std::memcpy(expected + em_len - t_len, hash->der_prefix, size_t(hash->der_len));
	std::memcpy(expected + em_len - hash->digest_len, digest, size_t(hash->digest_len));
	return CRYPTO_memcmp(expected, em, size_t(em_len)) == 0;
}

// EMSA-PSS-VERIFY with MGF1 over the same hash; the salt length is whatever
// the encoding carries.
bool pss_matches(const hash_method *hash, const uint8_t *k_bytes, int k, int mod_bits,
		 const uint8_t *m_hash)
{
	const EVP_MD *md = EVP_get_digestbyname(hash->name);
	if (!md || mod_bits < 2)
		return false;
	const int em_bits = mod_bits - 1;
	const int em_len = (em_bits + 7) / 8;
	const uint8_t *em = k_bytes;
	if (em_len < k) { // the top byte of the k-byte value must be zero then
		if (k_bytes[0] != 0)
			return false;
		em = k_bytes + 1;
	}
	const int h_len = hash->digest_len;
	if (em_len < h_len + 2 || em[em_len - 1] != 0xbc)
		return false;
	const int db_len = em_len - h_len - 1;
	const uint8_t *h = em + db_len;
	const uint8_t top_mask = uint8_t(0xff >> (8 * em_len - em_bits));
	if (em[0] & ~top_mask)
		return false;

	// DB = maskedDB xor MGF1(H, db_len)
	uint8_t db[max_key_bytes];
	uint8_t block[max_digest];
	for (uint32_t counter = 0, done = 0; done < uint32_t(db_len); counter++) {
		const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16),
				      uint8_t(counter >> 8), uint8_t(counter)};
		const uint8_t *parts[] = {h, c};
		const size_t sizes[] = {size_t(h_len), 4};
		if (!digest_of(md, parts, sizes, 2, block))
			return false;
		for (int i = 0; i < h_len && done < uint32_t(db_len); i++, done++)
			db[done] = em[done] ^ block[i];
	}
	db[0] &= top_mask;

	int i = 0;
	while (i < db_len && db[i] == 0)
		i++;
	if (i == db_len || db[i] != 0x01)
		return false;
	const uint8_t *salt = db + i + 1;
	const size_t salt_len = size_t(db_len - i - 1);

	static constexpr uint8_t zeros[8] = {};
	const uint8_t *parts[] = {zeros, m_hash, salt};
	const size_t sizes[] = {8, size_t(h_len), salt_len};
	uint8_t h2[max_digest];
	if (!digest_of(md, parts, sizes, 3, h2))
		return false;
	return CRYPTO_memcmp(h, h2, size_t(h_len)) == 0;
}

bool verify_with_key(const sign_context *info, int key_node, const uint8_t *digest,
		     const uint8_t *sig, uint32_t sig_len)
{
	rsa_key_props props;
	if (!read_key_node(info->key_blob, key_node, info->sig_algo->key_len, &props))
		return false;
	// RSAVP1 takes only signature representatives below n: s and s + n
	// would otherwise both pass (RFC 8017, section 5.2.2).
	if (std::memcmp(sig, props.key.modulus, sig_len) >= 0)
		return false;
	uint8_t em[max_key_bytes];
	if (bw::rsa_raise(sig, sig_len, &props.key, em) != 0)
		return false;
	const char *padding = info->pad_algo ? info->pad_algo->name : "pkcs-1.5";
	if (std::strcmp(padding, "pss") == 0)
		return pss_matches(info->hash_algo, em, int(sig_len),
				   modulus_bits(props.key.modulus, int(sig_len)), digest);
	return pkcs1_v15_matches(info->hash_algo, em, int(sig_len), digest);
}

} // namespace

extern "C" int rsa_verify(sign_context *info, const data_region *region, int region_count,
			  const uint8_t *sig, uint32_t sig_len)
{
	if (!info || !info->hash_algo || !info->sig_algo || !info->key_blob || !sig)
		return -EINVAL;
	const int key_len = info->sig_algo->key_len;
	if (key_len <= 0 || key_len > max_key_bytes || sig_len != uint32_t(key_len))
		return -EINVAL;
	if (info->hash_algo->digest_len > max_digest)
		return -EINVAL;
	uint8_t digest[max_digest];
	if (bw::request_digest(info, region, region_count, digest) != 0)
		return -EIO;

	const void *keys = info->key_blob;
	if (info->key_node >= 0)
		return verify_with_key(info, info->key_node, digest, sig, sig_len) ? 0 : 1;

	const int sig_node = fdt_subnode_offset(keys, 0, "signature");
	if (sig_node < 0)
		return -ENOENT;
	// The key the signer named, when the control tree has it; else any key.
	if (info->key_name) {
		const std::string name = std::string("key-") + info->key_name;
		const int node = fdt_subnode_offset(keys, sig_node, name.c_str());
		if (node >= 0)
			return verify_with_key(info, node, digest, sig, sig_len) ? 0 : 1;
	}
	int node;
	fdt_for_each_subnode (node, keys, sig_node) {
		if (verify_with_key(info, node, digest, sig, sig_len))
			return 0;
	}
	return 1;
}

int bw::rsa_sign(sign_context *info, const data_region *region, int region_count, uint8_t **sigp,
		 uint32_t *sig_len)
{
	if (!info || !info->hash_algo || !info->sig_algo || !sigp || !sig_len)
		return -EINVAL;
	bw::evp_pkey_ptr key = bw::load_private_key(info);
	if (!key)
		return -ENOENT;
	if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
		bw::complain(info->messages, "key for '%s' is not an RSA key\n",
			     info->algo_name ? info->algo_name : "rsa");
		return -EINVAL;
	}
	const int key_len = info->sig_algo->key_len;
	// The modulus' bits, not EVP_PKEY_get_size: a key that a provider holds
	// (a TPM) need not say how large its signatures are.
	if ((EVP_PKEY_get_bits(key.get()) + 7) / 8 != key_len) {
		bw::complain(info->messages, "Expected a %d-bit RSA key, got %d bits\n",
			     key_len * 8, EVP_PKEY_get_bits(key.get()));
		return -EINVAL;
	}
	// The digest comes from the image library's hashing, so an image's
	// hash node and its signature read the data once; the key signs the
	// digest (the same signature EVP_DigestSign would make).
	const EVP_MD *md = EVP_get_digestbyname(info->hash_algo->name);
	const int digest_len = md ? EVP_MD_get_size(md) : -1;
	uint8_t digest[EVP_MAX_MD_SIZE];
	if (digest_len <= 0 || digest_len > EVP_MAX_MD_SIZE ||
	    bw::request_digest(info, region, region_count, digest))
		return -EIO;
	// The key's own provider signs: a key held by a TPM's provider cannot
	// be handed to the default one, which would be fetched first.
	const OSSL_PROVIDER *holder = EVP_PKEY_get0_provider(key.get());
	const std::string prefer =
		holder ? std::string("?provider=") + OSSL_PROVIDER_get0_name(holder)
		       : std::string();
	bw::evp_pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_pkey(
		nullptr, key.get(), prefer.empty() ? nullptr : prefer.c_str()));
	const bool pss = info->pad_algo && std::strcmp(info->pad_algo->name, "pss") == 0;
	if (!pctx || EVP_PKEY_sign_init(pctx.get()) != 1 ||
	    EVP_PKEY_CTX_set_rsa_padding(pctx.get(),
					 pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
	    EVP_PKEY_CTX_set_signature_md(pctx.get(), md) != 1)
		return -EIO;
	if (pss && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1 ||
		    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), md) != 1))
		return -EIO;
	size_t len = size_t(key_len);
	uint8_t *buf = static_cast<uint8_t *>(std::malloc(len));
	if (!buf)
		return -ENOMEM;
	if (EVP_PKEY_sign(pctx.get(), buf, &len, digest, size_t(digest_len)) != 1 ||
	    len != size_t(key_len)) {
		std::free(buf);
		return -EIO;
	}
	*sigp = buf;
	*sig_len = uint32_t(len);
	return 0;
}

// Writes /signature/key-<name> with what rsa_verify reads. An existing node
// of that name is kept as it is.
int bw::rsa_add_verify_data(sign_context *info, void *keydest)
{
	if (!info || !keydest || !info->key_name)
		return -EINVAL;
	bw::evp_pkey_ptr key = bw::load_public_key(info);
	if (!key)
		return -ENOENT;
	BIGNUM *raw_n = nullptr, *raw_e = nullptr;
	if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &raw_n) != 1 ||
	    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e) != 1) {
		BN_free(raw_n);
		bw::complain(info->messages, "key '%s' is not an RSA key\n", info->key_name);
		return -EINVAL;
	}
	bw::bignum_ptr n(raw_n), e(raw_e);
	const int bits = BN_num_bits(n.get());
	if (bits % 32 != 0 || bits < 2048 || bits > 4096 || BN_num_bits(e.get()) > 64) {
		bw::complain(info->messages, "unsupported RSA key size %d bits\n", bits);
		return -EINVAL;
	}

	// n0inv = -n^-1 mod 2^32 and R^2 mod n with R = 2^bits.
	bw::bn_ctx_ptr bn_ctx(BN_CTX_new());
	bw::bignum_ptr two32(BN_new()), n_low(BN_new()), inv(BN_new()), rr(BN_new());
	if (!bn_ctx || !two32 || !n_low || !inv || !rr)
		return -ENOMEM;
	if (!BN_set_bit(two32.get(), 32) ||
	    !BN_nnmod(n_low.get(), n.get(), two32.get(), bn_ctx.get()) ||
	    !BN_mod_inverse(inv.get(), n_low.get(), two32.get(), bn_ctx.get()) ||
	    !BN_sub(inv.get(), two32.get(), inv.get()) || !BN_set_bit(rr.get(), 2 * bits) ||
	    !BN_nnmod(rr.get(), rr.get(), n.get(), bn_ctx.get()))
		return -EIO;
	const uint32_t n0inv = uint32_t(BN_get_word(inv.get()));

	int sig_node = fdt_subnode_offset(keydest, 0, "signature");
	if (sig_node == -FDT_ERR_NOTFOUND)
		sig_node = fdt_add_subnode(keydest, 0, "signature");
	if (sig_node < 0)
		return sig_node;
	const std::string name = std::string("key-") + info->key_name;
	int node = fdt_subnode_offset(keydest, sig_node, name.c_str());
	if (node >= 0)
		return node;
	node = fdt_add_subnode(keydest, sig_node, name.c_str());
	if (node < 0)
		return node;

	int ret = 0;
	if (info->require_keys)
		ret = fdt_setprop_string(keydest, node, "required", info->require_keys);
	if (!ret && info->algo_name)
		ret = fdt_setprop_string(keydest, node, "algo", info->algo_name);
	if (!ret)
		ret = fdt_setprop_string(keydest, node, "key-name-hint", info->key_name);
	if (!ret)
		ret = fdt_setprop_u32(keydest, node, "rsa,num-bits", uint32_t(bits));
	if (!ret)
		ret = fdt_setprop_u32(keydest, node, "rsa,n0-inverse", n0inv);
	if (!ret)
		ret = fdt_add_bignum(keydest, node, "rsa,exponent", e.get(), 64);
	if (!ret)
		ret = fdt_add_bignum(keydest, node, "rsa,modulus", n.get(), bits);
	if (!ret)
		ret = fdt_add_bignum(keydest, node, "rsa,r-squared", rr.get(), bits);
	return ret < 0 ? ret : node;
}
