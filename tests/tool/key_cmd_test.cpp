// SPDX-License-Identifier: BSD-2-Clause
// bootwright key new, add, list and export, and private keys from every
// source, as a user runs them; OpenSSL's command line is the second opinion.
#include "run_tool.h"

#include <libfdt.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bw::test;

// A FIT of one image and one configuration whose signature uses `algo`
// with key-name-hint `hint`.
std::vector<uint8_t> one_config_fit(const std::string &algo, const std::string &hint)
{
	std::vector<uint8_t> fit(8192);
	void *b = fit.data();
	EXPECT_EQ(fdt_create_empty_tree(b, int(fit.size())), 0);
	const int images = fdt_add_subnode(b, 0, "images");
	const int kernel = fdt_add_subnode(b, images, "kernel");
	EXPECT_EQ(fdt_setprop_string(b, kernel, "data", "the kernel"), 0);
	EXPECT_EQ(fdt_setprop_string(b, fdt_add_subnode(b, kernel, "hash-1"), "algo", "sha256"), 0);
	const int conf = fdt_add_subnode(b, fdt_add_subnode(b, 0, "configurations"), "conf-1");
	EXPECT_EQ(fdt_setprop_string(b, conf, "kernel", "kernel"), 0);
	const int sig = fdt_add_subnode(b, conf, "signature-1");
	EXPECT_EQ(fdt_setprop_string(b, sig, "algo", algo.c_str()), 0);
	EXPECT_EQ(fdt_setprop_string(b, sig, "key-name-hint", hint.c_str()), 0);
	EXPECT_EQ(fdt_pack(b), 0);
	fit.resize(fdt_totalsize(b));
	return fit;
}

std::string openssl(const std::string &args)
{
	return std::string(BW_OPENSSL) + " " + args;
}

bool file_exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// Edits node /signature/`node` of the control tree in file `ctl` with
// edit(tree, node offset); the tree has room for a property to grow.
void edit_node(const std::string &ctl, const std::string &node,
	       const std::function<void(void *, int)> &edit)
{
	std::vector<uint8_t> tree = read_file(ctl);
	tree.resize(tree.size() + 256);
	void *b = tree.data();
	ASSERT_EQ(fdt_open_into(b, b, int(tree.size())), 0);
	const int off = fdt_path_offset(b, ("/signature/" + node).c_str());
	ASSERT_GE(off, 0);
	edit(b, off);
	ASSERT_EQ(fdt_pack(b), 0);
	tree.resize(fdt_totalsize(b));
	write_file(ctl, tree);
}

