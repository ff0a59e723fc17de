// SPDX-License-Identifier: BSD-2-Clause
// The module's fixed interface over the library's ciphers; deciphering
// takes the platform's control tree.
#include "payloadcrypt.h"

#include "fit/fit_decrypt.h"
#include "modules/platform.h"

#include <cstring>

extern "C" {

const cipher_method cipher_algos[3] = {bw::cipher_rows[0], bw::cipher_rows[1], bw::cipher_rows[2]};

const cipher_method *image_get_cipher_algo(const char *name)
{
	for (const cipher_method &row : cipher_algos) {
		if (std::strcmp(name, row.name) == 0)
			return &row;
	}
	return nullptr;
}

int fit_image_decrypt_data(const void *fit, int image_noffset, int cipher_noffset,
			   const void *data_ciphered, uint64_t size_ciphered,
			   void **data_unciphered, uint64_t *size_unciphered)
{
	return bw::fit_image_decrypt(bw::process_streams(), fit, image_noffset, cipher_noffset,
				     image_get_host_blob(), data_ciphered, size_ciphered,
				     data_unciphered, size_unciphered);
}

} // extern "C"
