// SPDX-License-Identifier: BSD-2-Clause
// Ciphered FIT images: the gathering of cipher, key and IV for the image
// library's decrypt operation, with the keys of a control tree it is given.
#include "fit/fit_decrypt.h"

#include <libfdt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

// Decryption looks the key node up by a path built in a buffer of this size;
// a longer path is cut short, never overflowed.
constexpr size_t key_path_size = 128;

// Shown for a cipher node that has no name (a bad offset).
constexpr char no_node_name[] = "(none)";

using bw::fdt_string_prop;

// A byte property and its length, or null when absent.
const uint8_t *bytes_prop(const void *blob, int node, const char *name, int32_t *len)
{
	int l = 0;
	const void *value = fdt_getprop(blob, node, name, &l);
	if (!value || l < 0)
		return nullptr;
	*len = l;
	return static_cast<const uint8_t *>(value);
}

} // namespace

const cipher_method *bw::cipher_row(const char *name)
{
	// The whole name is compared: "aes256-gcm" is no AES-256-CBC, and
	// taking it for one would decipher data made for another cipher.
	for (const cipher_method &row : cipher_rows) {
		if (std::strcmp(name, row.name) == 0)
			return &row;
	}
	return nullptr;
}

int bw::fit_image_decrypt(const fit_messages *msgs, const void *fit, int image_noffset,
			  int cipher_noffset, const void *key_blob, const void *data_ciphered,
			  uint64_t size_ciphered, void **data_unciphered, uint64_t *size_unciphered,
			  image_plain_sink_fn sink, void *sink_arg)
{
	cipher_context info;
	std::memset(&info, 0, sizeof(info));

	const char *image_name = fdt_get_name(fit, image_noffset, nullptr);
	if (!image_name) {
		bw::report(msgs, "Can't get node name\n");
		return -1;
	}
	if (fit_payloadcrypt_get_algo(fit, cipher_noffset, &info.algo_name)) {
		// The cipher is named by its node, the only name it has at hand.
		const char *cipher_name = fdt_get_name(fit, cipher_noffset, nullptr);
		bw::report(msgs, "Can't get algo name for cipher '%s' in image '%s'\n",
			   cipher_name ? cipher_name : no_node_name, image_name);
		return -1;
	}
	info.key_name = fdt_string_prop(fit, cipher_noffset, "key-name-hint");
	if (!info.key_name) {
		bw::report(msgs, "Can't get key name\n");
		return -1;
	}
	info.iv = bytes_prop(fit, cipher_noffset, "iv", &info.iv_len);
	info.iv_name = fdt_string_prop(fit, cipher_noffset, "iv-name-hint");
	if (!info.iv && !info.iv_name) {
		bw::report(msgs, "Can't get IV or IV name\n");
		return -1;
	}
	info.cipher = bw::cipher_row(info.algo_name);
	if (!info.cipher) {
		bw::report(msgs, "Can't get cipher\n");
		return -1;
	}
	if (fit_image_get_data_size_unciphered(fit, image_noffset, &info.size_unciphered)) {
		bw::report(msgs, "Can't get size of unciphered data\n");
		return -1;
	}

	// The path carries the algorithm name as the cipher node gives it.
	char path[key_path_size];
	if (info.iv_name)
		std::snprintf(path, sizeof(path), "/%s/key-%s-%s-%s", "cipher", info.algo_name,
			      info.key_name, info.iv_name);
	else
		std::snprintf(path, sizeof(path), "/%s/key-%s-%s", "cipher", info.algo_name,
			      info.key_name);
	// Without a control tree there is no key node to find.
	const int key_node = key_blob ? fdt_path_offset(key_blob, path) : -FDT_ERR_NOTFOUND;
	if (key_node < 0) {
		bw::report(msgs, "Can't found cipher node offset\n");
		return -1;
	}
	info.key = bytes_prop(key_blob, key_node, "key", &info.key_len);
	if (!info.key) {
		bw::report(msgs, "Can't get key in cipher node '%s'\n", path);
		return -1;
	}
	// An IV that the control tree holds is the trusted one: an "iv" in the
	// FIT beside it could only have been put there to choose the first
	// block of plain data, so it is refused rather than preferred.
	int32_t key_iv_len = 0;
	const uint8_t *key_iv = bytes_prop(key_blob, key_node, "iv", &key_iv_len);
	if (info.iv && key_iv) {
		bw::report(msgs, "Can't take IV from the FIT: cipher node '%s' holds it\n", path);
		return -1;
	}
	if (!info.iv) {
		info.iv = key_iv;
		info.iv_len = key_iv_len;
		if (!info.iv) {
			bw::report(msgs, "Can't get IV in cipher node '%s'\n", path);
			return -1;
		}
	}

	info.blob = fit;
	info.node = image_noffset;
	info.plain_sink = sink;
	info.plain_sink_arg = sink_arg;
	info.messages = msgs;
	return info.cipher->decrypt(&info, data_ciphered, size_ciphered, data_unciphered,
				    size_unciphered);
}