// The public key of fixture rsa2048.pem with public exponent `e` instead of
// its own, written by OpenSSL's command line into a file of `dir`.
std::string rsa2048_with_exponent(const scratch_dir &dir, unsigned e)
{
	const std::string name = "e" + std::to_string(e);
	const std::string cnf = dir.file(name + ".cnf"), der = dir.file(name + ".der");
	const std::string pem = dir.file(name + ".pem");
	const std::string modulus =
		openssl("rsa -noout -modulus -in " + fixture_path("rsa2048.pem")) +
		" | cut -d= -f2";
	const std::string sh =
		"printf 'asn1=SEQUENCE:k\\n[k]\\nn=INTEGER:0x%s\\ne=INTEGER:" + std::to_string(e) +
		"\\n' $(" + modulus + ") > " + cnf + " && " +
		openssl("asn1parse -noout -genconf " + cnf + " -out " + der) + " && " +
		openssl("rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + pem) +
		" 2>/dev/null";
	EXPECT_EQ(std::system(sh.c_str()), 0) << sh;
	return pem;
}

struct algo_case {
	const char *key_algo;
	const char *sig_algo;
	const char *node; // the key node that the name "dev" gives
};

constexpr algo_case algo_cases[] = {
	{"rsa2048", "sha256,rsa2048", "key-dev"}, {"rsa3072", "sha384,rsa3072", "key-dev"},
	{"rsa4096", "sha512,rsa4096", "key-dev"}, {"ecdsa256", "sha256,ecdsa256", "dev"},
	{"ecdsa384", "sha384,ecdsa384", "dev"},
};

void PrintTo(const algo_case &c, std::ostream *os)
{
	*os << c.sig_algo;
}

class key_workflow : public testing::TestWithParam<algo_case> {};

// New key, published with key add, signs a FIT that verifies; the node that
// key add writes is the very one that fit sign writes; key export and the
// fingerprint agree with OpenSSL.
TEST_P(key_workflow, new_add_sign_verify_export)
{
	const algo_case &c = GetParam();
	scratch_dir dir;
	const std::string key = dir.file("dev.pem"), fit = dir.file("fit.itb");
	const std::string added = dir.file("added.dtb"), signed_ctl = dir.file("signed.dtb");
	write_file(fit, one_config_fit(c.sig_algo, "dev"));

	tool_result r = run_tool({"key", "new", "--algo", c.key_algo, "--output", key});
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(stat(key.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(std::system(openssl("pkey -noout -in " + key).c_str()), 0);
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"dev.pem", "fit.itb"}));

	r = run_tool({"key", "add", "--keys", added, "--name", "dev", "--algo", c.sig_algo,
		      "--require", "conf", key});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
		  "Public key written to '" + added + "', node '/signature/" + c.node + "'\n");

	r = run_tool(
		{"fit", "sign", "--key-file", key, "--keys", signed_ctl, "--require", "conf", fit});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(added), read_file(signed_ctl));
	r = run_tool({"fit", "verify", "--keys", added, fit});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("configuration 'conf-1': signature verified"), std::string::npos);

	// key export gives what openssl makes of the private key.
	const std::string pub = dir.file("dev.pub"), want = dir.file("want.pub");
	r = run_tool({"key", "export", "--name", "dev", "--output", pub, added});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(std::system(openssl("pkey -in " + key + " -pubout -out " + want).c_str()), 0);
	EXPECT_EQ(slurp(pub), slurp(want));

	const std::string sum = dir.file("sum");
	ASSERT_EQ(
		std::system(openssl("pkey -pubin -in " + pub + " -outform DER | sha256sum > " + sum)
				    .c_str()),
		0);
	r = run_tool({"key", "list", added});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("sha256 " + slurp(sum).substr(0, 64) + "\n"), std::string::npos)
		<< r.out;
	r = run_tool({"key", "list", "--json", added});
	EXPECT_NE(r.out.find("\"fingerprint\": \"" + slurp(sum).substr(0, 64) + "\""),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("\"required\": \"conf\""), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(algos, key_workflow, testing::ValuesIn(algo_cases),
			 [](const auto &info) { return std::string(info.param.key_algo); });

// The verdict lines of a fit verify run (the lines of the keys tried name
// key nodes, which differ between a control tree and one public key).
std::string verdicts(const std::string &out)
{
	std::string lines;
	for (size_t pos = 0, end; pos < out.size(); pos = end + 1) {
		end = out.find('\n', pos);
		if (end == std::string::npos)
			end = out.size();
		const std::string line = out.substr(pos, end - pos);
		if (line.rfind("image '", 0) == 0 || line.rfind("configuration '", 0) == 0)
			lines += line + "\n";
	}
	return lines;
}

// One public key verifies what the control tree holding it verifies, and
// refuses the same tampering.
TEST(fit_verify_command, a_public_key_judges_as_its_control_tree_does)
{
	scratch_dir dir;
	const struct {
		const char *algo;
		const char *key;
	} keys[] = {{"sha256,rsa2048", "rsa2048.pem"}, {"sha256,ecdsa256", "p256.pem"}};
	for (const auto &k : keys) {
		SCOPED_TRACE(k.algo);
		const std::string fit = dir.file("fit.itb"), ctl = dir.file("ctl.dtb");
		const std::string pub = dir.file("pub.pem");
		unlink(ctl.c_str());
		write_file(fit, one_config_fit(k.algo, "dev"));
		ASSERT_EQ(std::system(openssl("pkey -in " + fixture_path(k.key) + " -pubout -out " +
					      pub)
					      .c_str()),
			  0);
		ASSERT_EQ(run_tool({"fit", "sign", "--key-file", fixture_path(k.key), "--keys", ctl,
				    "--require", "conf", fit})
				  .status,
			  0);

		std::vector<uint8_t> good = read_file(fit);
		std::vector<uint8_t> data_changed = good, conf_changed = good;
		{
			void *b = data_changed.data();
			int len = 0;
			auto *data = static_cast<char *>(fdt_getprop_w(
				b, fdt_path_offset(b, "/images/kernel"), "data", &len));
			ASSERT_TRUE(data && len > 2);
			data[1] ^= 1;
			b = conf_changed.data();
			auto *name = static_cast<char *>(fdt_getprop_w(
				b, fdt_path_offset(b, "/configurations/conf-1"), "kernel", &len));
			ASSERT_TRUE(name && len > 2);
			name[0] = 'K';
		}
		const std::pair<const char *, const std::vector<uint8_t> *> cases[] = {
			{"signed", &good},
			{"data changed", &data_changed},
			{"kernel renamed", &conf_changed}};
		for (const auto &[what, tree] : cases) {
			SCOPED_TRACE(what);
			write_file(fit, *tree);
			const tool_result by_tree = run_tool({"fit", "verify", "--keys", ctl, fit});
			const tool_result by_key =
				run_tool({"fit", "verify", "--pubkey", pub, fit});
			EXPECT_EQ(by_tree.status, tree == &good ? 0 : 1) << by_tree.out;
			EXPECT_EQ(by_key.status, by_tree.status) << by_key.out << by_key.err;
			EXPECT_FALSE(verdicts(by_key.out).empty());
			EXPECT_EQ(verdicts(by_key.out), verdicts(by_tree.out));
		}
		// Required for images, the key finds no image signature to check.
		write_file(fit, good);
		const tool_result images =
			run_tool({"fit", "verify", "--pubkey", pub, "--require", "image", fit});
		EXPECT_NE(images.status, 0) << images.out;
	}
	EXPECT_EQ(run_tool({"fit", "verify", "--pubkey", dir.file("none.pem"), dir.file("fit.itb")})
			  .status,
		  2);
	EXPECT_EQ(run_tool({"fit", "verify", "--pubkey", dir.file("pub.pem"), "--keys",
			    dir.file("ctl.dtb"), dir.file("fit.itb")})
			  .status,
		  2);
}

TEST(key_new_command, never_replaces_a_file_and_refuses_unknown_algorithms)
{
	scratch_dir dir;
	const std::string key = dir.file("k.pem");
	write_file(key, {'k', 'e', 'e', 'p'});
	tool_result r = run_tool({"key", "new", "--algo", "ecdsa256", "--output", key});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
	EXPECT_EQ(slurp(key), "keep");
	// A dangling symlink is not followed either.
	ASSERT_EQ(symlink(dir.file("target.pem").c_str(), dir.file("link.pem").c_str()), 0);
	EXPECT_EQ(run_tool({"key", "new", "--algo", "ecdsa256", "--output", dir.file("link.pem")})
			  .status,
		  2);
	EXPECT_FALSE(file_exists(dir.file("target.pem")));
	EXPECT_EQ(run_tool({"key", "new", "--algo", "ecdsa521", "--output", dir.file("x.pem")})
			  .status,
		  2);
	EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"k.pem", "link.pem"}));
}

