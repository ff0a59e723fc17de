// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit sign, check and verify as a user runs them.
#include "run_tool.h"

#include <libfdt.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

// Counts the key nodes below /signature in the control tree at `path`, read afresh from disk, so a
// caller sees what the last command wrote.
int key_nodes(const std::string &path)
{
	const auto keys = read_file(path);
	int count = 0, node;
	fdt_for_each_subnode (node, keys.data(), fdt_subnode_offset(keys.data(), 0, "signature"))
		count++;
	return count;
}

TEST(fit_sign_command, signed_configurations_round_trip)
{
	scratch_dir dir;
	// The fixture is only read: with --output the signed copy goes to `out`, and the control tree
	// does not exist until signing creates it.
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("signed.itb");
	tool_result r =
		run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
			  "conf", "--output", out, fixture_path("roundtrip.dtb")});
	// Fatal, because the verify runs below need both files this command writes.
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	// One line per signature made, then where the last went.
	EXPECT_EQ(count_of(r.out, "Signed '"), 8u) << r.out;
	EXPECT_NE(
		r.out.find("Signed '/images/fdt-1/signature-2' with sha1,rsa2048, key 'rsa2048'\n"),
		std::string::npos)
		<< r.out;
	const std::string tail = "Signature written to '" + out +
				 "', node '/configurations/conf-2/signature-2'\n"
				 "Public key written to '" +
				 ctl + "', node '/signature/key-rsa4096'\n";
	// std::min keeps the start within the string: with 40 bytes of output and a longer tail it is
	// 40 - 40 = 0, so a short output fails the comparison instead of making substr throw.
	EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
	EXPECT_EQ(r.err, "");
	// The exact listing also shows that no temporary file stays behind beside the two results.
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ctl.dtb", "signed.itb"}));

	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out;
	// The keys are required for configurations only, so the three images pass on their hashes
	// alone.
	EXPECT_EQ(count_of(r.out, "': no signature required (hashes match)\n"), 3u) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified\n"), std::string::npos);
	EXPECT_NE(r.out.find("configuration 'conf-2': signature verified\n"), std::string::npos);

	r = run_tool({"fit", "verify", "--keys", ctl, "--config", "conf-2", out});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("conf-1"), std::string::npos);
	// The leading newline ties the match to the start of a line. The image lines come first, so
	// the one configuration line has a newline before it.
	EXPECT_EQ(count_of(r.out, "\nconfiguration '"), 1u);

	// Signing again with the same control tree keeps its key nodes.
	r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
		      "conf", out});
	EXPECT_EQ(r.status, 0) << r.err;
	// One node for rsa2048 and one for rsa4096. If the second run appended instead of reusing
	// them, the count would be 4. That run also had no --output, so it signed `out` in place.
	EXPECT_EQ(key_nodes(ctl), 2);
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", ctl, out}).status, 0);
}

// A configuration signature covers the image nodes without their data:
// images bound by crc32 or md5 alone make a signature that verification
// refuses, which fit sign says at once and fit check calls an error.
TEST(fit_sign_command, images_bound_by_no_cryptographic_hash_are_named)
{
	scratch_dir dir;
	const std::string fit = dir.file("fit.itb");
	// The --sign value is algorithm, colon, key name. The signature itself uses sha256, so what
	// follows comes from the crc32 and md5 hashes of the image, not from a weak signature.
	tool_result r =
		run_tool({"fit", "create", "--output", fit, "--kernel", fixture_path("data.bin"),
			  "--hash", "crc32", "--hash", "md5", "--sign", "sha256,rsa2048:rsa2048"});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("ctl.dtb"),
		      "--require", "conf", fit});
	// The signature is still made: the missing hash is a warning on standard error and leaves the
	// status at 0.
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("warning: configuration 'conf-1' boots image 'kernel-1', which has "
			     "no sha1, sha256, sha384 or sha512 hash node"),
		  std::string::npos)
		<< r.err;
	r = run_tool({"fit", "check", fit});
	// The same finding that signing only warned about makes check exit with 1.
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("error: /configurations/conf-1: boots image 'kernel-1'"),
		  std::string::npos)
		<< r.out;
	r = run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), fit});
	EXPECT_EQ(r.status, 1) << r.out;
}

