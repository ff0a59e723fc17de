// bootwright fit encrypt and fit decrypt as a user runs them, against the
// OpenSSL command line.
#include "fit_layouts.h"
#include "imagelib.h"
#include "run_tool.h"

#include <libfdt.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

std::string hex_of(const std::vector<uint8_t> &bytes)
{
	std::string s;
	char buf[3];
	for (uint8_t b : bytes) {
		std::snprintf(buf, sizeof(buf), "%02x", b);
		s += buf;
	}
	return s;
}

std::vector<uint8_t> prop_of(const tree &t, const char *path, const char *name)
{
	int len = 0;
	const auto *p = static_cast<const uint8_t *>(
		fdt_getprop(t.data(), fdt_path_offset(t.data(), path), name, &len));
	return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
}

// Deciphers `cipher` with `openssl enc -d`, which also checks the padding.
std::vector<uint8_t> openssl_decrypt(const scratch_dir &dir, int bits,
				     const std::vector<uint8_t> &cipher,
				     const std::vector<uint8_t> &key,
				     const std::vector<uint8_t> &iv)
{
	const std::string in = dir.file("openssl.in"), out = dir.file("openssl.out");
	write_file(in, cipher);
	const std::string cmd = std::string(BW_OPENSSL) + " enc -d -aes-" + std::to_string(bits) +
				"-cbc -K " + hex_of(key) + " -iv " + hex_of(iv) + " -in " + in +
				" -out " + out;
	EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
	auto plain = read_file(out);
	std::remove(in.c_str());
	std::remove(out.c_str());
	return plain;
}

tree fixture(const char *name)
{
	return read_file(fixture_path(name));
}

// The data size of an image, inline or external.
uint32_t u32_or_len(const tree &t, const char *path)
{
	int len = 0;
	const int node = fdt_path_offset(t.data(), path);
	if (fdt_getprop(t.data(), node, "data", &len))
		return uint32_t(len);
	return u32_of(t, node, "data-size");
}

TEST(fit_encrypt_command, openssl_deciphers_what_it_enciphers)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("enc.itb");
	const tree plain_fit = fixture("cipher-plain.dtb");
	tool_result r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
				  "--output", out, fixture_path("cipher-plain.dtb")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "3 images enciphered in '" + out + "', keys written to '" + ctl + "'\n");
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ctl.dtb", "enc.itb"}));
	EXPECT_TRUE(read_file(fixture_path("cipher-plain.dtb")) == plain_fit);

	const tree fit = read_file(out), keys = read_file(ctl);
	const auto iv = fixture("iv.bin");
	const struct {
		const char *image;
		int bits;
		const char *key_node;
		bool iv_in_key_node; // the IV came from a file
		const char *plain;
	} cases[] = {
		{"kernel", 256, "/cipher/key-aes256-aes256-iv", true, "data.bin"},
		{"fdt", 128, "/cipher/key-aes128-aes128", false, "fdt.bin"},
		{"ramdisk", 192, "/cipher/key-aes192-aes192-iv", true, "ramdisk.bin"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.image);
		const std::string image = std::string("/images/") + c.image;
		const auto key = fixture(("aes" + std::to_string(c.bits) + ".bin").c_str());
		const auto plain = fixture(c.plain);
		const auto cipher = prop_of(fit, image.c_str(), "data");
		EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
		EXPECT_EQ(prop_of(fit, image.c_str(), "data-size-unciphered"),
			  (std::vector<uint8_t>{0, 0, uint8_t(plain.size() >> 8),
						uint8_t(plain.size())}));
		EXPECT_TRUE(openssl_decrypt(dir, c.bits, cipher, key, iv) == plain);
		// Nowhere else either: the room made for the ciphertext held
		// stale bytes of the tree before it was written.
		EXPECT_EQ(std::search(fit.begin(), fit.end(), plain.begin(), plain.end()),
			  fit.end());

		EXPECT_TRUE(prop_of(keys, c.key_node, "key") == key);
		EXPECT_EQ(prop_of(keys, c.key_node, "iv"),
			  c.iv_in_key_node ? iv : std::vector<uint8_t>());

		const std::string plain_out = dir.file(std::string(c.image) + ".out");
		r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", c.image, "--output",
			      plain_out, out});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(r.out, "image '" + std::string(c.image) +
					 "': " + std::to_string(plain.size()) +
					 " bytes deciphered into '" + plain_out + "'\n");
		EXPECT_TRUE(read_file(plain_out) == plain);
	}
	// An image without a cipher node is left as it was.
	EXPECT_EQ(prop_of(fit, "/images/script", "data"),
		  prop_of(plain_fit, "/images/script", "data"));
	EXPECT_EQ(fdt_getprop(fit.data(), node_at(fit, "/images/script"), "data-size-unciphered",
			      nullptr),
		  nullptr);
}

