// SPDX-License-Identifier: BSD-2-Clause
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
#include <map>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

// Runs the bootwright command line on scratch copies of FIT trees and checks exit status, messages
// and the bytes left on disk. The usual path is to create or copy a FIT, encrypt it, sign it, then
// verify, decrypt or extract; encryption comes first because hashes and signatures have to cover
// the ciphertext. Encrypt writes the keys into a control tree file, sign may add its required key
// there, and the later commands read it. Expected plain data comes from fixtures or a generated
// pattern, with openssl as an independent check. Refusal tests also look for leftover or altered
// files.
std::string hex_of(const std::vector<uint8_t> &bytes)
{
	std::string s;
	// Two hex digits plus the terminating NUL that snprintf writes; a byte of 0x0a becomes "0a",
	// so the digits stay aligned for openssl.
	char buf[3];
	for (uint8_t b : bytes) {
		std::snprintf(buf, sizeof(buf), "%02x", b);
		s += buf;
	}
	return s;
}

// A missing node or property gives an empty vector: the negative offset from fdt_path_offset makes
// fdt_getprop return null, and the last line turns that into no bytes. A property that is present
// but empty gives the same result, so callers cannot tell the two apart.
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
	// -K and -iv hand over the key and IV as hex, so openssl derives nothing from a password and
	// expects no salt header: the input is the bare ciphertext. The key must have as many bytes as
	// `bits` asks for, 24 for 192 for instance.
	const std::string cmd = std::string(BW_OPENSSL) + " enc -d -aes-" + std::to_string(bits) +
				"-cbc -K " + hex_of(key) + " -iv " + hex_of(iv) + " -in " + in +
				" -out " + out;
	// EXPECT and not ASSERT, because a function that returns a value cannot hold a fatal
	// assertion. Bad padding makes openssl exit non-zero, so it is reported here with the command.
	EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
	auto plain = read_file(out);
	// Both files go away again because some callers later compare the whole directory listing with
	// an exact list of names.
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
	// A "data" property means the bytes are inside the tree and its length is the size. Without
	// one the data lies after the tree and the size is read from "data-size".
	if (fdt_getprop(t.data(), node, "data", &len))
		return uint32_t(len);
	return u32_of(t, node, "data-size");
}

TEST(fit_encrypt_command, openssl_deciphers_what_it_enciphers)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("enc.itb");
	const tree plain_fit = fixture("cipher-plain.dtb");
	// With --output the result goes to a new file, so the input fixture must stay as it is; the
	// comparison with `plain_fit` below checks that. Other tests leave the option out and have the
	// FIT rewritten in place.
	tool_result r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
				  "--output", out, fixture_path("cipher-plain.dtb")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "3 images enciphered in '" + out + "', keys written to '" + ctl + "'\n");
	// The exact listing also proves that no temporary file is left beside the two results.
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ctl.dtb", "enc.itb"}));
	EXPECT_TRUE(read_file(fixture_path("cipher-plain.dtb")) == plain_fit);

	const tree fit = read_file(out), keys = read_file(ctl);
	const auto iv = fixture("iv.bin");
	const struct {
		const char *image;
		int bits;
		// Node that encrypt makes in the control tree. Its name is built from the cipher and key
		// names, and the IV's name is appended when the IV came from a file.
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
		// The padding adds 1 to 16 bytes, so data that already fills its last block grows by a
		// whole one: 15 bytes become 16, while 16 become 32.
		EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
		// Device tree cells are big-endian. The two upper bytes are written as zero, so this holds
		// for plain fixtures smaller than 65536 bytes; 777 would be 00 00 03 09.
		EXPECT_EQ(prop_of(fit, image.c_str(), "data-size-unciphered"),
			  (std::vector<uint8_t>{0, 0, uint8_t(plain.size() >> 8),
						uint8_t(plain.size())}));
		// The same iv.bin serves the three images: for "fdt" it is carried by the cipher node in
		// the FIT, for the others it was read from the key directory.
		EXPECT_TRUE(openssl_decrypt(dir, c.bits, cipher, key, iv) == plain);
		// Nowhere else either: the room made for the ciphertext held
		// stale bytes of the tree before it was written.
		EXPECT_EQ(std::search(fit.begin(), fit.end(), plain.begin(), plain.end()),
			  fit.end());

		EXPECT_TRUE(prop_of(keys, c.key_node, "key") == key);
		// When the IV stays in the FIT the key node has no "iv" property, and prop_of returns the
		// empty vector expected here.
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
	// The presence of "data-size-unciphered" marks an image as ciphered, so encrypt must not add
	// it to an image it skipped.
	EXPECT_EQ(fdt_getprop(fit.data(), node_at(fit, "/images/script"), "data-size-unciphered",
			      nullptr),
		  nullptr);
}

