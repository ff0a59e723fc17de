// SPDX-License-Identifier: BSD-2-Clause
// fit sign with keys the command cannot open: through a signing command
// (--signer) and offline in two steps (--export-tbs, --import-signatures),
// each result verified by fit verify against the control tree.
#include "run_tool.h"

#include <libfdt.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace bw::test;

// True only when the shell could be run and the command exited with 0. The string goes to the
// shell as it is, so callers add the quotes their file names need.
bool sh(const std::string &command)
{
	return std::system(command.c_str()) == 0;
}

// Follows symbolic links, so a link to nothing counts as absent, as does a path that stat cannot
// reach.
bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// Keys made by openssl, a control tree holding the public halves, and a
// signing script of the kind a KMS client would be: algorithm, key name and
// padding as arguments, the data on standard input, the signature out.
class outside : public ::testing::Test {
protected:
	// The order matters: key directory, private keys, their public halves, the control tree made
	// from those, and last the script that uses the directory. A failed ASSERT here makes the test
	// body be skipped.
	void SetUp() override
	{
		keys = dir.file("keys");
		ASSERT_TRUE(sh("mkdir " + keys));
		for (const char *name : {"rsa2048", "rsa4096"})
			ASSERT_TRUE(
				sh("cp " + fixture_path(std::string(name) + ".pem") + " " + keys));
		ASSERT_TRUE(sh(openssl() +
			       " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
			       keys + "/ec256.pem 2>/dev/null"));
		// Same size as rsa2048, so a signature by this key has the right length and can only be
		// caught by verifying it.
		ASSERT_TRUE(sh(openssl() +
			       " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
			       keys + "/other.pem 2>/dev/null"));
		for (const char *name : {"rsa2048", "rsa4096", "ec256", "other"})
			ASSERT_TRUE(sh(openssl() + " pkey -in " + keys + "/" + name +
				       ".pem -pubout -out " + pub(name)));
		ctl = dir.file("ctl.dtb");
		// Only the two RSA keys are put into the control tree, each required for configurations.
		// Tests that use ec256 or other have to pass the public key themselves.
		for (const auto &[name, algo] : {std::pair{"rsa2048", "sha256,rsa2048"},
						 std::pair{"rsa4096", "sha256,rsa4096"}})
			ASSERT_EQ(run_tool({"key", "add", "--keys", ctl, "--name", name, "--algo",
					    algo, "--require", "conf", pub(name)})
					  .status,
				  0);
		// Signs with KEYDIR/<key name>.pem, or with the key the
		// environment names; logs the key name it was given.
		script = dir.file("sign.sh");
		// $1 is the key directory from `signer`; the tool adds the algorithm, key name and padding
		// as $2 to $4. `${2%%,*}` turns sha256,rsa2048 into sha256. `set --` can reuse the
		// argument list for the padding options because the values were saved first, and `exec`
		// makes openssl's exit status that of the script. The stream is a temporary, so the file
		// is closed before the script is run.
		std::ofstream(script) << "dir=$1 hash=${2%%,*} key=$3 pad=$4\n"
					 "printf '%s\\n' \"$key\" >> \"$dir/names\"\n"
					 "[ -n \"$SIGN_AS\" ] && key=$SIGN_AS\n"
					 "if [ \"$pad\" = pss ]; then\n"
					 "  set -- -pkeyopt rsa_padding_mode:pss -pkeyopt "
					 "rsa_pss_saltlen:digest\n"
					 "else set --; fi\n"
					 "exec "
				      << openssl()
				      << " pkeyutl -sign -rawin -digest \"$hash\" -inkey "
					 "\"$dir/$key.pem\" \"$@\"\n";
		// Started through sh, so the script needs no execute permission.
		signer = "sh " + script + " " + keys;
	}