TEST(fit_decrypt_command, deciphers_what_openssl_enciphered)
{
	scratch_dir dir;
	for (const char *image : {"aes128", "aes192", "aes256", "block"}) {
		const std::string out = dir.file(image);
		const tool_result r = run_tool({"fit", "decrypt", "--keys",
						fixture_path("cipher-keys.dtb"), "--image", image,
						"--output", out, fixture_path("cipher-fit.dtb")});
		ASSERT_EQ(r.status, 0) << image << r.out << r.err;
		EXPECT_TRUE(read_file(out) ==
			    fixture(std::string(image) == "block" ? "block.bin" : "data.bin"))
			<< image;
	}
}

TEST(fit_encrypt_command, encrypted_then_signed_verifies_and_decrypts)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), fit = dir.file("fit.itb");
	write_file(fit, fixture("cipher-plain.dtb"));
	tool_result r =
		run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, fit});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
		      "conf", fit});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "verify", "--keys", ctl, fit});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified\n"), std::string::npos);

	// The signature covers the cipher nodes: changing one breaks it.
	tree signed_fit = read_file(fit);
	const int n = node_at(signed_fit, "/images/kernel/cipher");
	ASSERT_EQ(fdt_setprop_inplace(signed_fit.data(), n, "key-name-hint", "aes25X", 7), 0);
	write_file(dir.file("bad.itb"), signed_fit);
	r = run_tool({"fit", "verify", "--keys", ctl, dir.file("bad.itb")});
	EXPECT_EQ(r.status, 1) << r.out;

	r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel", "--output",
		      dir.file("kernel"), fit});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(read_file(dir.file("kernel")) == fixture("data.bin"));
}

// Enciphering, signing, verifying and deciphering a FIT whose data lies
// after the tree: the ciphertext (longer than the data) goes where the data
// lay, the images after it move, and every step finds them again.
TEST(fit_encrypt_command, external_data_through_encrypt_sign_verify_decrypt)
{
	for (layout how : {layout::inline_data, layout::offset, layout::position}) {
		SCOPED_TRACE(layout_name(how));
		scratch_dir dir;
		const std::string ctl = dir.file("ctl.dtb"), fit = dir.file("fit.itb");
		const tree plain_fit = externalize(fixture("cipher-plain.dtb"), how);
		write_file(fit, plain_fit);
		tool_result r = run_tool(
			{"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, fit});
		ASSERT_EQ(r.status, 0) << r.err;
		tree ciphered = read_file(fit);
		// The script is not ciphered and stays byte for byte.
		const auto script_len = u32_or_len(plain_fit, "/images/script");
		EXPECT_EQ(
			tree(data_of(ciphered, "script"), data_of(ciphered, "script") + script_len),
			tree(data_of(const_cast<tree &>(plain_fit), "script"),
			     data_of(const_cast<tree &>(plain_fit), "script") + script_len));
		const tree data = fixture("data.bin");
		const tree cipher(data_of(ciphered, "kernel"),
				  data_of(ciphered, "kernel") + (data.size() / 16 + 1) * 16);
		EXPECT_TRUE(openssl_decrypt(dir, 256, cipher, fixture("aes256.bin"),
					    fixture("iv.bin")) == data);

		r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
			      "--require", "conf", fit});
		ASSERT_EQ(r.status, 0) << r.err;
		r = run_tool({"fit", "verify", "--keys", ctl, fit});
		EXPECT_EQ(r.status, 0) << r.out;
		for (const char *image : {"kernel", "fdt", "ramdisk"}) {
			const std::string out = dir.file(image);
			r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", image, "-o", out,
				      fit});
			ASSERT_EQ(r.status, 0) << r.err;
		}
		EXPECT_TRUE(read_file(dir.file("kernel")) == data);
		EXPECT_TRUE(read_file(dir.file("fdt")) == fixture("fdt.bin"));
		EXPECT_TRUE(read_file(dir.file("ramdisk")) == fixture("ramdisk.bin"));

		// Changed ciphertext: refused by verification, not deciphered.
		tree changed = read_file(fit);
		data_of(changed, "kernel")[20] ^= 1;
		write_file(dir.file("changed.itb"), changed);
		r = run_tool({"fit", "verify", "--keys", ctl, dir.file("changed.itb")});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.out.find("image 'kernel': FAILED (hash node 'hash-1' (sha256) does not "
				     "match"),
			  std::string::npos)
			<< r.out;
		r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel", "-o",
			      dir.file("changed.out"), dir.file("changed.itb")});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("does not match the data; not deciphered"), std::string::npos)
			<< r.err;
		EXPECT_EQ(access(dir.file("changed.out").c_str(), F_OK), -1);
	}
}