TEST(key_add_command, keeps_a_name_to_its_key_unless_replaced)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb"), pub = dir.file("a.pub");
	const std::string a = fixture_path("rsa2048.pem"), b = fixture_path("stranger2048.pem");
	ASSERT_EQ(std::system(openssl("pkey -in " + a + " -pubout -out " + pub).c_str()), 0);

	// A public PEM publishes the same node as its private key.
	ASSERT_EQ(run_tool({"key", "add", "--keys", ctl, "--name", "dev", "--algo",
			    "sha256,rsa2048", "--required-mode", "any", pub})
			  .status,
		  0);
	const auto first = read_file(ctl);
	tool_result r = run_tool({"key", "add", "--keys", ctl, "--name", "dev", "--algo",
				  "sha256,rsa2048", "--required-mode", "any", a});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(ctl), first);
	const auto tree = read_file(ctl);
	EXPECT_STREQ(static_cast<const char *>(
			     fdt_getprop(tree.data(), fdt_path_offset(tree.data(), "/signature"),
					 "required-mode", nullptr)),
		     "any");

	r = run_tool({"key", "add", "--keys", ctl, "--name", "dev", "--algo", "sha256,rsa2048", b});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("--replace"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(ctl), first);
	r = run_tool({"key", "add", "--keys", ctl, "--name", "dev", "--algo", "sha256,rsa2048",
		      "--replace", "--require", "image", b});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_tool({"key", "list", ctl});
	EXPECT_NE(r.out.find("key-dev: sha256,rsa2048, 2048 bits, required image"),
		  std::string::npos)
		<< r.out;
	EXPECT_EQ(count_of(r.out, "key-dev"), 1u);
}