// The fixture's images have no hash node: nothing vouches for their data
// but the user's --unverified.
TEST(fit_decrypt_command, deciphers_what_openssl_enciphered)
{
	scratch_dir dir;
	// The three images cover two key lengths and, with "block", a separate plain file. Each is
	// tried twice with the same arguments, first to see the refusal and then with --unverified
	// added, so that the option is the sole difference between the runs.
	for (const char *image : {"aes128", "aes192", "block"}) {
		const std::string out = dir.file(image);
		std::vector<std::string> args = {
			"fit", "decrypt",  "--keys", fixture_path("cipher-keys.dtb"), "--image",
			image, "--output", out,      fixture_path("cipher-fit.dtb")};
		tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 1) << image;
		EXPECT_NE(
			r.err.find("image '" + std::string(image) +
				   "': nothing authenticates its data: the control tree requires "
				   "no key and it has no sha1, sha256, sha384 or sha512 hash "
				   "value (--unverified takes it all the same); not deciphered\n"),
			std::string::npos)
			<< r.err;
		// The refusal must come before an output file appears, not leave an empty or partial one
		// behind.
		EXPECT_EQ(access(out.c_str(), F_OK), -1);

		args.push_back("--unverified");
		r = run_tool(args);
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
	// Without --output the FIT is rewritten in place. Encrypt creates the control tree here and
	// sign then adds its public key to the same file, so later commands find the cipher key and
	// the required signature key together.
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
	// fdt_setprop_inplace takes a value of exactly the old length: "aes25X" and its NUL are 7
	// bytes, as "aes256" was. Nothing in the tree moves, so the changed name alone must break the
	// signature.
	ASSERT_EQ(fdt_setprop_inplace(signed_fit.data(), n, "key-name-hint", "aes25X", 7), 0);
	write_file(dir.file("bad.itb"), signed_fit);
	r = run_tool({"fit", "verify", "--keys", ctl, dir.file("bad.itb")});
	EXPECT_EQ(r.status, 1) << r.out;

	// No --unverified is needed, since the configuration signature required by the control tree
	// vouches for the image.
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
		// The bytes are compared at their own place in each file, because the script may have
		// moved when the ciphertext before it grew. data_of takes a tree it could modify, hence
		// the casts on the constant copy.
		EXPECT_EQ(
			tree(data_of(ciphered, "script"), data_of(ciphered, "script") + script_len),
			tree(data_of(const_cast<tree &>(plain_fit), "script"),
			     data_of(const_cast<tree &>(plain_fit), "script") + script_len));
		const tree data = fixture("data.bin");
		// The length is worked out from the plain size and not read from the tree, so a ciphertext
		// stored too short or without its padding block shows up when openssl deciphers it.
		const tree cipher(data_of(ciphered, "kernel"),
				  data_of(ciphered, "kernel") + (data.size() / 16 + 1) * 16);
		EXPECT_TRUE(openssl_decrypt(dir, 256, cipher, fixture("aes256.bin"),
					    fixture("iv.bin")) == data);

		r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
			      "--require", "conf", fit});
		ASSERT_EQ(r.status, 0) << r.err;
		r = run_tool({"fit", "verify", "--keys", ctl, fit});
		EXPECT_EQ(r.status, 0) << r.out;
		// Deciphering each ciphered image, and not just the first, shows that the offsets written
		// for data that moved are right.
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
		// Byte 20 lies in the second 16-byte block. One flipped bit changes neither sizes nor
		// offsets, so the tree still parses and the hash over the data has to catch it.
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
		// Decrypt makes the same checks itself and does not rely on the user having run verify
		// before.
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("configuration 'conf-1' does not verify (image 'kernel': "
				     "hash node 'hash-1' (sha256) does not match the data); not "
				     "deciphered"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(access(dir.file("changed.out").c_str(), F_OK), -1);
	}
}

