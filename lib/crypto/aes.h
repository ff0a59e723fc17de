/* SPDX-License-Identifier: BSD-2-Clause */
// AES-CBC over OpenSSL as one explicit stream: keyed once, fed in pieces of
// any size, closed once; a whole buffer is one piece. Enciphering pads as
// PKCS#7 does (what `openssl enc` makes). Deciphering hands the padding out
// with the data, for the caller to check against the size it expects: a
// wrong one is refused in the caller's words, and a piece-by-piece caller
// has no last block to hold back.
#ifndef BOOTWRIGHT_LIB_AES_H
#define BOOTWRIGHT_LIB_AES_H

#include "crypto/crypto.h"

#include <openssl/evp.h>

namespace bw {

class aes_stream {
public:
	enum direction { encipher, decipher };

	// Keys the stream: 0, -FIT_ERR_NO_MEMORY, or -FIT_ERR_IO when OpenSSL
	// refuses. `key` and `iv` are as long as `cipher` takes; the key
	// schedule lives inside the OpenSSL context, which wipes it when freed.
	int init(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, direction dir);
	// `size` bytes in, `*written` out; `out` has room for `size` + 16 bytes
	// enciphering, `size` deciphering whole blocks. false when OpenSSL fails.
	bool update(const uint8_t *in, uint64_t size, uint8_t *out, uint64_t *written);
	// Enciphering, the last block and its padding (room for 16 bytes);
	// deciphering, nothing. false when OpenSSL fails.
	bool final(uint8_t *out, uint64_t *written);

private:
	std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX_free>> ctx_;
	direction dir_ = encipher;
};

// The AES block, which padding fills up to.
inline constexpr int aes_block = 16;

} // namespace bw

#endif