TEST(key_add_command, refuses_keys_that_do_not_fit_and_names_what_it_cannot_read)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb");
	const struct {
		const char *algo;
		std::string key;
		const char *said;
	} cases[] = {
		{"sha256,rsa4096", fixture_path("rsa2048.pem"), "2048-bit"},
		{"sha256,rsa2048", fixture_path("p256.pem"), "not an RSA key"},
		{"sha256,ecdsa384", fixture_path("p256.pem"), "256-bit"},
		{"sha256,ecdsa256", fixture_path("rsa2048.pem"), "not an ECDSA key"},
		{"sha256,ecdsa256", dir.file("missing.pem"), "missing.pem"},
		{"sha256,ecdsa256", fixture_path("data.bin"), "data.bin"},
		{"sha256,dsa1024", fixture_path("rsa2048.pem"), "usage"},
	};
	for (const auto &c : cases) {
		tool_result r = run_tool(
			{"key", "add", "--keys", ctl, "--name", "k", "--algo", c.algo, c.key});
		EXPECT_EQ(r.status, 2) << c.algo << " " << c.key;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
	}
	EXPECT_TRUE(files_in(dir.path()).empty());
}

// Key nodes that key add wrote from real keys, then one number changed: each
// is reported by key list (exit 1) with its reason, never exported, and
// never used by fit verify, which names it and why.
TEST(key_nodes, a_node_a_loader_cannot_use_is_reported_and_never_used)
{
	scratch_dir dir;
	const std::string good = dir.file("good.dtb");
	const struct {
		const char *name;
		const char *algo;
		const char *key;
	} keys[] = {{"r", "sha256,rsa2048", "rsa2048.pem"},
		    {"e", "sha256,ecdsa256", "p256.pem"},
		    {"p", "sha384,ecdsa384", "p384.pem"}};
	for (const auto &k : keys) {
		// Any one key verifies a configuration, so each FIT stands or
		// falls with its own key's node.
		ASSERT_EQ(run_tool({"key", "add", "--keys", good, "--name", k.name, "--algo",
				    k.algo, "--require", "conf", "--required-mode", "any",
				    fixture_path(k.key)})
				  .status,
			  0);
		const std::string fit = dir.file(std::string(k.name) + ".itb");
		write_file(fit, one_config_fit(k.algo, k.name));
		ASSERT_EQ(run_tool({"fit", "sign", "--key-file", fixture_path(k.key), fit}).status,
			  0);
		const tool_result r = run_tool({"fit", "verify", "--keys", good, fit});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(r.err, "");
	}
	using edit = std::function<void(void *, int)>;
	const auto flip = [](const char *prop, int index) {
		return edit([=](void *b, int node) {
			int len = 0;
			auto *p = static_cast<uint8_t *>(fdt_getprop_w(b, node, prop, &len));
			ASSERT_TRUE(p && len > index) << prop;
			p[index] ^= 0x01;
		});
	};
	const auto exponent = [](uint64_t e) {
		return edit([=](void *b, int node) {
			ASSERT_EQ(fdt_setprop_u64(b, node, "rsa,exponent", e), 0);
		});
	};
	const auto curve = [](const char *name) {
		return edit([=](void *b, int node) {
			ASSERT_EQ(fdt_setprop_string(b, node, "ecdsa,curve", name), 0);
		});
	};
	const struct {
		const char *name; // of the key, and of its FIT
		const char *node;
		edit change;
		const char *said; // null for a node a loader takes
	} cases[] = {
		{"r", "key-r", flip("rsa,r-squared", 100), "rsa,r-squared does not match"},
		{"r", "key-r", flip("rsa,n0-inverse", 3), "rsa,n0-inverse does not match"},
		{"r", "key-r", flip("rsa,modulus", 255), "rsa,modulus is not an odd number"},
		{"r", "key-r", flip("rsa,modulus", 100),
		 "rsa,r-squared does not match rsa,modulus"},
		{"r", "key-r", exponent(1), "rsa,exponent 1 is not a usable public exponent"},
		// An odd exponent of 3 is one a loader takes; the key then only
		// fails to verify what the other exponent signed.
		{"r", "key-r", exponent(3), nullptr},
		{"r", "key-r", exponent(65536), "rsa,exponent 65536 is not"},
		{"e", "e", flip("ecdsa,y-point", 31), "the point is not on the curve"},
		{"e", "e", curve("secp256k1"),
		 "ecdsa,curve 'secp256k1' is not a curve a loader supports (prime256v1 (P-256) or "
		 "secp384r1 (P-384))"},
		{"e", "e", curve("brainpoolP256r1"), "ecdsa,curve 'brainpoolP256r1' is not"},
		{"p", "p", curve("secp521r1"), "ecdsa,curve 'secp521r1' is not"},
	};
	for (const auto &c : cases) {
		const std::string said = c.said ? c.said : "";
		SCOPED_TRACE(said);
		const bool usable = !c.said;
		const std::string ctl = dir.file("bad.dtb"), out = dir.file("out.pem");
		write_file(ctl, read_file(good));
		edit_node(ctl, c.node, c.change);
		tool_result r = run_tool({"key", "export", "--name", c.node, "--output", out, ctl});
		EXPECT_EQ(r.status, usable ? 0 : 1);
		EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
		EXPECT_EQ(file_exists(out), usable);
		unlink(out.c_str());
		r = run_tool({"key", "list", ctl});
		EXPECT_EQ(r.status, usable ? 0 : 1);
		EXPECT_EQ(r.out.find(std::string(c.node) + ": not a sound key node: " + said) !=
				  std::string::npos,
			  !usable)
			<< r.out;
		r = run_tool(
			{"fit", "verify", "--keys", ctl, dir.file(std::string(c.name) + ".itb")});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_EQ(r.err.find(ctl + ": key node '" + c.node + "' is not used: " + said) !=
				  std::string::npos,
			  !usable)
			<< r.err;
	}
	EXPECT_EQ(run_tool({"key", "export", "--name", "nothere", "--output", dir.file("o"), good})
			  .status,
		  2);
	EXPECT_EQ(run_tool({"key", "export", "--name", "e", "--output", good, good}).status, 2);
}