// A refused encryption leaves the FIT as it was and makes no control tree.
TEST(fit_encrypt_command, refusals_change_nothing)
{
	const struct {
		const char *what;
		std::function<void(tree &, const scratch_dir &)> edit;
		std::string message;
	} cases[] = {
		{"key file missing",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop_string(t.data(),
						      node_at(t, "/images/ramdisk/cipher"),
						      "key-name-hint", "nosuchkey"),
				   0);
		 },
		 "nosuchkey.bin"},
		{"key file too short for the row",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop_string(t.data(),
						      node_at(t, "/images/ramdisk/cipher"),
						      "key-name-hint", "aes128"),
				   0);
		 },
		 "aes128.bin has 16 bytes, aes192 needs 24\n"},
		{"IV in the node too short",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop(t.data(), node_at(t, "/images/fdt/cipher"), "iv",
					       "short", 5),
				   0);
		 },
		 "AES: IV for key 'aes128' has 5 bytes, aes128 needs 16\n"},
		{"unknown cipher",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop_string(t.data(), node_at(t, "/images/fdt/cipher"),
						      "algo", "AES128"),
				   0);
		 },
		 "Image 'fdt': unknown cipher 'AES128'\n"},
		{"already ciphered",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop_u32(t.data(), node_at(t, "/images/fdt"),
						   "data-size-unciphered", 777),
				   0);
		 },
		 "Image 'fdt' is already ciphered\n"},
		// Decryption looks up at most 127 characters of the key node path, so
		// a key written under a longer one could never be found.
		{"key node path too long to be found",
		 [](tree &t, const scratch_dir &) {
			 ASSERT_EQ(fdt_setprop_string(t.data(), node_at(t, "/images/fdt/cipher"),
						      "key-name-hint",
						      std::string(110, 'k').c_str()),
				   0);
		 },
		 "is longer than 127 characters\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		tree t = load_tree("cipher-plain.dtb", 1024);
		c.edit(t, dir);
		ASSERT_EQ(fdt_pack(t.data()), 0);
		t.resize(fdt_totalsize(t.data()));
		const std::string fit = dir.file("fit.itb");
		write_file(fit, t);
		const tool_result r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR,
						"--keys", dir.file("ctl.dtb"), fit});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("enciphering failed"), std::string::npos) << r.err;
		EXPECT_TRUE(read_file(fit) == t);
		EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"fit.itb"}));
	}
}

// Data deciphered piece by piece comes out as `openssl enc -d` deciphers the
// stored ciphertext, for sizes around a block and past the first piece, with
// the data in the tree or after it; changed ciphertext past the first piece
// leaves no output, not even a part.
TEST(fit_decrypt_command, streamed_output_is_what_openssl_deciphers)
{
	const size_t piece = IMAGE_PLAIN_PIECE;
	for (const bool external : {false, true}) {
		// The last is more than the hash check may run ahead of or
		// behind deciphering, which it does on a thread of its own.
		for (const size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17),
					  piece - 16, piece + 1, size_t(3 << 20) + 5}) {
			SCOPED_TRACE((external ? "after the tree, " : "inline, ") +
				     std::to_string(size));
			scratch_dir dir;
			tree plain(size);
			for (size_t i = 0; i < size; i++)
				plain[i] = uint8_t(i * 7 + i / 251);
			write_file(dir.file("kernel.bin"), plain);
			std::FILE *its = std::fopen(dir.file("fit.its").c_str(), "w");
			ASSERT_NE(its, nullptr);
			std::fputs("/dts-v1/;\n/ { images { kernel {\n"
				   "  data = /incbin/(\"kernel.bin\");\n"
				   "  hash-1 { algo = \"sha256\"; };\n"
				   "  hash-2 { algo = \"crc32\"; };\n"
				   "  cipher { algo = \"aes256\"; key-name-hint = \"aes256\";\n"
				   "    iv-name-hint = \"iv\"; };\n"
				   "}; }; };\n",
				   its);
			std::fclose(its);
			const std::string fit = dir.file("fit.itb"), ctl = dir.file("ctl.dtb");
			std::vector<std::string> create = {
				"fit", "create", "--its", dir.file("fit.its"), "--output", fit};
			if (external)
				create.push_back("--external");
			tool_result r = run_tool(create);
			ASSERT_EQ(r.status, 0) << r.err;
			r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
				      fit});
			ASSERT_EQ(r.status, 0) << r.err;
			// The hash nodes are filled over the ciphertext.
			r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, fit});
			ASSERT_EQ(r.status, 0) << r.err;

			tree stored = read_file(fit);
			const size_t cipher_size = (size / 16 + 1) * 16;
			const tree cipher(data_of(stored, "kernel"),
					  data_of(stored, "kernel") + cipher_size);
			const std::string out = dir.file("plain.out");
			r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel",
				      "--output", out, fit});
			ASSERT_EQ(r.status, 0) << r.err;
			const tree deciphered = read_file(out);
			EXPECT_TRUE(deciphered == openssl_decrypt(dir, 256, cipher,
								  fixture("aes256.bin"),
								  fixture("iv.bin")));
			EXPECT_TRUE(deciphered == plain);
			if (size <= piece)
				continue;

			// The last block changed: everything before it was deciphered
			// and written already when the hash nodes tell.
			data_of(stored, "kernel")[cipher_size - 1] ^= 0x80;
			write_file(fit, stored);
			write_file(out, {1, 2, 3});
			r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel",
				      "--output", out, fit});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_NE(r.err.find("image 'kernel': hash node 'hash-1' (sha256) does not "
					     "match the data; not deciphered\n"),
				  std::string::npos)
				<< r.err;
			EXPECT_TRUE(read_file(out) == (tree{1, 2, 3}));
			EXPECT_EQ(files_in(dir.path()),
				  (std::vector<std::string>{"ctl.dtb", "fit.itb", "fit.its",
							    "kernel.bin", "plain.out"}));
		}
	}
}

