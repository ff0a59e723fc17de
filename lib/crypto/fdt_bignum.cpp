// SPDX-License-Identifier: BSD-2-Clause
// Big numbers as tree properties: unsigned big-endian, left-padded to a
// fixed width so readers can size their buffers from the key size alone.
#include "crypto/crypto.h"

#include <libfdt.h>

#include <cerrno>
#include <vector>

extern "C" int fdt_add_bignum(void *blob, int noffset, const char *prop_name,
			      const struct bignum_st *num, int num_bits)
{
	if (!blob || !prop_name || !num || num_bits <= 0 || num_bits % 32 != 0)
		return -EINVAL;
	if (BN_is_negative(num) || BN_num_bits(num) > num_bits)
		return -EINVAL;
	std::vector<uint8_t> bytes(size_t(num_bits) / 8);
	if (BN_bn2binpad(num, bytes.data(), int(bytes.size())) < 0)
		return -EINVAL;
	return fdt_setprop(blob, noffset, prop_name, bytes.data(), int(bytes.size()));
}
