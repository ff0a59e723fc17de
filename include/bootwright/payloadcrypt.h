/* SPDX-License-Identifier: BSD-2-Clause */
/* Ciphered FIT images: the table of the ciphers this system knows and the
 * deciphering of an image's data with the key and IV that the FIT blob and
 * the control tree give. */
#ifndef BOOTWRIGHT_PAYLOADCRYPT_H
#define BOOTWRIGHT_PAYLOADCRYPT_H

#include <stdint.h>

#include "imagelib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table: AES-CBC with 128-, 192- and 256-bit keys, in that order. */
extern const cipher_method cipher_algos[3];

/* The first row whose name begins `name` (only as many characters as the
 * row's name has are compared), or null. */
const cipher_method *image_get_cipher_algo(const char *name);

/* Deciphers the data of the image at `image_noffset` whose cipher subnode is
 * at `cipher_noffset`, with the key node of the control tree
 * (image_get_host_blob). -1 after a message on standard output when the
 * request cannot be formed, with the out-parameters untouched; otherwise the
 * result of the row's decrypt operation. */
int fit_image_decrypt_data(const void *fit, int image_noffset, int cipher_noffset,
			   const void *data_ciphered, uint64_t size_ciphered,
			   void **data_unciphered, uint64_t *size_unciphered);

#ifdef __cplusplus
}
#endif

#endif