// "required" is taken by a loader when it is exactly conf or image: key add
// writes nothing else, and key list reports any other value as an error,
// naming the node and the value.
TEST(key_nodes, required_is_conf_or_image)
{
	scratch_dir dir;
	const std::string ctl = dir.file("ctl.dtb");
	for (const char *value : {"config", "CONF", "conf ", "images", ""}) {
		const tool_result r = run_tool({"key", "add", "--keys", ctl, "--name", "r",
						"--algo", "sha256,rsa2048", "--require", value,
						fixture_path("rsa2048.pem")});
		EXPECT_EQ(r.status, 2) << value;
		EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
	}
	EXPECT_FALSE(file_exists(ctl));
	ASSERT_EQ(run_tool({"key", "add", "--keys", ctl, "--name", "r", "--algo", "sha256,rsa2048",
			    "--require", "image", fixture_path("rsa2048.pem")})
			  .status,
		  0);
	const auto set_required = [&](const std::vector<uint8_t> &value) {
		edit_node(ctl, "key-r", [&](void *b, int node) {
			ASSERT_EQ(fdt_setprop(b, node, "required", value.data(), int(value.size())),
				  0);
		});
	};
	const struct {
		std::vector<uint8_t> value;
		const char *shown;
	} cases[] = {
		{{'c', 'o', 'n', 'f', 'i', 'g', 0}, "'config'"},
		{{'C', 'O', 'N', 'F', 0}, "'CONF'"},
		{{'c', 'o', 'n', 'f', ' ', 0}, "'conf\\x20'"},
		{{'c', 'o', 'n', 'f'}, "'conf'"}, // no NUL: not the string conf
		{{'c', 'o', 'n', 'f', 0, 'x', 0}, "'conf\\x00x'"},
		{{0}, "''"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.shown);
		set_required(c.value);
		tool_result r = run_tool({"key", "list", ctl});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find(std::string("key-r: not a sound key node: required is ") +
				     c.shown + ", which a loader does not take"),
			  std::string::npos)
			<< r.out;
		r = run_tool({"key", "list", "--json", ctl});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("\"error\": \"required is "), std::string::npos) << r.out;
	}
	for (const char *value : {"conf", "image"}) {
		set_required({value, value + std::strlen(value) + 1});
		const tool_result r = run_tool({"key", "list", ctl});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_NE(r.out.find(std::string("required ") + value + ", sha256"),
			  std::string::npos)
			<< r.out;
	}
}