// A refused encryption leaves the FIT as it was and makes no control tree.
TEST(fit_encrypt_command, refusals_change_nothing)
{
	const struct {
		const char *what;
		// Returns void because the ASSERT macros need that. A failed one leaves the lambda alone
		// and not the test, but the failure is still recorded.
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
			 // The ramdisk is ciphered with aes192, so naming the aes128 key makes the tool find a
			 // file that exists but holds 16 bytes where 24 are needed.
			 ASSERT_EQ(fdt_setprop_string(t.data(),
						      node_at(t, "/images/ramdisk/cipher"),
						      "key-name-hint", "aes128"),
				   0);
		 },
		 "aes128.bin has 16 bytes, aes192 needs 24\n"},
		{"IV in the node too short",
		 [](tree &t, const scratch_dir &) {
			 // Five bytes without the NUL. An IV is one AES block, 16 bytes, whatever the key
			 // length.
			 ASSERT_EQ(fdt_setprop(t.data(), node_at(t, "/images/fdt/cipher"), "iv",
					       "short", 5),
				   0);
		 },
		 "AES: IV for key 'aes128' has 5 bytes, aes128 needs 16\n"},
		{"unknown cipher",
		 [](tree &t, const scratch_dir &) {
			 // Cipher names are matched with regard to case: "aes128" is known, "AES128" is not.
			 ASSERT_EQ(fdt_setprop_string(t.data(), node_at(t, "/images/fdt/cipher"),
						      "algo", "AES128"),
				   0);
		 },
		 "Image 'fdt': unknown cipher 'AES128'\n"},
		{"already ciphered",
		 [](tree &t, const scratch_dir &) {
			 // Having the property is enough to be taken for ciphered, whatever size it states.
			 // Without this check a second run would encipher the ciphertext.
			 ASSERT_EQ(fdt_setprop_u32(t.data(), node_at(t, "/images/fdt"),
						   "data-size-unciphered", 777),
				   0);
		 },
		 "Image 'fdt' is already ciphered\n"},
		// Decryption looks up at most 127 characters of the key node path, so
		// a key written under a longer one could never be found.
		{"key node path too long to be found",
		 [](tree &t, const scratch_dir &) {
			 // "/cipher/key-aes128-" has 19 characters, and with 110 more the path has 129, two
			 // over the limit.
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
		// The 1024 spare bytes give the edits room to add or lengthen properties; libfdt does not
		// grow the buffer and would return an error instead.
		tree t = load_tree("cipher-plain.dtb", 1024);
		c.edit(t, dir);
		// Packing drops the unused room, and the resize makes the vector end where the tree ends,
		// so the file written is a compact FIT like one a user would have.
		ASSERT_EQ(fdt_pack(t.data()), 0);
		t.resize(fdt_totalsize(t.data()));
		const std::string fit = dir.file("fit.itb");
		write_file(fit, t);
		const tool_result r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR,
						"--keys", dir.file("ctl.dtb"), fit});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("enciphering failed"), std::string::npos) << r.err;
		// Each edit spoils one image while the others could still be enciphered. The whole file
		// must be unchanged, so a failure on one image has to discard the work on the rest as
		// well.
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
	// The tool's own constant, so that the sizes below stay around the piece boundary if it is
	// ever changed.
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
			// Without the i / 251 term the pattern would repeat every 256 bytes, and data taken
			// from the wrong place could look right. With it, byte 0 is 0 while byte 256 is 1792 +
			// 1, which is 1 as a byte.
			for (size_t i = 0; i < size; i++)
				plain[i] = uint8_t(i * 7 + i / 251);
			write_file(dir.file("kernel.bin"), plain);
			// The source names kernel.bin without a directory, so the file has to be written next
			// to fit.its.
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
			// An empty image still has one block of ciphertext, all padding: size 0 gives 16, as
			// 15 does, while 16 and 17 both give 32.
			const size_t cipher_size = (size / 16 + 1) * 16;
			const tree cipher(data_of(stored, "kernel"),
					  data_of(stored, "kernel") + cipher_size);
			const std::string out = dir.file("plain.out");
			// The sign step ran without --keys, so the control tree requires no key. The sha256
			// value made over the ciphertext is what lets this run go ahead without --unverified.
			r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel",
				      "--output", out, fit});
			ASSERT_EQ(r.status, 0) << r.err;
			const tree deciphered = read_file(out);
			// Two separate checks: agreement with openssl on the stored bytes, then agreement with
			// the input. The first would still point at the deciphering side if encryption were at
			// fault.
			EXPECT_TRUE(deciphered == openssl_decrypt(dir, 256, cipher,
								  fixture("aes256.bin"),
								  fixture("iv.bin")));
			EXPECT_TRUE(deciphered == plain);
			// The changed-ciphertext part is about output already produced when the mismatch is
			// found, so it runs just for the sizes that exceed one piece.
			if (size <= piece)
				continue;

			// The last block changed: everything before it was deciphered
			// and written already when the hash nodes tell.
			data_of(stored, "kernel")[cipher_size - 1] ^= 0x80;
			write_file(fit, stored);
			// Puts known bytes where the output goes. They must survive, so deciphered pieces may
			// not be written straight into the named file.
			write_file(out, {1, 2, 3});
			r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel",
				      "--output", out, fit});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			// A change in the last cipher block garbles the last plain block, padding included.
			// The expected message still names the hash node, so the hash verdict has to win over
			// a padding error.
			EXPECT_NE(r.err.find("image 'kernel': hash node 'hash-1' (sha256) does not "
					     "match the data; not deciphered\n"),
				  std::string::npos)
				<< r.err;
			EXPECT_TRUE(read_file(out) == (tree{1, 2, 3}));
			// plain.out is the file written above; any other name here would be a leftover holding
			// part of the plain data.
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
		// Shortens the stored ciphertext by three bytes without supplying new contents. Whole
		// blocks less three cannot be whole blocks: 32 would become 29. `room` is an output that
		// the call demands and nothing here uses.
		ASSERT_EQ(fdt_setprop_placeholder(odd.data(), n, "data", len - 3, &room), 0);
	}
	write_file(dir.file("odd.itb"), odd);
	tree short_key = load_tree("cipher-keys.dtb", 64);
	// Spoils the key that the aes192 image looks up, leaving the node itself in place, so that the
	// length check is reached and not the missing-node case.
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
		// 1 means the image was found unfit for deciphering; 2 means that the command line was
		// wrong, by a missing --image or an image name the FIT does not have.
		int status;
		// `out` is compared with the whole of standard output, while `err` has to occur somewhere
		// in standard error.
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
		{"IV in the FIT where the control tree holds one",
		 {"--keys", keys, "--image", "aes256", fit},
		 1,
		 "Can't take IV from the FIT: cipher node '/cipher/key-aes256-aes256-iv' holds "
		 "it\n",
		 "image 'aes256' was not deciphered"},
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
		// Each case runs against a name that does not exist and one that does, since creating a
		// file and overwriting one are separate ways to go wrong.
		for (const char *target : {"plain", "existing"}) {
			// --unverified gets past the refusal for images that nothing authenticates, so the
			// cases reach the errors they are about.
			std::vector<std::string> args = {"fit", "decrypt", "--unverified",
							 "--output", dir.file(target)};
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

// A FIT of two ciphered images, each signed and in one signed
// configuration: "kernel" takes its IV from the control tree, "fdt" carries
// its IV. Enciphered, then signed with a key required for `require`.
struct signed_cipher_fit {
	// Has to stay the first member: members are initialised in order of declaration, and the two
	// paths below are made by calling dir.file().
	scratch_dir dir;
	std::string fit = dir.file("fit.itb"), ctl = dir.file("ctl.dtb");

	// `require` goes to sign's --require, "image" or "conf", and decides which signatures the
	// control tree demands. The FIT itself carries both kinds in either case, so the tests differ
	// in policy and not in layout. Failures are reported with EXPECT, as a constructor cannot hold
	// a fatal assertion.
	explicit signed_cipher_fit(const char *require)
	{
		write_file(dir.file("fit.its"),
			   tree_text("/dts-v1/;\n/ { images {\n"
				     "kernel { data = /incbin/(\"" +
				     fixture_path("data.bin") +
				     "\");\n"
				     "  hash-1 { algo = \"sha256\"; };\n"
				     "  signature-1 { algo = \"sha256,rsa2048\"; key-name-hint = "
				     "\"rsa2048\"; };\n"
				     "  cipher { algo = \"aes256\"; key-name-hint = \"aes256\";\n"
				     "    iv-name-hint = \"iv\"; }; };\n"
				     "fdt { data = /incbin/(\"" +
				     fixture_path("fdt.bin") +
				     "\");\n"
				     "  hash-1 { algo = \"sha256\"; };\n"
				     "  signature-1 { algo = \"sha256,rsa2048\"; key-name-hint = "
				     "\"rsa2048\"; };\n"
				     "  cipher { algo = \"aes128\"; key-name-hint = \"aes128\";\n"
				     "    iv = /incbin/(\"" +
				     fixture_path("iv.bin") +
				     "\"); }; }; };\n"
				     "configurations { default = \"conf-1\"; conf-1 {\n"
				     "  kernel = \"kernel\"; fdt = \"fdt\";\n"
				     "  signature-1 { algo = \"sha256,rsa2048\"; key-name-hint = "
				     "\"rsa2048\"; }; }; }; };\n"));
		tool_result r =
			run_tool({"fit", "create", "--its", dir.file("fit.its"), "-o", fit});
		EXPECT_EQ(r.status, 0) << r.err;
		// Must come before sign: enciphering changes the data, so signatures made earlier would no
		// longer match.
		r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, fit});
		EXPECT_EQ(r.status, 0) << r.err;
		r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
			      "--require", require, fit});
		EXPECT_EQ(r.status, 0) << r.err;
	}

	static tree tree_text(const std::string &text)
	{
		return tree(text.begin(), text.end());
	}

	// The signed FIT changed by `edit`, written to `name`.
	std::string changed(const char *name, const std::function<void(tree &)> &edit) const
	{
		// Starts from the file on disk each time, so edits do not pile up and `fit` stays as
		// signed.
		const tree raw = read_file(fit);
		tree t(raw.size() + 256);
		// Opens the tree into a buffer 256 bytes larger, which is the room an edit may use. The
		// tree's total size becomes that of the buffer, so the file written with its slack is
		// still consistent.
		EXPECT_EQ(fdt_open_into(raw.data(), t.data(), int(t.size())), 0);
		edit(t);
		const std::string path = dir.file(name);
		write_file(path, t);
		return path;
	}

	tool_result decrypt(const std::string &from, const char *image, const std::string &out)
	{
		return run_tool(
			{"fit", "decrypt", "--keys", ctl, "--image", image, "--output", out, from});
	}
};

