// The image library's AES services on their own: round trips, and refusals
// of keys, IVs and data that do not fit the row, with every buffer exactly
// as long as its content so that a read past it is caught under ASan.
#include "payloadcrypt.h"
#include "test_util.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

namespace {

using namespace bw::test;

// A heap copy of exactly `n` bytes.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t> &bytes)
{
	// For an empty vector this is still a non-null, zero-length allocation, so an empty key
	// reaches the library as a valid pointer with length 0.
	auto p = std::make_unique<uint8_t[]>(bytes.size());
	// data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
	if (!bytes.empty())
		std::memcpy(p.get(), bytes.data(), bytes.size());
	return p;
}

// Bytes count up from start and wrap after 255, so two runs with the same start agree over their
// common length.
std::vector<uint8_t> counting(size_t n, uint8_t start)
{
	std::vector<uint8_t> v(n);
	std::iota(v.begin(), v.end(), start);
	return v;
}

// Owns the key and IV that info points into, so a request must outlive each call that is given its
// info. The lengths are the caller's and may disagree with the row on purpose.
struct request {
	std::unique_ptr<uint8_t[]> key, iv;
	cipher_context info{};

	request(const cipher_method &row, size_t key_len, size_t iv_len)
		: key(exact(counting(key_len, 1))), iv(exact(counting(iv_len, 101)))
	{
		info.key_name = "test";
		info.algo_name = row.name;
		info.cipher = &row;
		info.key = key.get();
		info.key_len = int32_t(key_len);
		info.iv = iv.get();
		info.iv_len = int32_t(iv_len);
	}
};

TEST(image_aes, encipher_then_decipher_every_size_and_row)
{
	for (const cipher_method &row : cipher_algos) {
		// The sizes sit on both sides of one and two 16-byte blocks; 4101 is 256 blocks and 5
		// bytes.
		for (size_t size : {0, 1, 15, 16, 17, 31, 32, 4101}) {
			request r(row, size_t(row.key_len), size_t(row.iv_len));
			const auto plain = counting(size, 7);
			const auto plain_copy = exact(plain);
			void *cipher = nullptr;
			uint64_t cipher_size = 0;
			ASSERT_EQ(image_aes_encrypt(&r.info, plain_copy.get(), size, &cipher,
						    &cipher_size),
				  0);
			// PKCS#7: always a block of padding, partial or whole.
			EXPECT_EQ(cipher_size, (size / 16 + 1) * 16) << row.name << " " << size;
			// The output is the caller's to free; owning it here also frees it when a later ASSERT
			// leaves the test early.
			std::unique_ptr<void, decltype(&std::free)> owned(cipher, std::free);
			if (size) {
				// Compares the first block at most. Key, IV and data are fixed, so even the
				// one-byte case gives the same answer on each run.
				EXPECT_NE(std::memcmp(cipher, plain.data(),
						      std::min<size_t>(size, 16)),
					  0);
			}

			// Deciphering learns the plain length from info, not from the padded ciphertext.
			r.info.size_unciphered = size;
			void *back = nullptr;
			// Starts at 1 so that the empty case passes only if the call really writes 0.
			uint64_t back_size = 1;
			ASSERT_EQ(
				image_aes_decrypt(&r.info, cipher, cipher_size, &back, &back_size),
				0);
			EXPECT_EQ(back_size, size);
			EXPECT_TRUE(std::equal(plain.begin(), plain.end(),
					       static_cast<uint8_t *>(back)))
				<< row.name << " " << size;
			std::free(back);
		}
	}
}

TEST(image_aes, refuses_what_does_not_fit_the_row)
{
	const cipher_method &row = cipher_algos[2];
	const auto cipher = exact(counting(64, 3));
	// Each row breaks one rule on an otherwise fitting request: 63 bytes still exceed the 50 of
	// plain data but are not whole blocks, while 48 bytes are three whole blocks but cannot hold
	// 49.
	const struct {
		const char *what;
		size_t key_len, iv_len;
		uint64_t cipher_size, plain_size;
	} cases[] = {
		{"key one byte short", 31, 16, 64, 50},
		{"empty key", 0, 16, 64, 50},
		{"IV one byte short", 32, 15, 64, 50},
		{"ciphertext not whole blocks", 32, 16, 63, 50},
		{"ciphertext of one byte", 32, 16, 1, 1},
		{"plain size beyond the ciphertext", 32, 16, 48, 49},
	};
	for (const auto &c : cases) {
		request r(row, c.key_len, c.iv_len);
		r.info.size_unciphered = c.plain_size;
		// An address the library could not have allocated; with the size of 77 it shows that a
		// refused call leaves both outputs untouched.
		void *const sentinel = &r;
		void *out = sentinel;
		uint64_t size = 77;
		testing::internal::CaptureStderr();
		EXPECT_EQ(image_aes_decrypt(&r.info, cipher.get(), c.cipher_size, &out, &size),
			  -EINVAL)
			<< c.what;
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err, "") << c.what;
		EXPECT_TRUE(out == sentinel && size == 77) << c.what;

		void *enc = sentinel;
		// Only a bad key or IV concerns enciphering. In the ciphertext rows both fit, so the same
		// call would have no reason to fail.
		if (c.key_len < 32 || c.iv_len < 16) {
			testing::internal::CaptureStderr();
			EXPECT_EQ(image_aes_encrypt(&r.info, cipher.get(), 16, &enc, &size),
				  -EINVAL)
				<< c.what;
			// Ends the capture, which must happen before the next one starts; the text itself is
			// not checked.
			testing::internal::GetCapturedStderr();
			EXPECT_EQ(enc, sentinel);
		}
	}
}

