// SPDX-License-Identifier: BSD-2-Clause
// The cipher table and fit_image_decrypt_data over images that the OpenSSL
// command line enciphered (see tests/fixtures/generate and cipher-fit.dts).
#include "payloadcrypt.h"
#include "test_util.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace bw::test;

using tree = std::vector<uint8_t>;

// The FIT and its control tree, with room for edits; the control tree is
// the image library's host blob while the fixture lives.
struct cipher_trees : testing::Test {
	tree fit = load_tree("cipher-fit.dtb", 4096);
	tree keys = load_tree("cipher-keys.dtb", 4096);

	void SetUp() override
	{
		image_set_host_blob(keys.data());
	}
	void TearDown() override
	{
		image_set_host_blob(nullptr);
	}

	struct result {
		int ret;
		std::string out;
		std::vector<uint8_t> plain;
		bool untouched; // the out-parameters kept their sentinels
	};

	result decrypt(const char *image)
	{
		const int node =
			fdt_path_offset(fit.data(), (std::string("/images/") + image).c_str());
		return decrypt_at(node, fdt_subnode_offset(fit.data(), node, "cipher"));
	}

	result decrypt_at(int node, int cipher)
	{
		int len = 0;
		const void *data = fdt_getprop(fit.data(), node, "data", &len);
		void *const sentinel = &len;
		void *plain = sentinel;
		uint64_t size = 0xdeadbeef;
		result r{};
		r.out = stdout_of([&] {
			r.ret = fit_image_decrypt_data(fit.data(), node, cipher, data,
						       uint64_t(len < 0 ? 0 : len), &plain, &size);
		});
		r.untouched = plain == sentinel && size == 0xdeadbeef;
		if (r.ret == 0 && plain != sentinel) {
			const auto *p = static_cast<const uint8_t *>(plain);
			r.plain.assign(p, p + size);
			std::free(plain);
		}
		return r;
	}

	int node(tree &t, const char *path)
	{
		return node_at(t, path);
	}
};

TEST(cipher_table, three_aes_cbc_rows_in_order)
{
	struct row {
		const char *name;
		int key_len;
		const EVP_CIPHER *(*cipher)();
	} const want[] = {{"aes128", 16, EVP_aes_128_cbc},
			  {"aes192", 24, EVP_aes_192_cbc},
			  {"aes256", 32, EVP_aes_256_cbc}};
	ASSERT_EQ(std::size(cipher_algos), 3u);
	for (size_t i = 0; i < 3; i++) {
		const cipher_method &m = cipher_algos[i];
		EXPECT_STREQ(m.name, want[i].name);
		EXPECT_EQ(m.key_len, want[i].key_len);
		EXPECT_EQ(m.iv_len, 16);
		EXPECT_EQ(m.get_cipher(), want[i].cipher());
		EXPECT_EQ(m.encrypt, image_aes_encrypt);
		EXPECT_EQ(m.add_cipher_data, image_aes_add_cipher_data);
		EXPECT_EQ(m.decrypt, image_aes_decrypt);
	}
}

// A name selects a row only when it is the row's name: one that merely
// begins with it names another cipher (or none).
TEST(cipher_table, names_match_exactly)
{
	const struct {
		const char *name;
		const cipher_method *row;
	} cases[] = {
		{"aes128", &cipher_algos[0]},
		{"aes192", &cipher_algos[1]},
		{"aes256", &cipher_algos[2]},
		{"aes128-cbc", nullptr},
		{"aes256-gcm", nullptr},
		{"aes2560", nullptr},
		{"aes1920", nullptr},
		{"aes12", nullptr},
		{"aes", nullptr},
		{"", nullptr},
		{"AES128", nullptr},
		{"Aes256", nullptr},
		{"aes512", nullptr},
		{" aes128", nullptr},
	};
	for (const auto &c : cases)
		EXPECT_EQ(image_get_cipher_algo(c.name), c.row) << c.name;
}

// Data enciphered by `openssl enc` comes back exactly, whichever way the key
// node is named and the IV chosen.
TEST_F(cipher_trees, openssl_ciphertext_decrypts_to_the_original)
{
	const auto data = read_file(fixture_path("data.bin"));
	const auto block = read_file(fixture_path("block.bin"));
	const struct {
		const char *image;
		const std::vector<uint8_t> &plain;
	} cases[] = {{"aes128", data}, {"aes192", data}, {"block", block}};
	for (const auto &c : cases) {
		const result r = decrypt(c.image);
		EXPECT_EQ(r.ret, 0) << c.image << ": " << r.out;
		EXPECT_EQ(r.out, "") << c.image;
		EXPECT_TRUE(r.plain == c.plain) << c.image;
	}
}

