/* SPDX-License-Identifier: BSD-2-Clause */
// The ciphers of FIT images and the deciphering of an image's data with the
// key and IV that the FIT and a given control tree hold.
#ifndef BOOTWRIGHT_LIB_FIT_DECRYPT_H
#define BOOTWRIGHT_LIB_FIT_DECRYPT_H

#include "fit/fit.h"

#include <openssl/evp.h>

namespace bw {

// AES-CBC with 128-, 192- and 256-bit keys, in that order.
inline constexpr cipher_method cipher_rows[3] = {
	{"aes128", 16, 16, EVP_aes_128_cbc, image_aes_encrypt, image_aes_add_cipher_data,
	 image_aes_decrypt},
	{"aes192", 24, 16, EVP_aes_192_cbc, image_aes_encrypt, image_aes_add_cipher_data,
	 image_aes_decrypt},
	{"aes256", 32, 16, EVP_aes_256_cbc, image_aes_encrypt, image_aes_add_cipher_data,
	 image_aes_decrypt},
};

// The row named exactly `name`, or null.
const cipher_method *cipher_row(const char *name);

// The images of `fit` that have a cipher subnode, enciphered as
// fit_cipher_images_planned does, with its complaints told to `msgs`.
int cipher_images(const fit_messages *msgs, const char *keydir, void *keydest, void *fit,
		  const void *data_file, uint64_t data_file_size, image_cipher_plan_fn planner,
		  void *planner_arg, fit_ciphered_fn placed, void *arg, int *count);

// Deciphers the data of the image at `image_noffset` whose cipher subnode
// is at `cipher_noffset`, with the key node of `key_blob` (null: none). -1
// after a report to `msgs` when the request cannot be formed, the
// out-parameters untouched; otherwise the result of the row's decrypt,
// which hands the plain data to `sink` when one is given and its complaints
// to `msgs`.
int fit_image_decrypt(const fit_messages *msgs, const void *fit, int image_noffset,
		      int cipher_noffset, const void *key_blob, const void *data_ciphered,
		      uint64_t size_ciphered, void **data_unciphered, uint64_t *size_unciphered,
		      image_plain_sink_fn sink = nullptr, void *sink_arg = nullptr);

} // namespace bw

#endif