// Keys a loader cannot verify with are refused by key add, fit sign and
// fit verify --pubkey alike, each naming the curve or the exponent, before
// anything is written: ECDSA keys on curves other than P-256 and P-384
// (P-521 too, which no row's size fits) and RSA keys whose exponent is
// below 3 or even.
TEST(key_add_command, refuses_keys_a_loader_cannot_use)
{
	scratch_dir dir, keys;
	const std::string ctl = dir.file("ctl.dtb"), fit = dir.file("fit.itb");
	const std::string off_curve = keys.file("off-curve.pem");
	{
		// A P-256 public key whose point is moved off the curve: OpenSSL
		// itself refuses to read it.
		const std::string der = keys.file("p256.der");
		ASSERT_EQ(std::system(openssl("pkey -pubout -outform DER -in " +
					      fixture_path("p256.pem") + " -out " + der)
					      .c_str()),
			  0);
		std::vector<uint8_t> bytes = read_file(der);
		bytes.back() ^= 1;
		write_file(der, bytes);
		ASSERT_EQ(std::system(("{ echo '-----BEGIN PUBLIC KEY-----'; " +
				       openssl("base64 -in " + der) +
				       "; echo '-----END PUBLIC KEY-----'; } > " + off_curve)
					      .c_str()),
			  0);
	}
	const struct {
		const char *algo;
		std::string key;
		const char *said;
		bool signs; // a private key that fit sign is given
	} cases[] = {
		{"sha256,ecdsa256", fixture_path("k256.pem"),
		 "is an ECDSA key on curve secp256k1; a loader supports prime256v1 (P-256) or "
		 "secp384r1 (P-384)",
		 true},
		{"sha256,ecdsa256", fixture_path("bp256.pem"), "on curve brainpoolP256r1;", true},
		{"sha384,ecdsa384", fixture_path("bp384.pem"), "on curve brainpoolP384r1;", true},
		{"sha256,ecdsa256", fixture_path("p521.pem"), "on curve secp521r1;", true},
		{"sha512,ecdsa384", fixture_path("p521.pem"), "on curve secp521r1;", true},
		{"sha256,rsa2048", rsa2048_with_exponent(keys, 1),
		 "has public exponent 1; a loader takes an odd one of at least 3", false},
		{"sha256,rsa2048", rsa2048_with_exponent(keys, 2), "has public exponent 2;", false},
		{"sha256,rsa2048", rsa2048_with_exponent(keys, 65536), "has public exponent 65536;",
		 false},
		{"sha256,ecdsa256", off_curve, "Cannot read a key from", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		tool_result r = run_tool(
			{"key", "add", "--keys", ctl, "--name", "k", "--algo", c.algo, c.key});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("'" + c.key + "'"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;

		write_file(fit, one_config_fit(c.algo, "k"));
		const std::vector<uint8_t> unsigned_fit = read_file(fit);
		r = run_tool({"fit", "verify", "--pubkey", c.key, fit});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		if (!c.signs)
			continue;
		r = run_tool({"fit", "sign", "--key-file", c.key, "--keys", ctl, "--require",
			      "conf", fit});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("Cannot sign '/configurations/conf-1/signature-1': '" + c.key +
				     "' is an "),
			  std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		EXPECT_EQ(read_file(fit), unsigned_fit);
	}
	EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"fit.itb"});
}