	static std::string openssl()
	{
		return BW_OPENSSL;
	}
	std::string pub(const std::string &name) const
	{
		return keys + "/" + name + ".pub.pem";
	}
	// A FIT of one kernel and one configuration signature, its data inline
	// or after the tree.
	std::string make_fit(const std::string &name, const std::string &sign,
			     bool external = false)
	{
		// `sign` is algorithm, colon, key name, as in sha256,rsa2048:rsa2048. The FIT is created
		// with its signature node but without a signature.
		const std::string fit = dir.file(name);
		std::vector<std::string> args = {"fit",    "create",   "--output",
						 fit,      "--kernel", fixture_path("data.bin"),
						 "--sign", sign};
		if (external)
			args.push_back("--external");
		const tool_result r = run_tool(args);
		// EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
		EXPECT_EQ(r.status, 0) << r.err;
		return fit;
	}

	// GoogleTest builds a new fixture object for each test, so keys, control tree and script are
	// made anew and no test sees another's files.
	scratch_dir dir;
	std::string keys, ctl, script, signer;
};

TEST_F(outside, signer_command_signs_rsa_and_ecdsa_that_verify)
{
	// Every RSA node of the round trip: images and configurations, sha1 to
	// sha512, pkcs-1.5 and pss, keys found in the control tree.
	const std::string out = dir.file("signed.itb");
	// No --require is needed: the keys are in the control tree already and were marked as required
	// there by SetUp.
	tool_result r = run_tool({"fit", "sign", "--signer", signer, "--keys", ctl, "--output", out,
				  fixture_path("roundtrip.dtb")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(count_of(r.out, "Signed '"), 8u) << r.out;
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified\n"), std::string::npos);
	EXPECT_NE(r.out.find("configuration 'conf-2': signature verified\n"), std::string::npos);

	// ECDSA: openssl writes DER, the FIT holds r and s; the public key
	// given goes into a new control tree.
	const std::string fit = make_fit("ec.itb", "sha256,ecdsa256:ec256"),
			  ec_ctl = dir.file("ec-ctl.dtb");
	// ec256 is in no control tree yet, so --pubkey supplies the key to check the new signature
	// with, and --keys says where to publish it.
	r = run_tool({"fit", "sign", "--signer", signer, "--pubkey", pub("ec256"), "--keys", ec_ctl,
		      "--require", "conf", fit});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = run_tool({"fit", "verify", "--keys", ec_ctl, fit});
	EXPECT_EQ(r.status, 0) << r.out;
	// The plus sign after the key name marks this signature as verified.
	EXPECT_NE(r.out.find("sha256,ecdsa256:ec256+"), std::string::npos) << r.out;
}

TEST_F(outside, signatures_that_do_not_verify_write_nothing)
{
	const std::string fit = make_fit("fit.itb", "sha256,rsa2048:rsa2048");
	const auto fit_before = read_file(fit), ctl_before = read_file(ctl);
	// Holds only rsa4096, while the FIT names rsa2048, so a signature can be made but there is
	// nothing to check it with.
	const std::string no_key_ctl = dir.file("empty-ctl.dtb");
	ASSERT_EQ(run_tool({"key", "add", "--keys", no_key_ctl, "--name", "rsa4096", "--algo",
			    "sha256,rsa4096", pub("rsa4096")})
			  .status,
		  0);
	struct row {
		const char *what;
		std::vector<std::string> args;
		std::vector<std::string> env;
		std::string err;
		int status;
	};
	// The tool appends its arguments to the signer command, so the trailing `; true` takes them
	// and printf or head does not see them. In the failing signer `exit 3` is reached before
	// `true`. 256 is the length of a 2048-bit RSA signature, so the random bytes pass the length
	// check and fail in verification. Rows with status 1 are refused while signing, those with
	// status 2 for their options.
	const row rows[] = {
		{"the wrong key's signature",
		 {"--signer", signer, "--keys", ctl},
		 {"SIGN_AS=other"},
		 "does not verify with the public key '/signature/key-rsa2048'",
		 1},
		{"the right key, but --pubkey names another",
		 {"--signer", signer, "--pubkey", pub("other"), "--keys", ctl},
		 {},
		 "does not verify with the public key '" + pub("other") + "'",
		 1},
		{"garbage of the right length",
		 {"--signer", "head -c 256 /dev/urandom; true", "--keys", ctl},
		 {},
		 "does not verify",
		 1},
		{"too short",
		 {"--signer", "printf abc; true", "--keys", ctl},
		 {},
		 "has 3 bytes where sha256,rsa2048 takes 256: refused",
		 1},
		{"a signer that fails",
		 {"--signer", "cat >/dev/null; exit 3; true", "--keys", ctl},
		 {},
		 "the signer exited with status 3",
		 1},
		{"no key node of that name to check with",
		 {"--signer", signer, "--keys", no_key_ctl},
		 {},
		 "No public key to check the signature of '/configurations/conf-1/signature-1'",
		 1},
		{"nothing to check with", {"--signer", signer}, {}, "--pubkey PUB.pem", 2},
		{"a signer and a key",
		 {"--signer", signer, "--key-file", keys + "/rsa2048.pem"},
		 {},
		 "",
		 2},
		{"export and import at once",
		 {"--export-tbs", "a", "--import-signatures", "b"},
		 {},
		 "",
		 2},
		{"export publishes no key", {"--export-tbs", "a", "--keys", ctl}, {}, "", 2},
	};
	for (const row &rw : rows) {
		std::vector<std::string> args = {"fit", "sign"};
		args.insert(args.end(), rw.args.begin(), rw.args.end());
		args.push_back(fit);
		// The environment carries SIGN_AS to the script, which then signs with that key in place
		// of the one the tool named.
		const tool_result r = run_tool(args, rw.env);
		EXPECT_EQ(r.status, rw.status) << rw.what << "\n" << r.err;
		EXPECT_NE(r.err.find(rw.err), std::string::npos) << rw.what << "\n" << r.err;
		EXPECT_EQ(read_file(fit), fit_before) << rw.what;
		EXPECT_EQ(read_file(ctl), ctl_before) << rw.what;
		// The relative name `a` is the export directory of the last rows; a usage error must come
		// before it is created.
		EXPECT_FALSE(exists("a")) << rw.what;
	}
	// Checked once after all rows: no temporary file has been left beside the inputs.
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ctl.dtb", "empty-ctl.dtb",
								  "fit.itb", "keys", "sign.sh"}));
}

