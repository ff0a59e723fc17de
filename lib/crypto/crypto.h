/* SPDX-License-Identifier: BSD-2-Clause */
// What the image library's sources share about hashes and keys: OpenSSL
// objects owned by unique_ptr, the CRC of hash nodes, key files and key
// nodes. Sits on the tree layer. Not installed.
#ifndef BOOTWRIGHT_LIB_CRYPTO_H
#define BOOTWRIGHT_LIB_CRYPTO_H

#include "tree/tree.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <utility>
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

} // namespace bw

// The keys of one run of a command: the passphrase or PIN it was given, the
// keys opened so far (each is opened once, so a token asks for its PIN and
// an encrypted file for its passphrase only once), where each key name was
// found, the PKCS#11 engine, and whether a key could not be opened. Its
// owner passes it in sign_context.keys; a request without one opens its
// key for that call alone. The passphrase lives in a buffer of its own,
// wiped on release; OpenSSL's buffers get it only for the duration of a
// load.
struct fit_key_session {
	// A passphrase, PIN or URI line longer than this is refused, not cut.
	static constexpr size_t max_secret = 1024;
	struct secret {
		char text[max_secret + 1] = {};
		size_t len = 0;
		bool set = false;
		void wipe();
	};

	fit_key_session() = default;
	fit_key_session(const fit_key_session &) = delete;
	fit_key_session &operator=(const fit_key_session &) = delete;
	~fit_key_session()
	{
		release();
	}

	// The passphrase source (openssl's pass:, env:, file:, fd:), or null
	// for none; 0, or -EINVAL after a message to `msgs` that does not
	// repeat it.
	int set_pass(const char *source, const fit_messages *msgs);
	// The passphrase into `buf`, as OpenSSL's PEM callbacks take it.
	int pass_into(char *buf, int size) const;
	// Closes the keys and wipes the passphrase, while OpenSSL is still up.
	void release();

	struct loaded_key {
		std::string spec;
		EVP_PKEY *key;
		bool has_private;
	};
	secret pass;
	std::vector<loaded_key> keys;
	// The file or URI each key directory and key name gave, so that many
	// signatures with one key look for it once.
	std::map<std::pair<std::string, std::string>, std::string> sources;
	// The PKCS#11 engine, loaded at the first URI and kept loaded to the
	// end of the process, as OpenSSL keeps the engines it is configured
	// with: unloading the module cuts off what its own globals still hold.
	ENGINE *engine = nullptr;
	bool engine_ready = false; // initialised for this session
	bool failed = false;       // a key could not be opened
};

namespace bw {

// A failure of an operation of the signature table, which keeps the
// modules' convention (a negative errno, or a tree library code passed on),
// as a fit_error: a tree without room is told apart, the rest keep their
// errno or count as a damaged tree. The operations' callers check first
// that the node they would add is not there, so no tree code is taken for
// the errno of its number.
int from_row(int ret);

using key_session = ::fit_key_session;

// The session of a request: its own, else `local`, for this call alone.
key_session &session_of(const sign_context *info, key_session &local);

// The key that a request names: `key_file` (a file or a "pkcs11:" URI),
// else `<key_dir>/<key_name>.pem` or the URI in `<key_dir>/<key_name>.uri`,
// opened in the request's session. On failure tells the request's sink why,
// naming the file or URI.
evp_pkey_ptr load_private_key(const sign_context *info);
// The same, content with a public key where the file holds only that.
evp_pkey_ptr load_public_key(const sign_context *info);

// The pieces of the two: the file path or URI that a request names (false
// after a message), and the key it holds. With `quiet` a file that cannot be
// opened or holds no key is left to the caller's own message; passphrase
// troubles are still explained.
bool key_source(key_session &session, const sign_context *info, std::string &spec);
evp_pkey_ptr open_key(key_session &session, const std::string &spec, bool need_private, bool quiet,
		      const fit_messages *msgs);

// The RSA rows' sign and add_verify_data, opening keys in the request's
// session (the C names, which take the platform's, are the modules').
int rsa_sign(sign_context *info, const data_region *region, int region_count, uint8_t **sigp,
	     uint32_t *sig_len);
int rsa_add_verify_data(sign_context *info, void *keydest);

// image_add_public_key and image_public_key_tree in the session `keys`
// (null: one for this call alone), telling `msgs` why they fail.
int add_public_key(key_session *keys, const fit_messages *msgs, void *keydest, const char *key_spec,
		   const char *name, const char *algo, const char *require, int replace);
int public_key_tree(key_session *keys, const fit_messages *msgs, void *blob, int size,
		    const char *key_spec, const char *name, const char *require);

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
