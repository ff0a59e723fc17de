/* A C11 user of the installed library: it verifies one image of a signed
 * FIT against a control tree, and checks a few results of the interface. */
#include <bootwright/bigpow.h>
#include <bootwright/bootromhdr.h>
#include <bootwright/imagelib.h>
#include <bootwright/payloadcrypt.h>
#include <bootwright/treeauth.h>

#include <libfdt.h>

#include <stdio.h>
#include <stdlib.h>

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
	return buf;
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const sig_method *rsa = image_get_crypto_algo("sha256,rsa2048");
	if (!rsa || rsa->key_len != 256 || bigpow_sw(NULL, 0, NULL, NULL) != -9 ||
	    ~pbl_crc32(0, "123456789", 9) != 0xFC891918u || IMAGE_TYPE_SOCFPGA_V1 != 35 ||
	    image_get_cipher_algo("aes256-cbc") != &cipher_algos[2] || cipher_algos[2].key_len != 32) {
		fprintf(stderr, "interface results are off\n");
		return 1;
	}
	void *keys = read_all(argv[1]);
	void *fit = read_all(argv[2]);
	if (!keys || !fit)
		return 2;
	int image = fdt_path_offset(fit, "/images/sha256-rsa2048-pss");
	int len = 0;
	const char *data = fdt_getprop(fit, image, "data", &len);
	int no_sigs = 1;
	int ret = fit_image_verify_required_sigs(fit, image, data, (uint64_t)len, keys, &no_sigs);
	data_region owned_check;
	tree_region region = {0, 4};
	int ok = ret == 0 && no_sigs == 0 &&
		 fit_region_make_list(fit, &region, 1, &owned_check) == &owned_check;
	free(keys);
	free(fit);
	printf("C program: %s\n", ok ? "image verified" : "verification FAILED");
	return ok ? 0 : 1;
}