TEST_F(outside, a_hostile_key_name_reaches_the_signer_as_data)
{
	// Command substitution in both forms, a semicolon and both kinds of quote. If a shell were to
	// interpret the name, one of the touch commands would leave a file in the working directory.
	const std::string hint = "$(touch pwned); touch pwned2 `touch pwned3` '\"x";
	// The files would appear in the working directory and not in the scratch one, so leftovers of
	// an earlier run have to go first or they would fail the check below.
	ASSERT_EQ(std::system("rm -f pwned pwned2 pwned3"), 0);
	const std::string fit = make_fit("fit.itb", "sha256,ecdsa256:" + hint);
	// No key file bears such a name, so SIGN_AS tells the script which key to sign with, after it
	// has logged the name it was given.
	const tool_result r =
		run_tool({"fit", "sign", "--signer", signer, "--pubkey", pub("ec256"), fit},
			 {"SIGN_AS=ec256"});
	ASSERT_EQ(r.status, 0) << r.err;
	// The script logs its third argument with printf '%s\n', so the log equals the name byte for
	// byte plus one newline, and also shows that the signer ran once.
	EXPECT_EQ(slurp(keys + "/names"), hint + "\n");
	for (const char *made : {"pwned", "pwned2", "pwned3"})
		EXPECT_FALSE(exists(made)) << made;
	// Verified with the public key file, since the name cannot stand for a node in a control tree.
	EXPECT_EQ(run_tool({"fit", "verify", "--pubkey", pub("ec256"), fit}).status, 0);

	// Published into a control tree it would name a node that no reader
	// takes: refused, the control tree as it was.
	const auto ctl_before = read_file(ctl);
	const tool_result refused = run_tool(
		{"fit", "sign", "--signer", signer, "--pubkey", pub("ec256"), "--keys", ctl, fit},
		{"SIGN_AS=ec256"});
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("cannot name a key node of the control tree"), std::string::npos)
		<< refused.err;
	// The signature itself would verify, as the first run showed; it is the publishing that is
	// refused, and that must not touch the control tree.
	EXPECT_EQ(read_file(ctl), ctl_before);
}