// Every refusal of the request, in the order of the checks: the message is
// the only output, the result -1, the out-parameters untouched.
TEST_F(cipher_trees, refusals_print_their_message_and_touch_nothing)
{
	using edit = std::function<void(cipher_trees &)>;
	auto del = [](tree cipher_trees::*t, const char *path, const char *prop) -> edit {
		return [=](cipher_trees &f) {
			ASSERT_EQ(fdt_delprop((f.*t).data(), f.node(f.*t, path), prop), 0);
		};
	};
	auto set = [](tree cipher_trees::*t, const char *path, const char *prop,
		      const char *value) -> edit {
		return [=](cipher_trees &f) {
			ASSERT_EQ(
				fdt_setprop_string((f.*t).data(), f.node(f.*t, path), prop, value),
				0);
		};
	};
	const char *c128 = "/images/aes128/cipher";
	const char *k128 = "/cipher/key-aes128-aes128-iv";
	const struct {
		const char *what;
		const char *image;
		std::vector<edit> edits;
		std::string message;
	} cases[] = {
		{"algo missing",
		 "aes128",
		 {del(&cipher_trees::fit, c128, "algo")},
		 "Can't get algo name for cipher 'cipher' in image 'aes128'\n"},
		{"algo not a string",
		 "aes128",
		 {[](cipher_trees &f) {
			 ASSERT_EQ(fdt_setprop_u32(f.fit.data(),
						   f.node(f.fit, "/images/aes128/cipher"), "algo",
						   0x61657331),
				   0);
		 }},
		 "Can't get algo name for cipher 'cipher' in image 'aes128'\n"},
		{"key-name-hint missing",
		 "aes128",
		 {del(&cipher_trees::fit, c128, "key-name-hint")},
		 "Can't get key name\n"},
		{"no IV nor IV name",
		 "aes128",
		 {del(&cipher_trees::fit, c128, "iv-name-hint")},
		 "Can't get IV or IV name\n"},
		{"upper-case algo",
		 "aes128",
		 {set(&cipher_trees::fit, c128, "algo", "AES128")},
		 "Can't get cipher\n"},
		{"algo shorter than every row",
		 "aes128",
		 {set(&cipher_trees::fit, c128, "algo", "aes")},
		 "Can't get cipher\n"},
		{"algo longer than a row's name",
		 "aes128",
		 {set(&cipher_trees::fit, c128, "algo", "aes128-gcm")},
		 "Can't get cipher\n"},
		// The control tree's IV is the trusted one: one beside it in the
		// FIT would choose the first block of plain data.
		{"IV in the FIT and in the control tree",
		 "aes256",
		 {},
		 "Can't take IV from the FIT: cipher node '/cipher/key-aes256-aes256-iv' holds "
		 "it\n"},
		{"no plain size",
		 "aes128",
		 {del(&cipher_trees::fit, "/images/aes128", "data-size-unciphered")},
		 "Can't get size of unciphered data\n"},
		{"no key node",
		 "aes128",
		 {set(&cipher_trees::fit, c128, "key-name-hint", "other")},
		 "Can't found cipher node offset\n"},
		{"key node without key",
		 "aes128",
		 {del(&cipher_trees::keys, k128, "key")},
		 "Can't get key in cipher node '/cipher/key-aes128-aes128-iv'\n"},
		{"IV nowhere",
		 "aes128",
		 {del(&cipher_trees::keys, k128, "iv")},
		 "Can't get IV in cipher node '/cipher/key-aes128-aes128-iv'\n"},
		// The first failing check is the only one reported.
		{"several faults",
		 "aes128",
		 {del(&cipher_trees::fit, c128, "key-name-hint"),
		  del(&cipher_trees::fit, "/images/aes128", "data-size-unciphered"),
		  del(&cipher_trees::fit, c128, "algo")},
		 "Can't get algo name for cipher 'cipher' in image 'aes128'\n"},
		{"key checked before the key node's IV",
		 "aes128",
		 {del(&cipher_trees::keys, k128, "iv"), del(&cipher_trees::keys, k128, "key")},
		 "Can't get key in cipher node '/cipher/key-aes128-aes128-iv'\n"},
	};
	const tree fit0 = fit, keys0 = keys;
	for (const auto &c : cases) {
		fit = fit0;
		keys = keys0;
		image_set_host_blob(keys.data());
		for (const edit &e : c.edits)
			e(*this);
		const result r = decrypt(c.image);
		EXPECT_EQ(r.ret, -1) << c.what;
		EXPECT_EQ(r.out, c.message) << c.what;
		EXPECT_TRUE(r.untouched) << c.what;
	}
}

TEST_F(cipher_trees, image_and_cipher_offsets_that_are_no_nodes)
{
	result r = decrypt_at(-FDT_ERR_NOTFOUND, -FDT_ERR_NOTFOUND);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, "Can't get node name\n");
	EXPECT_TRUE(r.untouched);

	r = decrypt_at(node(fit, "/images/aes128"), -FDT_ERR_NOTFOUND);
	EXPECT_EQ(r.out, "Can't get algo name for cipher '(none)' in image 'aes128'\n");
	EXPECT_TRUE(r.untouched);
}

