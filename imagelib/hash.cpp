// Hashing of region lists through OpenSSL EVP.
#include "imagelib_internal.h"

// Runs all regions through one digest in array order, so "ab" then "c" hashes as "abc".
extern "C" int hash_calculate(const char *name, const data_region *region,
			      int region_count, uint8_t *checksum)
{
	const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
	if (!md || region_count < 0 || (region_count > 0 && !region))
		return -1;
	bw::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
		return -1;
	for (int i = 0; i < region_count; i++) {
		// As size_t, -1 would become a huge length.
		if (region[i].size < 0)
			return -1;
		if (EVP_DigestUpdate(ctx.get(), region[i].data,
				     size_t(region[i].size)) != 1)
			return -1;
	}
	// checksum needs room for the algorithm's whole digest, up to EVP_MAX_MD_SIZE bytes.
	return EVP_DigestFinal_ex(ctx.get(), checksum, nullptr) == 1 ? 0 : -1;
}
