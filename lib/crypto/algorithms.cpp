// SPDX-License-Identifier: BSD-2-Clause
// The algorithm tables: checksums, signature algorithms and paddings, looked
// up by the names that signature nodes carry ("sha256,rsa2048", "pss").
#include "imagelib.h"
#include "crypto/crypto.h"
#include "crypto/ecdsa.h"

#include <cstring>
#include <string_view>

namespace {

// DigestInfo prefixes of PKCS#1 v1.5 (RFC 8017, section 9.2, note 1).
constexpr uint8_t der_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
				0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t der_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t der_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t der_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

constexpr hash_method hash_algos[] = {
	{"sha1", 20, der_sha1, sizeof(der_sha1), hash_calculate},
	{"sha256", 32, der_sha256, sizeof(der_sha256), hash_calculate},
	{"sha384", 48, der_sha384, sizeof(der_sha384), hash_calculate},
	{"sha512", 64, der_sha512, sizeof(der_sha512), hash_calculate},
};

constexpr sig_method crypto_algos[] = {
	{"rsa2048", 256, bw::rsa_sign, bw::rsa_add_verify_data, rsa_verify},
	{"rsa3072", 384, bw::rsa_sign, bw::rsa_add_verify_data, rsa_verify},
	{"rsa4096", 512, bw::rsa_sign, bw::rsa_add_verify_data, rsa_verify},
	{"ecdsa256", 32, bw::ecdsa_sign, bw::ecdsa_add_verify_data, ecdsa_tree_verify},
	{"ecdsa384", 48, bw::ecdsa_sign, bw::ecdsa_add_verify_data, ecdsa_tree_verify},
};

constexpr pad_method padding_algos[] = {
	{"pkcs-1.5"},
	{"pss"},
};

// "<hash>,<crypto>": the part before the comma, or all of a plain hash name.
std::string_view checksum_part(std::string_view full)
{
	return full.substr(0, full.find(','));
}

// The part after the first comma; empty when there is none.
std::string_view crypto_part(std::string_view full)
{
	const size_t comma = full.find(',');
	return comma == std::string_view::npos ? std::string_view{} : full.substr(comma + 1);
}

template <typename Row, size_t N>
const Row *find_row(const Row (&rows)[N], std::string_view name)
{
	for (const Row &row : rows)
		if (!name.empty() && name == row.name)
			return &row;
	return nullptr;
}

} // namespace

extern "C" const hash_method *image_get_checksum_algo(const char *full_name)
{
	return full_name ? find_row(hash_algos, checksum_part(full_name)) : nullptr;
}

extern "C" const sig_method *image_get_crypto_algo(const char *full_name)
{
	return full_name ? find_row(crypto_algos, crypto_part(full_name)) : nullptr;
}

extern "C" const pad_method *image_get_padding_algo(const char *name)
{
	return name ? find_row(padding_algos, name) : nullptr;
}

int bw::from_row(int ret)
{
	if (ret >= 0)
		return ret;
	switch (-ret) {
	case FDT_ERR_NOSPACE:
		return -FIT_ERR_NO_ROOM;
	case ENOENT:
	case ENOMEM:
	case EINVAL:
	case EIO:
		return ret;
	case 1: // OpenSSL would not start, or a node was missing
		return -FIT_ERR_IO;
	default:
		return -FIT_ERR_BAD_TREE;
	}
}