// What decides the plain data beside the signed ciphertext: the IV, chosen
// so that the first plain block is the attacker's, or added to override the
// control tree's; the plain size, cutting the data short or passing padding
// off as data; the cipher's name.
struct cipher_attack {
	// Also the key under which one test looks up the expected reason, so a changed text has to be
	// changed in that map too; its at() throws for a text it does not hold.
	const char *what;
	// Bare node name, as --image takes it, whereas set_size below wants the full path.
	const char *image;
	std::function<void(tree &)> edit;
};

std::vector<cipher_attack> cipher_attacks()
{
	// In CBC the first plain block is the deciphered first cipher block XORed with the IV. XORing
	// the old IV with the known plain text and the wanted text therefore yields the wanted text
	// with the ciphertext untouched. For IV byte 0x10, plain 0x20 and wanted '#' (0x23) the new
	// byte is 0x13, and 0x30 ^ 0x13 is 0x23.
	auto chosen_iv = [](const std::vector<uint8_t> &iv, const std::vector<uint8_t> &plain) {
		std::vector<uint8_t> forged(16);
		for (size_t i = 0; i < 16; i++)
			forged[i] = uint8_t(iv[i] ^ plain[i] ^ "#!/bin/sh evil!!"[i]);
		return forged;
	};
	// A delta of 0 does not mean unchanged: it sets the size to 16, one block. Other values are
	// added, so 100 with a delta of 3 becomes 103, still within the 112 bytes of ciphertext. The
	// inner lambda copies its captures because it outlives this call.
	auto set_size = [](const char *image, int delta) {
		return [=](tree &t) {
			const int n = node_at(t, image);
			const uint32_t size = u32_of(t, n, "data-size-unciphered");
			ASSERT_EQ(fdt_setprop_u32(t.data(), n, "data-size-unciphered",
						  delta ? size + uint32_t(delta) : 16),
				  0);
		};
	};
	return {
		{"first block chosen through the FIT's IV", "fdt",
		 [=](tree &t) {
			 const auto iv = chosen_iv(fixture("iv.bin"), fixture("fdt.bin"));
			 ASSERT_EQ(fdt_setprop(t.data(), node_at(t, "/images/fdt/cipher"), "iv",
					       iv.data(), 16),
				   0);
		 }},
		{"IV added over the control tree's", "kernel",
		 [=](tree &t) {
			 // This cipher node names its IV by hint and has no "iv" property, so the call adds
			 // one beside the IV held in the control tree.
			 const auto iv = chosen_iv(fixture("iv.bin"), fixture("data.bin"));
			 ASSERT_EQ(fdt_setprop(t.data(), node_at(t, "/images/kernel/cipher"), "iv",
					       iv.data(), 16),
				   0);
		 }},
		{"kernel cut to one block", "kernel", set_size("/images/kernel", 0)},
		{"padding passed off as data", "kernel", set_size("/images/kernel", 3)},
		{"another cipher's name", "kernel",
		 [](tree &t) {
			 ASSERT_EQ(fdt_setprop_string(t.data(), node_at(t, "/images/kernel/cipher"),
						      "algo", "aes256-gcm"),
				   0);
		 }},
	};
}

