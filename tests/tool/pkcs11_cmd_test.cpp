// SPDX-License-Identifier: BSD-2-Clause
// Signing with keys that never leave a PKCS#11 token: a SoftHSM2 token made
// afresh in a scratch directory, its keys generated inside it, reached
// through OpenSSL's PKCS#11 engine by pkcs11: URIs.
#include "run_tool.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace bw::test;

// This is the user PIN set on the new token, and also the text the failure test looks for in the
// tool's error output. One case there spells it out as pass:2468, so the two must change together.
constexpr char pin[] = "2468";
// The token and object names must match the labels given when the token and its keys are made in
// SetUpTestSuite; a changed label there makes both URIs point at nothing.
constexpr char rsa_uri[] = "pkcs11:token=bw-test;object=release-rsa";
constexpr char ec_uri[] = "pkcs11:token=bw-test;object=release-ec;type=private";

// Output is thrown away, so a failed setup step shows up as the failed assertion on its command
// and nothing more.
bool runs(const std::string &cmd)
{
	// system() gives 0 here when the shell ran and the command exited 0. A program the shell
	// cannot find yields status 127 and so counts as a failure too.
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class token : public testing::Test {
protected:
	// Runs once before the first test of the suite, so the slow RSA key generation is paid for
	// once and the tests share one token.
	static void SetUpTestSuite()
	{
		// The loop does not stop at the first miss, so missing_ ends up naming the last absent one
		// of the three.
		const char *tools[] = {BW_SOFTHSM2_UTIL, BW_PKCS11_TOOL, BW_SOFTHSM2_MODULE};
		for (const char *tool : tools)
			if (access(tool, R_OK) != 0)
				missing_ = tool;
		// Returning early leaves dir_ null and the environment untouched; SetUp then sees missing_
		// and keeps the test bodies from running.
		if (!missing_.empty())
			return;
		dir_ = std::make_unique<scratch_dir>();
		const std::string conf = dir_->file("softhsm2.conf");
		// SoftHSM does not make its token directory itself, so it has to exist before --init-token
		// runs.
		ASSERT_EQ(mkdir(dir_->file("tokens").c_str(), 0700), 0);
		const std::string text = "directories.tokendir = " + dir_->file("tokens") +
					 "\nobjectstore.backend = file\nlog.level = ERROR\n";
		// The configuration is written before any child process starts: softhsm2-util and
		// pkcs11-tool inherit SOFTHSM2_CONF from this process, and would otherwise use the
		// machine's own token store.
		write_file(conf, std::vector<uint8_t>(text.begin(), text.end()));
		// The tool reaches the token through the engine, which takes its
		// module from PKCS11_MODULE_PATH.
		setenv("SOFTHSM2_CONF", conf.c_str(), 1);
		setenv("PKCS11_MODULE_PATH", BW_SOFTHSM2_MODULE, 1);
		// Under the sanitizers, the engine's own leaks are not the tool's.
		setenv("LSAN_OPTIONS",
		       "suppressions=" BW_SOURCE_DIR
		       "/tests/tool/pkcs11-engine.supp:print_suppressions=0",
		       1);
		// The shared front part of both key generation commands. It finds the token by label and
		// logs in with the user PIN, so it works only after the token has been initialised with
		// both.
		const std::string tool = std::string(BW_PKCS11_TOOL) + " --module " +
					 BW_SOFTHSM2_MODULE +
					 " --token-label bw-test --login --pin " + pin;
		ASSERT_TRUE(runs(std::string(BW_SOFTHSM2_UTIL) +
				 " --init-token --free --label bw-test --so-pin 13579 --pin " +
				 pin));
		ASSERT_TRUE(runs(tool +
				 " --keypairgen --key-type rsa:2048 --id 01 --label release-rsa"));
		ASSERT_TRUE(
			runs(tool +
			     " --keypairgen --key-type EC:prime256v1 --id 02 --label release-ec"));
	}
	static void TearDownTestSuite()
	{
		// When the tools were missing there was no directory, and resetting the null pointer does
		// nothing.
		dir_.reset();
	}

	void SetUp() override
	{
		if (missing_.empty())
			return;
		// On CI a missing package is a failure, so these tests cannot drop out unnoticed;
		// elsewhere it is a skip. Either way SetUp ends here and gtest does not run the test body.
		if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
			FAIL() << missing_
			       << " is missing: scripts/install-deps installs softhsm2, "
			       << "opensc and libengine-pkcs11-openssl";
		GTEST_SKIP() << "PKCS#11 token tests skipped: " << missing_
			     << " is missing (scripts/install-deps installs it)";
	}

	// A key directory whose two keys are URIs of the token.
	std::string key_dir(const scratch_dir &dir)
	{
		const std::string rsa = std::string(rsa_uri) + "\n",
				  ec = std::string(ec_uri) + "\n";
		// The part of the file name before .uri comes back as the key's name: the first test
		// expects token-rsa and token-ec in the output of fit verify.
		write_file(dir.file("token-rsa.uri"), {rsa.begin(), rsa.end()});
		write_file(dir.file("token-ec.uri"), {ec.begin(), ec.end()});
		return dir.path();
	}

	static inline std::unique_ptr<scratch_dir> dir_;
	static inline std::string missing_;
};

TEST_F(token, signs_publishes_and_verifies)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), out = dir.file("signed.itb");
	// Signing also writes the public keys to ctl, and the verification that follows relies on that
	// file alone.
	tool_result r = run_tool({"fit", "sign", "--key-dir", key_dir(dir), "--pass",
				  std::string("pass:") + pin, "--keys", ctl, "--require", "conf",
				  "--output", out, fixture_path("token-fit.dtb")});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "verify", "--keys", ctl, out});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	// The plus sign is part of the match, so a signature that is listed without it fails the test.
	EXPECT_NE(r.out.find("sha256,rsa2048:token-rsa+"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("sha256,ecdsa256:token-ec+"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified"), std::string::npos);

	// The public keys published from the token alone verify the same FIT;
	// reading a public key needs no PIN.
	const std::string published = dir.file("published.dtb");
	// The two key add calls write to the same file, the second adding to the first. One key is
	// required for configurations and the other for images, so verifying against the file
	// exercises both kinds.
	r = run_tool({"key", "add", "--keys", published, "--name", "token-rsa", "--algo",
		      "sha256,rsa2048", "--require", "conf", rsa_uri});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"key", "add", "--keys", published, "--name", "token-ec", "--algo",
		      "sha256,ecdsa256", "--require", "image", ec_uri});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "verify", "--keys", published, out});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("image 'kernel': signature verified"), std::string::npos) << r.out;

	// The fingerprints of what the signer and key add published agree.
	const tool_result a = run_tool({"key", "list", ctl}),
			  b = run_tool({"key", "list", published});
	// The nodes are found by their names in each listing separately, so their order in the two
	// files does not matter.
	for (const char *node : {"key-token-rsa: ", "token-ec: "}) {
		const size_t pa = a.out.find(node), pb = b.out.find(node);
		ASSERT_NE(pa, std::string::npos) << a.out;
		ASSERT_NE(pb, std::string::npos) << b.out;
		// 71 characters are "sha256 " (7) and the 64 hex digits of a SHA-256 digest. The search
		// starts at the node's own position, which keeps it from picking up the fingerprint of an
		// earlier node.
		const std::string fa = a.out.substr(a.out.find("sha256 ", pa), 71);
		EXPECT_EQ(fa, b.out.substr(b.out.find("sha256 ", pb), 71));
	}
}