TEST_F(cipher_trees, no_control_tree_means_no_key_node)
{
	image_set_host_blob(nullptr);
	const result r = decrypt("aes192");
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, "Can't found cipher node offset\n");
}

// A path beyond 127 characters is looked up cut to its first 127.
TEST_F(cipher_trees, overlong_key_path_is_looked_up_cut_short)
{
	const std::string hint(150, 'k');
	const std::string full = "/cipher/key-aes128-" + hint + "-iv";
	const std::string cut = full.substr(0, 127);
	const int cipher = node(fit, "/images/aes128/cipher");
	ASSERT_EQ(fdt_setprop_string(fit.data(), cipher, "key-name-hint", hint.c_str()), 0);

	result r = decrypt("aes128");
	EXPECT_EQ(r.out, "Can't found cipher node offset\n");

	// Rename the key node to the cut path's last component.
	ASSERT_EQ(fdt_set_name(keys.data(), node(keys, "/cipher/key-aes128-aes128-iv"),
			       cut.substr(std::string("/cipher/").size()).c_str()),
		  0);
	r = decrypt("aes128");
	EXPECT_EQ(r.ret, 0) << r.out;
	EXPECT_TRUE(r.plain == read_file(fixture_path("data.bin")));

	// With the key gone, the message names the cut path.
	ASSERT_EQ(fdt_delprop(keys.data(), fdt_path_offset(keys.data(), cut.c_str()), "key"), 0);
	r = decrypt("aes128");
	EXPECT_EQ(r.out, "Can't get key in cipher node '" + cut + "'\n");
}

// The decrypt operation's own refusals come back as its result, not as -1,
// with no message of this module and the out-parameters untouched: keys and
// IVs that do not fit the row, and a plain size that the ciphertext and its
// padding do not bear out.
TEST_F(cipher_trees, decrypt_failures_are_passed_through)
{
	auto set_u32 = [](const char *path, const char *prop, uint32_t value) {
		return [=](cipher_trees &f) {
			ASSERT_EQ(fdt_setprop_u32(f.fit.data(), f.node(f.fit, path), prop, value),
				  0);
		};
	};
	auto set_iv = [](int len) {
		return [=](cipher_trees &f) {
			ASSERT_EQ(fdt_setprop(f.fit.data(), f.node(f.fit, "/images/aes192/cipher"),
					      "iv", "0123456789abcdef0", len),
				  0);
		};
	};
	const struct {
		const char *what;
		const char *image;
		std::function<void(cipher_trees &)> fault;
		int ret;
	} cases[] = {
		{"key one byte short", "aes192",
		 [](cipher_trees &f) {
			 ASSERT_EQ(fdt_setprop(f.keys.data(),
					       f.node(f.keys, "/cipher/key-aes192-aes192"), "key",
					       "0123456789abcdef01234567", 23),
				   0);
		 },
		 -EINVAL},
		{"IV one byte short", "aes192", set_iv(15), -EINVAL},
		{"IV one byte long", "aes192", set_iv(17), -EINVAL},
		{"ciphertext not whole blocks", "aes192",
		 [](cipher_trees &f) {
			 int len = 0;
			 const int n = f.node(f.fit, "/images/aes192");
			 fdt_getprop(f.fit.data(), n, "data", &len);
			 void *room = nullptr;
			 ASSERT_EQ(fdt_setprop_placeholder(f.fit.data(), n, "data", len - 1, &room),
				   0);
		 },
		 -EINVAL},
		// 3000 bytes take 3008 of ciphertext: 8 of padding.
		{"plain size beyond the ciphertext", "aes192",
		 set_u32("/images/aes192", "data-size-unciphered", 3009), -EINVAL},
		{"plain size more than a block short", "aes192",
		 set_u32("/images/aes192", "data-size-unciphered", 2991), -EINVAL},
		{"plain size cut to one block", "aes192",
		 set_u32("/images/aes192", "data-size-unciphered", 16), -EINVAL},
		{"padding taken for data", "aes192",
		 set_u32("/images/aes192", "data-size-unciphered", 3003), -EBADMSG},
		{"data taken for padding", "aes192",
		 set_u32("/images/aes192", "data-size-unciphered", 2992), -EBADMSG},
		{"whole blocks, padding block taken for data", "block",
		 set_u32("/images/block", "data-size-unciphered", 33), -EBADMSG},
	};
	const tree fit0 = fit, keys0 = keys;
	for (const auto &c : cases) {
		fit = fit0;
		keys = keys0;
		image_set_host_blob(keys.data());
		c.fault(*this);
		const result r = decrypt(c.image);
		EXPECT_EQ(r.ret, c.ret) << c.what;
		EXPECT_EQ(r.out, "") << c.what;
		EXPECT_TRUE(r.untouched) << c.what;
	}
}

} // namespace