// Under an image key the signature covers the ciphertext alone: the IV must
// be the control tree's, and the ciphertext must decipher to just the plain
// size the FIT states. Each attack fails verification with its reason and
// deciphers to nothing.
TEST(fit_cipher_attacks, refused_under_an_image_key)
{
	signed_cipher_fit f("image");
	tool_result r = run_tool({"fit", "verify", "--keys", f.ctl, f.fit});
	// One failing image makes the whole run fail: the kernel passes and its line is printed, but
	// "fdt" carries its own IV, which an image signature does not cover.
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("image 'kernel': signature verified\n"), std::string::npos) << r.out;
	const std::string needed = "and its signature covers only the ciphertext: a configuration "
				   "key or an IV in the control tree is needed)\n";
	EXPECT_NE(r.out.find("image 'fdt': FAILED (its IV is in the FIT, " + needed),
		  std::string::npos)
		<< r.out;
	// Images are judged one by one here. The kernel can be deciphered from the same FIT in which
	// "fdt" is refused, since its IV comes from the control tree.
	r = f.decrypt(f.fit, "kernel", f.dir.file("kernel.out"));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(read_file(f.dir.file("kernel.out")) == fixture("data.bin"));
	r = f.decrypt(f.fit, "fdt", f.dir.file("fdt.out"));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("image 'fdt': it fails verification against the keys required for "
			     "images (its IV is in the FIT, "),
		  std::string::npos)
		<< r.err;
	EXPECT_EQ(access(f.dir.file("fdt.out").c_str(), F_OK), -1);

	// The ciphertext and its signature are intact in these cases, so the reasons come from checks
	// made beyond the signature: where the IV is, whether the data deciphers to the stated size,
	// and whether the cipher is known.
	const std::map<std::string, std::string> reasons = {
		{"first block chosen through the FIT's IV", "its IV is in the FIT, " + needed},
		{"IV added over the control tree's",
		 "its cipher node carries an IV where the control tree holds one)\n"},
		{"kernel cut to one block",
		 "its data does not decipher to data-size-unciphered bytes with the control "
		 "tree's key and IV)\n"},
		{"padding passed off as data",
		 "its data does not decipher to data-size-unciphered bytes with the control "
		 "tree's key and IV)\n"},
		{"another cipher's name", "its cipher node names no known cipher and key)\n"},
	};
	for (const cipher_attack &a : cipher_attacks()) {
		SCOPED_TRACE(a.what);
		const std::string bad = f.changed("bad.itb", a.edit);
		r = run_tool({"fit", "verify", "--keys", f.ctl, bad});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("image '" + std::string(a.image) + "': FAILED (" +
				     reasons.at(a.what)),
			  std::string::npos)
			<< r.out;
		const std::string out = f.dir.file("plain.out");
		// --unverified must not help: it stands in where nothing vouches for an image, and does
		// not overrule a key that the control tree requires.
		for (const char *extra : {"", "--unverified"}) {
			std::vector<std::string> args = {"fit",      "decrypt", "--keys",
							 f.ctl,      "--image", a.image,
							 "--output", out,       bad};
			if (*extra)
				args.push_back(extra);
			r = run_tool(args);
			EXPECT_EQ(r.status, 1) << extra;
			EXPECT_EQ(access(out.c_str(), F_OK), -1) << extra;
		}
	}
}