// Keys and IVs longer than the row's are used for their first bytes, as
// OpenSSL takes them; an empty ciphertext deciphers to empty data.
TEST(image_aes, longer_key_and_empty_data)
{
	const cipher_method &row = cipher_algos[0];
	// Both keys count from 1 and both IVs from 101, so the 40-byte key and 20-byte IV begin with
	// exactly the 16 bytes of the shorter ones.
	request longer(row, 40, 20), exact_len(row, 16, 16);
	const auto plain = counting(100, 9);
	void *c1 = nullptr, *c2 = nullptr;
	uint64_t n1 = 0, n2 = 0;
	ASSERT_EQ(image_aes_encrypt(&longer.info, plain.data(), plain.size(), &c1, &n1), 0);
	ASSERT_EQ(image_aes_encrypt(&exact_len.info, plain.data(), plain.size(), &c2, &n2), 0);
	// Must stop the test on a difference, since n1 bounds the read of both buffers below.
	ASSERT_EQ(n1, n2);
	EXPECT_EQ(std::memcmp(c1, c2, n1), 0);
	std::free(c1);
	std::free(c2);

	exact_len.info.size_unciphered = 0;
	void *out = nullptr;
	uint64_t size = 5;
	ASSERT_EQ(image_aes_decrypt(&exact_len.info, "", 0, &out, &size), 0);
	EXPECT_EQ(size, 0u);
	// Empty data still comes back as a real buffer, which the caller frees.
	EXPECT_NE(out, nullptr);
	std::free(out);
}

TEST(fit_cipher_props, algo_and_plain_size_are_read_strictly)
{
	std::vector<uint8_t> t(1024);
	ASSERT_EQ(fdt_create_empty_tree(t.data(), int(t.size())), 0);
	const int n = fdt_add_subnode(t.data(), 0, "image");
	ASSERT_GE(n, 0);
	const char *algo = nullptr;
	uint64_t size = 0;
	EXPECT_NE(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	EXPECT_NE(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);

	// Length 6 stores the letters without their terminator, so the value is not a string.
	ASSERT_EQ(fdt_setprop(t.data(), n, "algo", "aes128", 6), 0); // no NUL
	EXPECT_NE(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	ASSERT_EQ(fdt_setprop_string(t.data(), n, "algo", "aes128"), 0);
	EXPECT_EQ(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	EXPECT_STREQ(algo, "aes128");

	// Eight bytes are refused even though the number is small: the property must be a single
	// 32-bit cell.
	ASSERT_EQ(fdt_setprop_u64(t.data(), n, "data-size-unciphered", 5), 0);
	EXPECT_NE(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);
	// The top bit is set, so a value read as signed would widen to 0xfffffffffffffff0 and fail the
	// comparison.
	ASSERT_EQ(fdt_setprop_u32(t.data(), n, "data-size-unciphered", 0xfffffff0u), 0);
	EXPECT_EQ(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);
	EXPECT_EQ(size, 0xfffffff0u);
}

} // namespace