TEST(fit_sign_command, values_of_another_length_are_replaced_and_verify)
{
	// Configuration signatures that already hold a value shorter than the
	// signature: each one signed moves the configurations after it, whose
	// regions must be found in the tree as it now lies.
	scratch_dir dir;
	// The properties set below are inserted into the blob itself, and fdt_setprop fails with
	// FDT_ERR_NOSPACE when the blob has no free room.
	auto fit = load_tree("roundtrip.dtb", 1024);
	// Three bytes take 4 in the tree, padded. A 2048-bit RSA signature takes 256, so replacing one
	// value moves everything after it by 252 bytes.
	const uint8_t stale[3] = {1, 2, 3};
	for (const char *conf : {"/configurations/conf-1", "/configurations/conf-2"}) {
		// Looked up again for each configuration, since the values added to conf-1 shift conf-2.
		// Within the inner loop the offsets stay good: a property goes in after the start of its
		// own node, behind both `c` and `sig`.
		const int c = node_at(fit, conf);
		int sig;
		fdt_for_each_subnode (sig, fit.data(), c)
			ASSERT_EQ(fdt_setprop(fit.data(), sig, "value", stale, sizeof(stale)), 0);
	}
	const std::string in = dir.file("in.itb"), ctl = dir.file("ctl.dtb"),
			  out = dir.file("out.itb");
	write_file(in, fit);
	tool_result r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
				  "--require", "conf", "--output", out, in});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	// conf-2 is the one to look at: it lies after conf-1 and has moved by the time its turn comes.
	EXPECT_NE(r.out.find("configuration 'conf-2': signature verified\n"), std::string::npos)
		<< r.out;
}

// With --require image each image must carry a good signature of its own, and configurations are
// not held to one. A status of 1 is therefore expected even before the data is changed.
TEST(fit_sign_command, image_keys_catch_changed_data_that_configurations_do_not_cover)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("signed.itb");
	ASSERT_EQ(run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
			    "image", "--output", out, fixture_path("roundtrip.dtb")})
			  .status,
		  0);
	tool_result r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 1) << r.out;
	// The ramdisk carries no signature node of its own.
	EXPECT_NE(r.out.find("image 'kernel': signature verified\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("image 'fdt-1': signature verified\n"), std::string::npos);
	EXPECT_NE(r.out.find("image 'ramdisk': FAILED (a required signature did not verify)\n"),
		  std::string::npos);
	EXPECT_NE(r.out.find("configuration 'conf-1': no signature required\n"), std::string::npos);

	auto fit = read_file(out);
	// One flipped bit leaves the length alone, so the tree stays well formed and only the
	// signature over the data can notice.
	prop_bytes(fit, "/images/kernel", "data")[17] ^= 4;
	write_file(out, fit);
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_NE(r.out.find("image 'kernel': FAILED (a required signature did not verify)\n"),
		  std::string::npos)
		<< r.out;
	// The failure stays with the changed image; its neighbour is still judged on its own
	// signature.
	EXPECT_NE(r.out.find("image 'fdt-1': signature verified\n"), std::string::npos);
}

TEST(fit_sign_command, ecdsa_and_rsa_keys_in_one_control_tree)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("signed.itb");
	tool_result r =
		run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
			  "conf", "--output", out, fixture_path("ecdsa-fit.dtb")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(key_nodes(ctl), 3);
	// All-mode: the P-256, P-384 and RSA keys must each find their signature.
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out;
	// A plus sign after the algorithm and key name marks a signature that verified, and here one
	// such line is due for each of the three keys.
	EXPECT_EQ(count_of(r.out, "+ \n"), 3u) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified\n"), std::string::npos);

	auto fit = read_file(out);
	// This changes the stored hash, not the image. The configuration signature covers the hash
	// nodes, so the configuration itself must fail.
	prop_bytes(fit, "/images/fdt-1/hash-1", "value")[0] ^= 1;
	write_file(out, fit);
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("configuration 'conf-1': FAILED\n"), std::string::npos) << r.out;

	// The same keys required for images.
	const std::string image_ctl = dir.file("image-ctl.dtb");
	// A separate control tree keeps the keys required for configurations out of this run. Signing
	// starts from the fixture again and overwrites the altered `out`.
	ASSERT_EQ(run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", image_ctl,
			    "--require", "image", "--output", out, fixture_path("ecdsa-fit.dtb")})
			  .status,
		  0);
	r = run_tool({"fit", "verify", "--keys", image_ctl, out});
	// A status of 0 means no image lacks a signature here, unlike the ramdisk of the round trip.
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("image 'kernel': signature verified\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("image 'fdt-1': signature verified\n"), std::string::npos);
}

