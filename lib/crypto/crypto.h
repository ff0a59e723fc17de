// What the image library's sources share about hashes and keys: OpenSSL
// objects owned by unique_ptr, the CRC of hash nodes, key files and key
// nodes. Sits on the tree layer. Not installed.
#ifndef BOOTWRIGHT_LIB_CRYPTO_H
#define BOOTWRIGHT_LIB_CRYPTO_H

#include "tree/tree.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace bw {

using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, deleter<BN_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), which is
// what "crc32" hash nodes hold, carried from piece to piece: start from
// 0xffffffff and complement the end.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, uint64_t size);

// The key that a request names: `key_file` (a file or a "pkcs11:" URI),
// else `<key_dir>/<key_name>.pem` or the URI in `<key_dir>/<key_name>.uri`.
// Keys are opened once per run (until image_release_keys). On failure
// prints the reason, naming the file or URI, on standard error.
evp_pkey_ptr load_private_key(const sign_context *info);
// The same, content with a public key where the file holds only that.
evp_pkey_ptr load_public_key(const sign_context *info);

// The pieces of the two: the file path or URI that a request names (false
// after a message), and the key it holds. With `quiet` a file that cannot be
// opened or holds no key is left to the caller's own message; passphrase
// troubles are still explained.
bool key_source(const sign_context *info, std::string &spec);
evp_pkey_ptr open_key(const std::string &spec, bool need_private, bool quiet);
// For a caller that found the key unreadable itself (image_keys_failed).
void note_key_failure();

// The curves whose ECDSA signatures a loader verifies, by the names that
// "ecdsa,curve" holds (OpenSSL's short names), and the two named for a
// message.
bool loader_curve(const char *curve);
extern const char loader_curves[];

// Why key node `node` of control tree `blob` is no key a loader can use, or
// the empty string when it is one: RSA numbers that disagree with each
// other (rsa,r-squared and rsa,n0-inverse not those of rsa,modulus), an
// exponent below 3 or even, a curve other than P-256 and P-384, a point off
// its curve. Every reader of key nodes asks this, verification first of
// all, so that such a node never counts.
std::string key_node_problem(const void *blob, int node);

// image_key_node_public_key, with the reason for a refusal in `why`.
EVP_PKEY *key_node_public_key(const void *blob, int node, std::string &why);

// Why a loader could not verify with `key` (an ECDSA key on another curve
// than P-256 or P-384, an RSA key whose exponent is below 3, even or wider
// than 64 bits), as words that follow the key's name; empty when it could.
std::string key_refusal(EVP_PKEY *key);

} // namespace bw

// Digests worked out for a run of checks over bytes that do not change while
// it lives: those its owner knew in advance (each answering for exactly its
// bytes under its algorithm; the owner answers for each being right) and
// those the run computed. Only single stretches are kept: an image's data,
// which both its hash nodes and its own signatures hash. A signing or
// verification request carries one in sign_context.digests; null there
// hashes every time.
struct fit_digest_cache {
	explicit fit_digest_cache(const fit_known_digest *known = nullptr, int32_t known_count = 0)
		: known_(known), known_count_(known && known_count > 0 ? known_count : 0)
	{
	}
	fit_digest_cache(const fit_digest_cache &) = delete;
	fit_digest_cache &operator=(const fit_digest_cache &) = delete;

	// hash_calculate, answered from what is known where it can be.
	int digest(const char *name, const data_region *region, int region_count,
		   uint8_t *checksum);
	// A digest worked out elsewhere for `size` bytes at `data`.
	void add(const char *name, const void *data, int32_t size, const uint8_t *digest,
		 int digest_len);

private:
	const uint8_t *find(const char *name, const void *data, int32_t size, int len) const;

	struct entry {
		std::string name;
		const void *data;
		int32_t size;
		uint8_t digest[EVP_MAX_MD_SIZE];
	};
	const fit_known_digest *known_;
	int32_t known_count_;
	std::vector<entry> entries_;
};

namespace bw {

using digest_cache = ::fit_digest_cache;

// The digest of a request's regions under its hash: through its cache when
// it carries one, else its hash row's calculate.
int request_digest(const sign_context *info, const data_region *region, int region_count,
		   uint8_t *checksum);

} // namespace bw

extern "C" int ecdsa_tree_verify(sign_context *info, const data_region region[], int region_count,
				 const uint8_t *sig, uint32_t sig_len);

extern "C" int hash_calculate(const char *name, const data_region *region, int region_count,
			      uint8_t *checksum);

#endif
