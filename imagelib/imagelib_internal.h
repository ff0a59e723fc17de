// Helpers shared by the image library's own sources; not installed.
#ifndef BOOTWRIGHT_IMAGELIB_INTERNAL_H
#define BOOTWRIGHT_IMAGELIB_INTERNAL_H

#include "imagelib.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace bw {

template <auto fn> struct deleter {
	template <typename T> void operator()(T *p) const { fn(p); }
};
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, deleter<BN_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;

// A string property, or null when it is absent or not NUL-terminated
// within its length (so callers never read past the property).
const char *fdt_string_prop(const void *blob, int node, const char *name);

// True when the string property `name` is exactly `value`.
bool fdt_prop_is(const void *blob, int node, const char *name,
		 const char *value);

// The image library's messages, all on standard error.
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads the private key that a request names: `key_file`, else
// `<key_dir>/<key_name>.pem`. Prints the reason on standard error.
evp_pkey_ptr load_private_key(const sign_context *info);

} // namespace bw

extern "C" int ecdsa_tree_verify(sign_context *info, const data_region region[],
				 int region_count, const uint8_t *sig, uint32_t sig_len);

extern "C" int hash_calculate(const char *name, const data_region *region,
			      int region_count, uint8_t *checksum);

#endif