// An encrypted key opens with its passphrase from every source, and fails
// at once, exit 2, without one: no prompt when there is no terminal.
TEST(key_passphrase, sources)
{
	scratch_dir dir;
	const std::string key = dir.file("enc.pem"), fit = dir.file("fit.itb");
	write_file(fit, one_config_fit("sha256,ecdsa256", "dev"));
	ASSERT_EQ(run_tool({"key", "new", "--algo", "ecdsa256", "--output", key, "--pass",
			    "pass:open sesame"})
			  .status,
		  0);
	EXPECT_NE(slurp(key).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
	EXPECT_EQ(std::system(openssl("pkey -noout -passin 'pass:open sesame' -in " + key).c_str()),
		  0);

	write_file(dir.file("pass.txt"),
		   {'o', 'p', 'e', 'n', ' ', 's', 'e', 's', 'a', 'm', 'e', '\n', 'x'});
	setenv("BW_TEST_PASS", "open sesame", 1);
	unsetenv("BW_TEST_UNSET");
	// An inherited descriptor for fd:N, as a shell's 3< would give.
	const int fd = open(dir.file("pass.txt").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	const struct {
		std::string pass; // "" for no --pass
		int status;
		const char *said;
		std::string input = "/dev/null";
	} cases[] = {
		{"pass:open sesame", 0, ""},
		{"env:BW_TEST_PASS", 0, ""},
		{"file:" + dir.file("pass.txt"), 0, ""},
		{"fd:" + std::to_string(fd), 0, ""},
		{"stdin", 0, "", dir.file("pass.txt")},
		{"stdin", 2, "standard input"},
		{"pass:open sesamE", 2, "wrong passphrase"},
		{"", 2, "no terminal"},
		{"env:BW_TEST_UNSET", 2, "BW_TEST_UNSET"},
		{"file:" + dir.file("none.txt"), 2, "none.txt"},
		{"fd:77", 2, "77"},
		{"open sesame", 2, "pass:TEXT"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"fit", "sign",     "--key-file",
						 key,   "--output", dir.file("out.itb")};
		if (!c.pass.empty())
			args.insert(args.end(), {"--pass", c.pass});
		args.push_back(fit);
		const tool_result r = run_tool(args, {}, c.input);
		EXPECT_EQ(r.status, c.status) << c.pass << ": " << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << c.pass << ": " << r.err;
		// The secret is never repeated.
		EXPECT_EQ(r.err.find("sesame"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find("sesame"), std::string::npos) << r.out;
		EXPECT_EQ(file_exists(dir.file("out.itb")), c.status == 0) << c.pass;
		unlink(dir.file("out.itb").c_str());
		if (c.pass.rfind("fd:", 0) == 0 && c.status == 0)
			lseek(fd, 0, SEEK_SET);
	}
	close(fd);
}

// On a terminal an encrypted key asks once, though signing and publishing
// both use it.
TEST(key_passphrase, one_prompt_on_a_terminal)
{
	scratch_dir dir;
	const std::string key = dir.file("enc.pem"), fit = dir.file("fit.itb");
	write_file(fit, one_config_fit("sha256,ecdsa256", "dev"));
	ASSERT_EQ(run_tool({"key", "new", "--algo", "ecdsa256", "--output", key, "--pass",
			    "pass:open sesame"})
			  .status,
		  0);
	int master = -1;
	const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		execl(BW_TOOL_PATH, BW_TOOL_PATH, "fit", "sign", "--key-file", key.c_str(),
		      "--keys", dir.file("ctl.dtb").c_str(), "--require", "conf", fit.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	std::string seen;
	bool answered = false;
	char buf[256];
	for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) {
		seen.append(buf, size_t(n));
		if (!answered && seen.find(": ") != std::string::npos &&
		    seen.find("Passphrase") != std::string::npos) {
			ASSERT_EQ(write(master, "open sesame\n", 12), 12);
			answered = true;
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	close(master);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
	EXPECT_EQ(count_of(seen, "Passphrase"), 1u) << seen;
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), fit}).status, 0);
}

TEST(fit_sign_command, unreadable_keys_exit_2_naming_the_file)
{
	scratch_dir dir;
	for (const char *algo : {"sha256,rsa2048", "sha256,ecdsa256"}) {
		SCOPED_TRACE(algo);
		const std::string fit = dir.file("fit.itb");
		write_file(fit, one_config_fit(algo, "dev"));
		unlink(dir.file("dev.uri").c_str());
		tool_result r = run_tool({"fit", "sign", "--key-dir", dir.path(), fit});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(dir.file("dev.pem")), std::string::npos) << r.err;

		write_file(dir.file("dev.pem"), {'n', 'o', 'p', 'e', '\n'});
		r = run_tool({"fit", "sign", "--key-dir", dir.path(), fit});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(dir.file("dev.pem")), std::string::npos) << r.err;

		r = run_tool({"fit", "sign", "--key-file", dir.file("gone.pem"), fit});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(dir.file("gone.pem")), std::string::npos) << r.err;

		// A key directory names a key by one file only.
		write_file(dir.file("dev.uri"), {'p', 'k', 'c', 's', '1', '1', ':', '\n'});
		r = run_tool({"fit", "sign", "--key-dir", dir.path(), fit});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("dev.uri"), std::string::npos) << r.err;
		unlink(dir.file("dev.pem").c_str());
	}
}

} // namespace