TEST_F(token, failures_name_the_key_and_leave_no_output)
{
	scratch_dir dir;
	const std::string out = dir.file("signed.itb");
	const std::string kd = key_dir(dir);
	// A null pass leaves out --pass altogether, and the tool must then report that it has no
	// terminal. The last case gives the right PIN, so it fails for the missing key.
	const struct {
		std::vector<std::string> key;
		const char *pass;
		const char *said;
	} cases[] = {
		{{"--key-dir", kd}, "pass:1111", "wrong PIN"},
		{{"--key-dir", kd}, nullptr, "no terminal"},
		{{"--key-file", "pkcs11:token=bw-test;object=no-such-key"},
		 "pass:2468",
		 "pkcs11:token=bw-test;object=no-such-key"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"fit", "sign"};
		args.insert(args.end(), c.key.begin(), c.key.end());
		if (c.pass)
			args.insert(args.end(), {"--pass", c.pass});
		args.insert(args.end(), {"--output", out, fixture_path("token-fit.dtb")});
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << c.said;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		// Even when the right PIN was on the command line, it must not be repeated in the error
		// message.
		EXPECT_EQ(r.err.find(pin), std::string::npos) << r.err;
		EXPECT_EQ(access(out.c_str(), F_OK), -1);
	}
}

} // namespace
