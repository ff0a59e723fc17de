// SPDX-License-Identifier: BSD-2-Clause
// Keys open in the session their request carries: a passphrase given to one
// session opens an encrypted key there and nowhere else, a key is opened
// once per session, and a request without a session leaves the platform's
// (image_set_key_pass) untouched.
#include "crypto/crypto.h"
#include "curvesign.h"
#include "imagelib.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A P-256 key in a PEM file enciphered under `pass`, in a directory of its
// own that goes with the object.
struct encrypted_key {
	std::string dir, path;

	explicit encrypted_key(const char *pass)
	{
		std::string tmpl =
			(std::filesystem::temp_directory_path() / "bw-keys-XXXXXX").string();
		dir = mkdtemp(tmpl.data());
		path = dir + "/p256.pem";
		bw::evp_pkey_ptr key(EVP_EC_gen("P-256"));
		FILE *f = std::fopen(path.c_str(), "w");
		EXPECT_TRUE(key && f);
		EXPECT_EQ(PEM_write_PrivateKey(f, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
					       const_cast<char *>(pass)),
			  1);
		std::fclose(f);
	}
	~encrypted_key()
	{
		std::remove(path.c_str());
		rmdir(dir.c_str());
	}
};

// Signs through the algorithm table's row, as the signer does, or through
// the module's C entry point.
int sign_with(const std::string &key_file, fit_key_session *keys, bool module = false)
{
	sign_context info{};
	info.key_file = key_file.c_str();
	info.algo_name = "sha256,ecdsa256";
	info.hash_algo = image_get_checksum_algo(info.algo_name);
	info.sig_algo = image_get_crypto_algo(info.algo_name);
	info.pad_algo = image_get_padding_algo("pkcs-1.5");
	info.keys = keys;
	const char data[] = "signed bytes";
	const data_region region = {data, sizeof data};
	uint8_t *sig = nullptr;
	uint32_t len = 0;
	testing::internal::CaptureStderr();
	const int ret = module ? ecdsa_sign(&info, &region, 1, &sig, &len)
			       : info.sig_algo->sign(&info, &region, 1, &sig, &len);
	testing::internal::GetCapturedStderr();
	std::free(sig);
	return ret;
}

TEST(key_session, a_passphrase_opens_keys_in_its_own_session_only)
{
	// No terminal to ask on: a key without its passphrase fails at once.
	const int saved_stdin = dup(STDIN_FILENO);
	const int null_fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(dup2(null_fd, STDIN_FILENO), 0);
	close(null_fd);

	const encrypted_key key("secret");
	fit_key_session given, other;
	ASSERT_EQ(given.set_pass("pass:secret", nullptr), 0);
	EXPECT_EQ(sign_with(key.path, &given), 0);
	EXPECT_EQ(given.keys.size(), 1u) << "opened once, kept for the run";
	EXPECT_EQ(sign_with(key.path, &given), 0);
	EXPECT_EQ(given.keys.size(), 1u);
	EXPECT_FALSE(given.failed);

	EXPECT_LT(sign_with(key.path, &other), 0);
	EXPECT_TRUE(other.failed);
	EXPECT_FALSE(image_keys_failed()) << "the platform's session saw none of it";
	EXPECT_FALSE(image_key_pass_given());

	// A request without a session through the table opens its key for the
	// call alone; through the module's C entry point, in the platform's
	// session, which has a passphrase only once it is given one.
	ASSERT_EQ(image_set_key_pass("pass:secret"), 0);
	EXPECT_LT(sign_with(key.path, nullptr), 0);
	EXPECT_EQ(sign_with(key.path, nullptr, true), 0);
	image_release_keys();
	EXPECT_LT(sign_with(key.path, nullptr, true), 0);
	EXPECT_TRUE(image_keys_failed());
	image_release_keys();

	dup2(saved_stdin, STDIN_FILENO);
	close(saved_stdin);
}

} // namespace