// The manifest's node lines: file stem -> {algo, padding, key name}.
std::map<std::string, std::vector<std::string>> manifest_nodes(const std::string &dir)
{
	// The stem is the node path without its leading slash and with the others written as %2F:
	// /configurations/conf-2/signature-1 becomes configurations%2Fconf-2%2Fsignature-1.
	std::map<std::string, std::vector<std::string>> nodes;
	std::istringstream in(slurp(dir + "/manifest"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string kind, stem, digest, algo, padding, key;
		// Fields are split at white space and the digest is read only to step over it. Lines that
		// do not begin with `node` are passed over.
		words >> kind >> stem >> digest >> algo >> padding >> key;
		if (kind == "node")
			nodes[stem] = {algo, padding, key};
	}
	return nodes;
}

// Signs every exported file with openssl dgst, as an offline signer would.
void sign_exported(const std::string &tbs, const std::string &keys, const char *key = nullptr)
{
	for (const auto &[stem, how] : manifest_nodes(tbs)) {
		// The part before the comma: sha1,rsa2048 gives sha1, which becomes the option -sha1.
		const std::string hash = how[0].substr(0, how[0].find(','));
		// A key name passed by the caller takes the place of the one in the manifest.
		std::string cmd = std::string(BW_OPENSSL) + " dgst -" + hash + " -sign " + keys +
				  "/" + (key ? key : how[2].c_str()) + ".pem";
		if (how[1] == "pss")
			cmd += " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest";
		// The signature is placed beside the exported data under the same stem, with .sig for
		// .tbs, which is where the import looks for it.
		cmd += " -out '" + tbs + "/" + stem + ".sig' '" + tbs + "/" + stem + ".tbs'";
		ASSERT_TRUE(sh(cmd)) << cmd;
	}
}

TEST_F(outside, export_sign_import_verifies)
{
	const std::string tbs = dir.file("tbs"), prepared = dir.file("prepared.itb"),
			  out = dir.file("signed.itb");
	// Exporting also writes a prepared FIT with placeholders for the signatures. That file, not
	// the fixture, is what the import has to be given.
	tool_result r = run_tool({"fit", "sign", "--export-tbs", tbs, "--output", prepared,
				  fixture_path("roundtrip.dtb")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(count_of(r.out, "Wrote '"), 8u) << r.out;
	const auto nodes = manifest_nodes(tbs);
	EXPECT_EQ(nodes.size(), 8u);
	// Fatal, since `at` below would throw if the node were missing.
	ASSERT_TRUE(nodes.count("configurations%2Fconf-2%2Fsignature-1"));
	EXPECT_EQ(nodes.at("configurations%2Fconf-2%2Fsignature-1"),
		  (std::vector<std::string>{"sha1,rsa2048", "pss", "rsa2048"}));
	// An image signature signs the image's data as it is.
	EXPECT_EQ(read_file(tbs + "/images%2Fkernel%2Fsignature-1.tbs"),
		  read_file(fixture_path("data.bin")));
	// Not signed yet: the placeholders verify nothing.
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", ctl, prepared}).status, 1);
	// A planted link is not written through.
	const std::string other = dir.file("other-tbs"), victim = dir.file("victim");
	write_file(victim, {1, 2, 3});
	// The link bears the name of a file the export is about to write, so following it would
	// overwrite `victim`.
	ASSERT_TRUE(sh("mkdir " + other + " && ln -s " + victim + " '" + other +
		       "/images%2Fkernel%2Fsignature-1.tbs'"));
	r = run_tool({"fit", "sign", "--export-tbs", other, "--output", dir.file("p2.itb"),
		      fixture_path("roundtrip.dtb")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("a symbolic link"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
	// The failed export must not leave a prepared FIT that has no complete set of exported files
	// to go with it.
	EXPECT_FALSE(exists(dir.file("p2.itb")));

	sign_exported(tbs, keys);
	// The control tree supplies the public keys that the imported signatures are checked against
	// before `out` is written.
	r = run_tool({"fit", "sign", "--import-signatures", tbs, "--keys", ctl, "--output", out,
		      prepared});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(count_of(r.out, "Signed '"), 8u) << r.out;
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-2': signature verified\n"), std::string::npos);

	// ECDSA over data after the tree, checked with --pubkey and published
	// into a new control tree.
	const std::string fit = make_fit("ec.itb", "sha256,ecdsa256:ec256", true),
			  ec_tbs = dir.file("ec-tbs"), ec_ctl = dir.file("ec-ctl.dtb");
	// Without --output the FIT is prepared in place, so the import below takes the same file.
	ASSERT_EQ(run_tool({"fit", "sign", "--export-tbs", ec_tbs, fit}).status, 0);
	sign_exported(ec_tbs, keys);
	r = run_tool({"fit", "sign", "--import-signatures", ec_tbs, "--pubkey", pub("ec256"),
		      "--keys", ec_ctl, "--require", "conf", fit});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", ec_ctl, fit}).status, 0);
}

TEST_F(outside, import_refuses_a_changed_fit_and_wrong_signatures)
{
	const std::string tbs = dir.file("tbs"), prepared = dir.file("prepared.itb"),
			  out = dir.file("signed.itb");
	ASSERT_EQ(run_tool({"fit", "sign", "--export-tbs", tbs, "--output", prepared,
			    fixture_path("roundtrip.dtb")})
			  .status,
		  0);
	sign_exported(tbs, keys);
	// The prepared FIT and one good signature are kept in memory, so that each row can start from
	// an export that would import.
	const auto good = read_file(prepared);
	const std::string conf_sig = tbs + "/configurations%2Fconf-1%2Fsignature-1.sig";
	const auto good_sig = read_file(conf_sig);

	struct row {
		const char *what;
		// A plain function pointer, which the lambdas convert to because they capture nothing.
		// Null leaves the FIT as it was exported.
		void (*change)(std::vector<uint8_t> &fit);
		bool wrong_key;
		bool drop_signature;
		std::string err;
	};
	// The first three rows change the FIT after the export: data, a property, and a byte behind
	// the tree that alters no node. The import must refuse all three as another file, even with
	// the signatures untouched. The last two keep the FIT and spoil one signature.
	const row rows[] = {
		{"a byte of image data",
		 [](std::vector<uint8_t> &f) { prop_bytes(f, "/images/ramdisk", "data")[3] ^= 1; },
		 false, false, "not the FIT that was exported"},
		{"a property of an image",
		 [](std::vector<uint8_t> &f) { prop_bytes(f, "/images/ramdisk", "type")[0] ^= 1; },
		 false, false, "not the FIT that was exported"},
		{"a byte after the tree", [](std::vector<uint8_t> &f) { f.push_back(0); }, false,
		 false, "not the FIT that was exported"},
		{"a signature by another key", nullptr, true, false,
		 "does not verify with the public key '/signature/key-rsa2048'"},
		{"a signature missing", nullptr, false, true,
		 "(the signature of '/configurations/conf-1/signature-1')"},
	};
	for (const row &rw : rows) {
		auto fit = good;
		if (rw.change)
			rw.change(fit);
		write_file(prepared, fit);
		// Puts back what the previous row may have replaced or removed, so that a row fails only
		// for its own reason.
		write_file(conf_sig, good_sig);
		if (rw.wrong_key) {
			// Signs the same exported bytes with a key of the same size, so only the check against
			// the public key can tell the difference.
			ASSERT_TRUE(sh(openssl() + " dgst -sha256 -sign " + keys +
				       "/other.pem -out '" + conf_sig + "' '" + tbs +
				       "/configurations%2Fconf-1%2Fsignature-1.tbs'"));
		}
		if (rw.drop_signature)
			std::remove(conf_sig.c_str());
		const auto ctl_before = read_file(ctl);
		const tool_result r = run_tool({"fit", "sign", "--import-signatures", tbs, "--keys",
						ctl, "--output", out, prepared});
		EXPECT_EQ(r.status, 1) << rw.what << "\n" << r.err;
		EXPECT_NE(r.err.find(rw.err), std::string::npos) << rw.what << "\n" << r.err;
		// No earlier row may have written `out` either, so this holds for the whole sequence and
		// not just for the current row.
		EXPECT_FALSE(exists(out)) << rw.what;
		EXPECT_EQ(read_file(ctl), ctl_before) << rw.what;
	}
}

} // namespace
