/* SPDX-License-Identifier: BSD-2-Clause */
/* A C11 user of the installed library: it verifies one image of a signed
 * FIT against a control tree, asks for the loader's verdict on the whole
 * FIT, and checks a few results of the interface. */
#include <bootwright/bigpow.h>
#include <bootwright/bootromhdr.h>
#include <bootwright/fit_verdict.h>
#include <bootwright/imagelib.h>
#include <bootwright/payloadcrypt.h>
#include <bootwright/treeauth.h>

#include <libfdt.h>

#include <stdio.h>
#include <stdlib.h>

static long file_size;

static void *read_all(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return NULL;
	fseek(f, 0, SEEK_END);
	long size = ftell(f);
	fseek(f, 0, SEEK_SET);
	void *buf = size > 0 ? malloc((size_t)size) : NULL;
	if (buf && fread(buf, 1, (size_t)size, f) != (size_t)size) {
		free(buf);
		buf = NULL;
	}
	fclose(f);
	file_size = size;
	return buf;
}

static int images_judged, images_verified;

static void count_verdict(void *arg, const fit_verdict *v)
{
	(void)arg;
	images_judged++;
	images_verified += v->verdict == FIT_VERDICT_VERIFIED;
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const sig_method *rsa = image_get_crypto_algo("sha256,rsa2048");
	if (!rsa || rsa->key_len != 256 || bigpow_sw(NULL, 0, NULL, NULL) != -9 ||
	    ~pbl_crc32(0, "123456789", 9) != 0xFC891918u || IMAGE_TYPE_SOCFPGA_V1 != 35 ||
	    image_get_cipher_algo("aes256") != &cipher_algos[2] ||
	    image_get_cipher_algo("aes256-cbc") != NULL || cipher_algos[2].key_len != 32) {
		fprintf(stderr, "interface results are off\n");
		return 1;
	}
	void *keys = read_all(argv[1]);
	const long keys_size = file_size;
	void *fit = read_all(argv[2]);
	const long fit_size = file_size;
	if (!keys || !fit)
		return 2;
	/* The matrix holds twelve images, six of them signed by the required key. */
	const int verdict = fit_loader_verify(fit, (uint64_t)fit_size, keys, (uint64_t)keys_size,
					      NULL, count_verdict, NULL);
	int image = fdt_path_offset(fit, "/images/sha256-rsa2048-pss");
	int len = 0;
	const char *data = fdt_getprop(fit, image, "data", &len);
	int no_sigs = 1;
	int ret = fit_image_verify_required_sigs(fit, image, data, (uint64_t)len, keys, &no_sigs);
	data_region owned_check;
	tree_region region = {0, 4};
	int ok = ret == 0 && no_sigs == 0 &&
		 fit_region_make_list(fit, &region, 1, &owned_check) == &owned_check &&
		 verdict == 1 && images_judged == 12 && images_verified == 6;
	free(keys);
	free(fit);
	printf("C program: %s\n", ok ? "image verified" : "verification FAILED");
	return ok ? 0 : 1;
}
