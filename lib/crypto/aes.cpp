// SPDX-License-Identifier: BSD-2-Clause
// AES-CBC streams over OpenSSL's EVP interface.
#include "crypto/aes.h"

namespace {

// EVP takes int lengths; larger pieces go through in steps of this size.
constexpr uint64_t step_size = uint64_t(1) << 30;

} // namespace

int bw::aes_stream::init(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
			 direction dir)
{
	// Calling init again drops the earlier context, so the stream starts afresh.
	ctx_.reset(EVP_CIPHER_CTX_new());
	if (!ctx_)
		return -FIT_ERR_NO_MEMORY;
	dir_ = dir;
	// With padding left on, EVP would hold back the last deciphered block and strip its padding in
	// final.
	const bool ok = dir == encipher
				? EVP_EncryptInit_ex2(ctx_.get(), cipher, key, iv, nullptr) == 1
				: EVP_DecryptInit_ex2(ctx_.get(), cipher, key, iv, nullptr) == 1 &&
					  EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
	if (!ok) {
		// The empty context makes later update and final calls return false.
		ctx_.reset();
		return -FIT_ERR_IO;
	}
	return 0;
}

bool bw::aes_stream::update(const uint8_t *in, uint64_t size, uint8_t *out, uint64_t *written)
{
	*written = 0;
	if (!ctx_)
		return false;
	uint64_t done = 0, out_done = 0;
	while (done < size) {
		// A 2.5 GiB piece goes through as 1, 1 and 0.5 GiB.
		const int step = int(size - done < step_size ? size - done : step_size);
		int out_len = 0;
		const int ok = dir_ == encipher ? EVP_EncryptUpdate(ctx_.get(), out + out_done,
								    &out_len, in + done, step)
						: EVP_DecryptUpdate(ctx_.get(), out + out_done,
								    &out_len, in + done, step);
		// *written stays 0 here, even if earlier steps have filled part of `out`.
		if (ok != 1)
			return false;
		done += uint64_t(step);
		// out_len can differ from step: enciphering 20 bytes first gives 16, and final pads out
		// the other 4.
		out_done += uint64_t(out_len);
	}
	*written = out_done;
	return true;
}

bool bw::aes_stream::final(uint8_t *out, uint64_t *written)
{
	*written = 0;
	if (!ctx_)
		return false;
	int last = 0;
	const int ok = dir_ == encipher ? EVP_EncryptFinal_ex(ctx_.get(), out, &last)
					: EVP_DecryptFinal_ex(ctx_.get(), out, &last);
	// Deciphering fails here when the total input was not whole blocks.
	if (ok != 1)
		return false;
	*written = uint64_t(last);
	return true;
}