// Under a configuration key the signature covers the cipher node and the
// plain size: the untouched FIT verifies and deciphers, IV in the FIT
// included, and every attack breaks the configuration's signature.
TEST(fit_cipher_attacks, refused_under_a_configuration_key)
{
	signed_cipher_fit f("conf");
	tool_result r = run_tool({"fit", "verify", "--keys", f.ctl, f.fit});
	EXPECT_EQ(r.status, 0) << r.out;
	// "fdt" is refused under an image key but accepted here, because the configuration signature
	// covers the cipher node that holds its IV.
	for (const char *image : {"kernel", "fdt"}) {
		r = f.decrypt(f.fit, image, f.dir.file(image));
		ASSERT_EQ(r.status, 0) << r.err;
	}
	EXPECT_TRUE(read_file(f.dir.file("kernel")) == fixture("data.bin"));
	EXPECT_TRUE(read_file(f.dir.file("fdt")) == fixture("fdt.bin"));

	// The same edits as under the image key, but one expected message serves for them: each alters
	// something the configuration signature covers, so it is refused before the details of the
	// cipher matter.
	for (const cipher_attack &a : cipher_attacks()) {
		SCOPED_TRACE(a.what);
		const std::string bad = f.changed("bad.itb", a.edit);
		r = run_tool({"fit", "verify", "--keys", f.ctl, bad});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("configuration 'conf-1': FAILED"), std::string::npos) << r.out;
		const std::string out = f.dir.file("plain.out");
		r = f.decrypt(bad, a.image, out);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("the control tree requires a configuration key and "
				     "configuration 'conf-1' does not verify"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(access(out.c_str(), F_OK), -1);
	}
}