TEST(fit_sign_command, a_failure_leaves_the_files_as_they_were)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), fit = dir.file("fit.itb");
	// Copies, because without --output the command rewrites its input in place, and the control
	// tree is one it would update.
	write_file(fit, read_file(fixture_path("roundtrip.dtb")));
	write_file(ctl, read_file(fixture_path("keys-one.dtb")));
	const auto fit_before = read_file(fit), ctl_before = read_file(ctl);
	struct row {
		const char *what;
		std::vector<std::string> args;
		std::string err;
		int status; // an unreadable key is unreadable input
	};
	// With --key-dir the file name comes from the key name plus .pem, hence rsa2048.pem in the
	// message. With --key-file the one key serves all signature nodes, and the 2048-bit key cannot
	// serve those that ask for 4096 bits. Unreadable input gives 2, a key that does not fit gives
	// 1.
	const row rows[] = {
		{"no keys in the directory",
		 {"--key-dir", dir.path(), "--keys", ctl, "--require", "conf", fit},
		 "Cannot open key file '" + dir.path() + "/rsa2048.pem'",
		 2},
		{"one key file for signatures of two sizes",
		 {"--key-file", fixture_path("rsa2048.pem"), "--keys", ctl, fit},
		 "Expected a 4096-bit RSA key",
		 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<std::string> args = {"fit", "sign"};
		args.insert(args.end(), r.args.begin(), r.args.end());
		const tool_result got = run_tool(args);
		EXPECT_EQ(got.status, r.status);
		EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
		EXPECT_NE(got.err.find("bootwright: " + fit + ": signing failed"),
			  std::string::npos);
		// Both files are compared whole, so neither a partly signed FIT nor a control tree with a
		// key already added would pass.
		EXPECT_EQ(read_file(fit), fit_before);
		EXPECT_EQ(read_file(ctl), ctl_before);
		EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ctl.dtb", "fit.itb"}));
	}
}

TEST(fit_sign_command, usage_and_unreadable_input)
{
	scratch_dir dir;
	// The fixture itself is the input and no --output is given, so these commands must be refused
	// before anything is written.
	const std::string fit = fixture_path("roundtrip.dtb");
	// In order: no source of keys, two sources at once, an unknown value for --require, --require
	// without a control tree to record it in, and no input file.
	const std::vector<std::vector<std::string>> usage = {
		{"fit", "sign", fit},
		{"fit", "sign", "--key-dir", "d", "--key-file", "k", fit},
		{"fit", "sign", "--key-dir", "d", "--keys", "c", "--require", "both", fit},
		{"fit", "sign", "--key-dir", "d", "--require", "conf", fit},
		{"fit", "sign", "--key-dir", "d"},
	};
	for (const auto &args : usage) {
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("usage: bootwright fit sign"), std::string::npos) << r.err;
	}
	// At 80 bytes the file is longer than the 40-byte device tree header, so it is turned down for
	// its contents, which lack the magic number, and not for being short.
	write_file(dir.file("junk"), std::vector<uint8_t>(80, 'j'));
	tool_result r = run_tool(
		{"fit", "sign", "--key-dir", "d", "--output", dir.file("o"), dir.file("junk")});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find(dir.file("junk") + ": not a device tree"), std::string::npos) << r.err;
	// The same junk as the control tree, this time with a good FIT.
	r = run_tool({"fit", "sign", "--key-dir", "d", "--keys", dir.file("junk"), fit});
	EXPECT_EQ(r.status, 2);
	// Neither the output `o` nor a temporary file was created by the refused runs.
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"junk"}));
}

TEST(fit_verify_command, unknown_configuration_is_a_usage_error)
{
	const tool_result r = run_tool({"fit", "verify", "--keys", fixture_path("keys-one.dtb"),
					"--config", "conf-9", fixture_path("roundtrip.dtb")});
	// Status 2 sets a mistyped name apart from a signature that failed, which gives 1.
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("no configuration 'conf-9'"), std::string::npos);
}

} // namespace