// A refused decryption exits 1 and writes nothing; an output file that
// already exists is left as it was.
TEST(fit_decrypt_command, refusals_write_nothing)
{
	scratch_dir dir;
	tree odd = load_tree("cipher-fit.dtb", 64);
	{
		const int n = node_at(odd, "/images/aes128");
		int len = 0;
		fdt_getprop(odd.data(), n, "data", &len);
		void *room = nullptr;
		ASSERT_EQ(fdt_setprop_placeholder(odd.data(), n, "data", len - 3, &room), 0);
	}
	write_file(dir.file("odd.itb"), odd);
	tree short_key = load_tree("cipher-keys.dtb", 64);
	ASSERT_EQ(fdt_setprop(short_key.data(), node_at(short_key, "/cipher/key-aes192-aes192"),
			      "key", "short", 5),
		  0);
	write_file(dir.file("short-key.dtb"), short_key);
	write_file(dir.file("existing"), {1, 2, 3});

	const std::string keys = fixture_path("cipher-keys.dtb"),
			  fit = fixture_path("cipher-fit.dtb");
	const struct {
		const char *what;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{"no key node",
		 {"--keys", fixture_path("keys-empty.dtb"), "--image", "aes192", fit},
		 1,
		 "Can't found cipher node offset\n",
		 "image 'aes192' was not deciphered"},
		{"short key",
		 {"--keys", dir.file("short-key.dtb"), "--image", "aes192", fit},
		 1,
		 "",
		 "AES: key 'aes192' has 5 bytes, aes192 needs 24\n"},
		{"odd ciphertext",
		 {"--keys", keys, "--image", "aes128", dir.file("odd.itb")},
		 1,
		 "",
		 "not a whole number of 16-byte blocks"},
		{"image not ciphered",
		 {"--keys", keys, "--image", "script", fixture_path("cipher-plain.dtb")},
		 1,
		 "",
		 "image 'script' is not ciphered"},
		{"cipher node on plain data",
		 {"--keys", keys, "--image", "kernel", fixture_path("cipher-plain.dtb")},
		 1,
		 "Can't get size of unciphered data\n",
		 "image 'kernel' was not deciphered"},
		{"no such image",
		 {"--keys", keys, "--image", "nope", fit},
		 2,
		 "",
		 "no image 'nope'"},
		{"no --image", {"--keys", keys, fit}, 2, "", "usage: bootwright fit decrypt"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *target : {"plain", "existing"}) {
			std::vector<std::string> args = {"fit", "decrypt", "--output",
							 dir.file(target)};
			args.insert(args.end(), c.args.begin(), c.args.end());
			const tool_result r = run_tool(args);
			EXPECT_EQ(r.status, c.status) << r.out << r.err;
			EXPECT_EQ(r.out, c.out);
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		}
		EXPECT_EQ(files_in(dir.path()),
			  (std::vector<std::string>{"existing", "odd.itb", "short-key.dtb"}));
		EXPECT_TRUE(read_file(dir.file("existing")) == (tree{1, 2, 3}));
	}
}

} // namespace