// A FIT made with its hash values filled over the plain data: enciphering
// makes them again over the ciphertext, so that none gives the plain data
// away and the FIT can be checked and deciphered before it is signed.
TEST(fit_encrypt_command, hash_values_are_made_over_the_ciphertext)
{
	for (const bool external : {false, true}) {
		SCOPED_TRACE(external ? "after the tree" : "inline");
		scratch_dir dir;
		const tree plain = fixture("data.bin");
		write_file(dir.file("fit.its"),
			   signed_cipher_fit::tree_text(
				   "/dts-v1/;\n/ { images { kernel {\n  data = /incbin/(\"" +
				   fixture_path("data.bin") +
				   "\");\n"
				   "  hash-1 { algo = \"sha256\"; };\n"
				   "  hash-2 { algo = \"sha1\"; };\n"
				   "  hash-3 { algo = \"crc32\"; };\n"
				   "  hash-4 { algo = \"md5\"; };\n"
				   "  hash-5 { algo = \"sha512\"; };\n"
				   "  cipher { algo = \"aes256\"; key-name-hint = \"aes256\";\n"
				   "    iv-name-hint = \"iv\"; }; }; }; };\n"));
		const std::string fit = dir.file("fit.itb"), ctl = dir.file("ctl.dtb");
		std::vector<std::string> create = {
			"fit", "create", "--its", dir.file("fit.its"), "--output", fit};
		if (external)
			create.push_back("--external");
		tool_result r = run_tool(create);
		ASSERT_EQ(r.status, 0) << r.err;
		r = run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, fit});
		ASSERT_EQ(r.status, 0) << r.err;

		tree t = read_file(fit);
		// Points into `t`, as `algo` does further down. Both hold because the tree is not modified
		// or resized after this.
		const uint8_t *cipher = data_of(t, "kernel");
		const uint64_t cipher_size = (plain.size() / 16 + 1) * 16;
		for (const char *hash : {"hash-1", "hash-2", "hash-3", "hash-4", "hash-5"}) {
			SCOPED_TRACE(hash);
			const std::string path = std::string("/images/kernel/") + hash;
			const int n = node_at(t, path.c_str());
			const char *algo = static_cast<const char *>(
				fdt_getprop(t.data(), n, "algo", nullptr));
			// 64 bytes is the longest digest among the five, that of sha512; crc32 fills just 4.
			uint8_t over_cipher[64], over_plain[64];
			const int len = fit_hash_digest(algo, cipher, cipher_size, over_cipher);
			ASSERT_GT(len, 0);
			ASSERT_EQ(fit_hash_digest(algo, plain.data(), plain.size(), over_plain),
				  len);
			const auto value = prop_of(t, path.c_str(), "value");
			EXPECT_TRUE(value == std::vector<uint8_t>(over_cipher, over_cipher + len));
			// Searches the whole file and not just the hash nodes, so an old digest left in unused
			// room is found too. A digest of the plain data would let someone without the key
			// confirm a guess at it.
			EXPECT_EQ(std::search(t.begin(), t.end(), over_plain, over_plain + len),
				  t.end());
		}
		// check takes no control tree here, so it has to succeed on hash values over the stored
		// ciphertext alone.
		r = run_tool({"fit", "check", fit});
		EXPECT_EQ(r.status, 0) << r.out;
		r = run_tool({"fit", "decrypt", "--keys", ctl, "--image", "kernel", "--output",
			      dir.file("kernel"), fit});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(read_file(dir.file("kernel")) == plain);
	}
}

