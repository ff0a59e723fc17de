// SPDX-License-Identifier: BSD-2-Clause
// Deciphering the images of a fuzzed FIT with the fixed control tree's keys.
#include "fuzz_support.h"
#include "payloadcrypt.h"

#include <cstdlib>

using namespace bw::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	static const std::vector<uint8_t> keys = fixed_tree("control.dtb");
	image_set_host_blob(keys.data());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const tree_input fit(data, size);
	if (!fit.sound)
		return 0;
	each_subnode(fit.data(), "/images", [&](int node, const char *) {
		const int cipher = fdt_subnode_offset(fit.data(), node, "cipher");
		if (cipher < 0)
			return;
		int len = 0;
		const void *ciphered = fdt_getprop(fit.data(), node, "data", &len);
		if (!ciphered || len < 0)
			return;
		void *plain = nullptr;
		uint64_t plain_size = 0;
		if (fit_image_decrypt_data(fit.data(), node, cipher, ciphered, uint64_t(len),
					   &plain, &plain_size) == 0 &&
		    plain_size > uint64_t(len))
			__builtin_trap(); // deciphering never grows the data
		std::free(plain);
	});
	return 0;
}