// Only a sha1, sha256, sha384 or sha512 hash value vouches for ciphertext
// when no key is required: without one the image is refused, changed or
// not, unless the user passes --unverified.
TEST(fit_decrypt_command, image_without_a_hash_value_needs_unverified)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), fit = dir.file("fit.itb");
	write_file(fit, fixture("cipher-plain.dtb"));
	tool_result r =
		run_tool({"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, fit});
	ASSERT_EQ(r.status, 0) << r.err;
	// The enciphered but unsigned FIT from which each case makes its own copy. No sign step runs,
	// so the control tree holds cipher keys and requires no signature.
	const tree raw = read_file(fit);
	const struct {
		const char *what;
		std::function<void(tree &)> edit;
	} cases[] = {
		{"hash node without value",
		 [](tree &t) {
			 // The node and its "algo" remain: a hash node counts as vouching for the data only
			 // when it has a value.
			 ASSERT_EQ(fdt_delprop(t.data(), node_at(t, "/images/kernel/hash-1"),
					       "value"),
				   0);
		 }},
		{"only a crc32, which matches",
		 [](tree &t) {
			 // The checksum is made over the ciphertext, so it matches. The refusal then shows
			 // that crc32 is not accepted as proof, and not that it was wrong.
			 uint8_t crc[4];
			 ASSERT_EQ(fit_hash_digest("crc32", data_of(t, "kernel"),
						   (fixture("data.bin").size() / 16 + 1) * 16, crc),
				   4);
			 ASSERT_EQ(fdt_delprop(t.data(), node_at(t, "/images/kernel/hash-1"),
					       "value"),
				   0);
			 // The parent is looked up again because deleting the property above shifted the
			 // offsets behind it. The new node's own offset stays good while properties are added
			 // to it, as they are placed after its start.
			 const int n =
				 fdt_add_subnode(t.data(), node_at(t, "/images/kernel"), "hash-2");
			 ASSERT_GE(n, 0);
			 ASSERT_EQ(fdt_setprop_string(t.data(), n, "algo", "crc32"), 0);
			 ASSERT_EQ(fdt_setprop(t.data(), n, "value", crc, 4), 0);
		 }},
		{"no hash node",
		 [](tree &t) {
			 ASSERT_EQ(fdt_del_node(t.data(), node_at(t, "/images/kernel/hash-1")), 0);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		tree t(raw.size() + 256);
		ASSERT_EQ(fdt_open_into(raw.data(), t.data(), int(t.size())), 0);
		c.edit(t);
		const std::string edited = dir.file("edited.itb"), out = dir.file("kernel.out");
		write_file(edited, t);
		std::vector<std::string> args = {"fit",    "decrypt",  "--keys", ctl,   "--image",
						 "kernel", "--output", out,      edited};
		r = run_tool(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find("image 'kernel': nothing authenticates its data"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(access(out.c_str(), F_OK), -1);
		args.push_back("--unverified");
		r = run_tool(args);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(read_file(out) == fixture("data.bin"));
		// Removed so that the next case's check for a missing output does not see this one's file.
		std::remove(out.c_str());
	}
}

// fit extract writes what a loader would take: with --keys the image must
// pass the verdict, without them a sha* hash value must match (integrity
// only: a changed plain size is written), and an image that nothing vouches
// for needs --unverified.
TEST(fit_extract_command, follows_the_verdict_with_keys)
{
	signed_cipher_fit f("conf");
	// Changes the stated plain size and leaves the ciphertext alone. The configuration signature
	// breaks, while the sha256 over the data still matches, which is why the same file is refused
	// with keys and written without them.
	const std::string bad = f.changed("bad.itb", [](tree &t) {
		ASSERT_EQ(fdt_setprop_u32(t.data(), node_at(t, "/images/kernel"),
					  "data-size-unciphered", 16),
			  0);
	});
	// Takes away the one hash value the kernel has, so without a control tree nothing is left to
	// judge it by.
	const std::string unhashed = f.changed("unhashed.itb", [](tree &t) {
		ASSERT_EQ(fdt_delprop(t.data(), node_at(t, "/images/kernel/hash-1"), "value"), 0);
	});
	const std::string out = f.dir.file("kernel.out");
	const struct {
		const char *what;
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{"verified", {"--keys", f.ctl, f.fit}, 0, ""},
		{"configuration broken",
		 {"--keys", f.ctl, bad},
		 1,
		 "configuration 'conf-1' does not verify"},
		{"configuration broken, --unverified",
		 {"--keys", f.ctl, "--unverified", bad},
		 1,
		 "configuration 'conf-1' does not verify"},
		{"hash matches, no keys", {bad}, 0, ""},
		{"no hash value", {unhashed}, 1, "nothing authenticates its data: no control tree"},
		{"no hash value, --unverified", {"--unverified", unhashed}, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"fit", "extract", "--image", "kernel", "-o", out};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		// access() returns 0 for a file that exists and -1 otherwise, so an output must be there
		// exactly when the expected status is 0.
		EXPECT_EQ(access(out.c_str(), F_OK), c.status ? -1 : 0);
		// All cases share one output name, so a file left by a success would make the next refusal
		// look as if it had written something.
		std::remove(out.c_str());
	}
}

} // namespace
