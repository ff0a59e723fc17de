// SPDX-License-Identifier: BSD-2-Clause
// Configuration signatures: a FIT signed by the image library's signer,
// checked by fit_config_verify, then changed in every way that must matter.
#include "blobtools.h"
#include "treeauth.h"
#include "signed_fit.h"

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bw::test;
using tree = std::vector<uint8_t>;

// roundtrip.dtb signed once for the whole suite, both test keys required
// for configurations, with room for the edits the tests make.
const signed_fit &signed_roundtrip()
{
	// The function-local static signs the fixture on the first call and hands the same pair of
	// trees to each later one. Tests share it by const reference, so a test that edits a tree has
	// to copy it first.
	static const signed_fit set = [] {
		signed_fit s = sign_fixture("roundtrip.dtb", "conf");
		// Opening the blob onto itself raises its total size to the length of the vector, which
		// turns the spare bytes at the end into free space for fdt_setprop. EXPECT is used because
		// ASSERT needs a void function and this lambda returns a value.
		EXPECT_EQ(fdt_open_into(s.fit.data(), s.fit.data(), int(s.fit.size())), 0);
		return s;
	}();
	return set;
}

struct conf_result {
	int ret;
	std::string out;
};

// Runs fit_config_verify on one named configuration with `keys` installed as the host blob for
// just that call. The verifier takes no control tree argument, so the blob is global state: `keys`
// must outlive the call, and the pointer is cleared afterwards so that no later test sees a tree
// that is gone.
conf_result verify_conf(const tree &fit, const tree &keys, const char *conf)
{
	image_set_host_blob(keys.data());
	conf_result r{};
	const int node = node_at(fit, (std::string("/configurations/") + conf).c_str());
	r.out = stdout_of([&] { r.ret = fit_config_verify(fit.data(), node); });
	image_set_host_blob(nullptr);
	return r;
}

// Builds the text expected for a configuration error. "Verification failed" and "conf-1" give "
// error!", a line break, then "Verification failed for '(none)' hash node in 'conf-1' config node"
// and a final line break.
std::string error_line(const std::string &message, const char *conf)
{
	return " error!\n" + message + " for '(none)' hash node in '" + conf + "' config node\n";
}

// Writes exactly value.size() bytes and adds no terminator, so a caller that wants a
// zero-terminated string must count the zero in. The write can move later nodes, which makes
// offsets and property pointers taken earlier stale. A failed ASSERT leaves this helper but not
// the test that called it.
void set_prop(tree &t, const char *path, const char *name, const std::string &value)
{
	ASSERT_EQ(fdt_setprop(t.data(), node_at(t, path), name, value.data(), int(value.size())),
		  0);
}

// Steps through the strings block one whole string at a time and returns the match as an offset
// from the start of the blob, not of the block. A name stored as the tail of a longer string is
// not found.
int strings_offset_of(const tree &t, const char *name)
{
	const char *strings =
		reinterpret_cast<const char *>(t.data()) + fdt_off_dt_strings(t.data());
	for (uint32_t i = 0; i < fdt_size_dt_strings(t.data());
	     i += uint32_t(std::strlen(strings + i)) + 1)
		if (std::strcmp(strings + i, name) == 0)
			return int(fdt_off_dt_strings(t.data()) + i);
	ADD_FAILURE() << name << " not in the strings block";
	return 0;
}

// Each required key walks the signature nodes from the start. For conf-1 the rsa4096 key fails on
// signature-1 (-) and verifies signature-2 (+); the rsa2048 key then starts over and verifies
// signature-1 at once. That makes three lines for two keys, and their order depends on the key
// order asserted first.
TEST(config_signatures, signed_configurations_verify_with_every_required_key)
{
	const signed_fit &s = signed_roundtrip();
	// The signer adds each new key node first under /signature.
	ASSERT_EQ(
		std::string(fdt_get_name(
			s.keys.data(),
			fdt_first_subnode(s.keys.data(), node_at(s.keys, "/signature")), nullptr)),
		"key-rsa4096");
	const conf_result one = verify_conf(s.fit, s.keys, "conf-1");
	EXPECT_EQ(one.ret, 0);
	EXPECT_EQ(one.out, "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096+ \n"
			   "sha256,rsa2048:rsa2048+ \n");
	const conf_result two = verify_conf(s.fit, s.keys, "conf-2");
	EXPECT_EQ(two.ret, 0);
	EXPECT_EQ(two.out, "sha1,rsa2048:rsa2048- \nsha384,rsa4096:rsa4096+ \n"
			   "sha1,rsa2048:rsa2048+ \n");
}

TEST(config_signatures, changes_to_signed_content_are_refused)
{
	const signed_fit &s = signed_roundtrip();
	const std::string failed = error_line("Verification failed", "conf-1") +
				   "Failed to verify required signature 'key-rsa4096'\n";
	struct row {
		const char *what;
		std::function<void(tree &)> change;
		std::string tail; // how the output ends
	};
	// The rows that end in `failed` alter bytes in place, so the node lists still match and the
	// signature itself has to catch them. The strings block row turns "type" into "typf": property
	// names live there, outside the nodes, and must be covered as well.
	const row rows[] = {
		{"a property of the configuration",
		 [](tree &t) { prop_bytes(t, "/configurations/conf-1", "fdt")[0] ^= 0x20; },
		 failed},
		{"the configuration pointed at another image",
		 [](tree &t) {
			 set_prop(t, "/configurations/conf-1", "kernel", std::string("ramdisk", 8));
		 },
		 error_line("Image of the configuration not in hashed nodes", "conf-1") +
			 "Failed to verify required signature 'key-rsa4096'\n"},
		{"a property of a signed image node",
		 [](tree &t) { prop_bytes(t, "/images/kernel", "type")[1] ^= 1; }, failed},
		{"a property of the root",
		 [](tree &t) { prop_bytes(t, "/", "description")[0] ^= 1; }, failed},
		{"a hash value",
		 [](tree &t) { prop_bytes(t, "/images/fdt-1/hash-1", "value")[3] ^= 1; }, failed},
		{"the strings block",
		 [](tree &t) { t[size_t(strings_offset_of(t, "type")) + 3] = 'f'; }, failed},
		{"hashed-nodes naming another configuration",
		 [](tree &t) {
			 const std::string other("/\0/configurations/conf-2\0/images/kernel\0", 41);
			 set_prop(t, "/configurations/conf-1/signature-1", "hashed-nodes", other);
			 set_prop(t, "/configurations/conf-1/signature-2", "hashed-nodes", other);
		 },
		 error_line("Selected config not in hashed nodes", "conf-1") +
			 "Failed to verify required signature 'key-rsa4096'\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tree fit = s.fit;
		r.change(fit);
		const conf_result got = verify_conf(fit, s.keys, "conf-1");
		EXPECT_EQ(got.ret, -1);
		// Guards the subtraction below: sizes are unsigned, so output shorter than the tail would
		// wrap to a huge start index and make substr throw.
		ASSERT_GE(got.out.size(), r.tail.size()) << got.out;
		EXPECT_EQ(got.out.substr(got.out.size() - r.tail.size()), r.tail) << got.out;
	}
}

// Copies node `from` with its properties and subnodes into a new subnode
// `name` of `parent`, byte for byte: libfdt adds properties and subnodes at
// the front, so both go in backwards.
void copy_node(tree &t, int from, int parent, const char *name)
{
	// Names and values are copied out before anything is added, since each insertion shifts the
	// blob and would leave offsets and pointers into it stale.
	std::vector<std::pair<std::string, std::string>> props;
	int prop;
	fdt_for_each_property_offset (prop, t.data(), from) {
		const char *pname;
		int len;
		const auto *v = static_cast<const char *>(
			fdt_getprop_by_offset(t.data(), prop, &pname, &len));
		props.emplace_back(pname, std::string(v, size_t(len)));
	}
	std::vector<std::string> subs;
	int sub;
	fdt_for_each_subnode (sub, t.data(), from)
		subs.emplace_back(fdt_get_name(t.data(), sub, nullptr));
	// Paths survive the insertions where offsets do not, so both ends are kept as paths and looked
	// up anew for each property and subnode.
	const std::string from_path = path_of(t, from);
	const int to = fdt_add_subnode(t.data(), parent, name);
	ASSERT_GE(to, 0);
	const std::string to_path = path_of(t, to);
	for (auto it = props.rbegin(); it != props.rend(); ++it)
		ASSERT_EQ(fdt_setprop(t.data(), node_at(t, to_path.c_str()), it->first.c_str(),
				      it->second.data(), int(it->second.size())),
			  0);
	for (auto it = subs.rbegin(); it != subs.rend(); ++it)
		copy_node(t, node_at(t, (from_path + "/" + *it).c_str()),
			  node_at(t, to_path.c_str()), it->c_str());
}

// A byte-identical copy of the signed kernel node moved aside, with the node
// lists pointed at it, leaves the signed bytes as they were; it must not
// vouch for the real kernel, which now carries other data with a matching
// hash.
TEST(config_signatures, a_signed_copy_of_an_image_does_not_stand_in_for_it)
{
	const signed_fit &s = signed_roundtrip();
	tree fit = s.fit;
	fit.resize(fit.size() + 16384);
	ASSERT_EQ(fdt_open_into(fit.data(), fit.data(), int(fit.size())), 0);
	ASSERT_GE(fdt_add_subnode(fit.data(), node_at(fit, "/images"), "decoy"), 0);
	copy_node(fit, node_at(fit, "/images/kernel"), node_at(fit, "/images/decoy"), "kernel");

	// The pointer must be taken after copy_node, whose insertions move the data. From here to the
	// new hash value the edits are in place, so it stays valid.
	uint8_t *data = prop_bytes(fit, "/images/kernel", "data");
	int len = 0;
	fdt_getprop(fit.data(), node_at(fit, "/images/kernel"), "data", &len);
	for (int i = 0; i < len; i++)
		data[i] ^= 0x5a;
	// The hash node is given the digest of the altered data, so the kernel agrees with its own
	// hash and the refusal has to come from the node lists. fdt_setprop_inplace accepts a value
	// only if it has the stored length, here 32 bytes for sha256.
	uint8_t digest[32];
	const data_region region = {data, len};
	ASSERT_EQ(image_get_checksum_algo("sha256")->calculate("sha256", &region, 1, digest), 0);
	ASSERT_EQ(fdt_setprop_inplace(fit.data(), node_at(fit, "/images/kernel/hash-1"), "value",
				      digest, 32),
		  0);
	for (const char *sig : {"signature-1", "signature-2"}) {
		const std::string node = std::string("/configurations/conf-1/") + sig;
		int n = 0;
		const char *list = static_cast<const char *>(
			fdt_getprop(fit.data(), node_at(fit, node.c_str()), "hashed-nodes", &n));
		std::string moved;
		for (int pos = 0; pos < n; pos += int(std::strlen(list + pos)) + 1) {
			std::string path = list + pos;
			// "/images/" is 8 characters long, so "/images/kernel/hash-1" becomes
			// "/images/decoy/kernel/hash-1"; paths that do not start with "/images/kernel" are
			// kept as they are.
			if (path.rfind("/images/kernel", 0) == 0)
				path.insert(8, "decoy/");
			moved.append(path).push_back('\0');
		}
		set_prop(fit, node.c_str(), "hashed-nodes", moved);
	}
	const conf_result got = verify_conf(fit, s.keys, "conf-1");
	EXPECT_EQ(got.ret, -1) << got.out;
	EXPECT_NE(got.out.find("Image of the configuration not in hashed nodes"), std::string::npos)
		<< got.out;
}

// A configuration signature covers the image nodes and their hash values but not the image data. A
// flipped data byte therefore passes fit_config_verify and is caught by
// fit_image_verify_required_sigs once a key is required for images.
TEST(config_signatures, image_data_is_left_to_the_image_signature)
{
	const signed_fit &s = signed_roundtrip();
	tree fit = s.fit;
	prop_bytes(fit, "/images/kernel", "data")[10] ^= 1;
	EXPECT_EQ(verify_conf(fit, s.keys, "conf-1").ret, 0);

	// The same keys required for images refuse the changed kernel.
	// (The kernel is signed with rsa2048 only.)
	tree image_keys = s.keys;
	ASSERT_EQ(fdt_delprop(image_keys.data(), node_at(image_keys, "/signature/key-rsa4096"),
			      "required"),
		  0);
	ASSERT_EQ(fdt_setprop_string(image_keys.data(),
				     node_at(image_keys, "/signature/key-rsa2048"), "required",
				     "image"),
		  0);
	int len = 0;
	const int kernel = node_at(fit, "/images/kernel");
	const char *data = static_cast<const char *>(fdt_getprop(fit.data(), kernel, "data", &len));
	int no_sigs = 1;
	int ret = 0;
	stdout_of([&] {
		ret = fit_image_verify_required_sigs(fit.data(), kernel, data, uint64_t(len),
						     image_keys.data(), &no_sigs);
	});
	EXPECT_EQ(ret, -1);
	// The unchanged tree is checked with the same keys, so the refusal above is down to the
	// flipped byte and not to the edited control tree.
	const int untouched = node_at(s.fit, "/images/kernel");
	data = static_cast<const char *>(fdt_getprop(s.fit.data(), untouched, "data", &len));
	stdout_of([&] {
		ret = fit_image_verify_required_sigs(s.fit.data(), untouched, data, uint64_t(len),
						     image_keys.data(), &no_sigs);
	});
	EXPECT_EQ(ret, 0);
}

// Control trees for the policy cases: key nodes marked or broken.
tree with_keys(std::function<void(tree &)> change)
{
	tree keys = signed_roundtrip().keys;
	change(keys);
	return keys;
}

// Flips one bit of the modulus and keeps its length, so the key node is still found and tried, but
// signatures made with the real key no longer match it.
void break_key(tree &keys, const char *key)
{
	prop_bytes(keys, (std::string("/signature/") + key).c_str(), "rsa,modulus")[40] ^= 1;
}

void set_mode(tree &keys, const char *mode)
{
	ASSERT_EQ(
		fdt_setprop_string(keys.data(), node_at(keys, "/signature"), "required-mode", mode),
		0);
}

TEST(config_signatures, all_and_any_policies)
{
	const signed_fit &s = signed_roundtrip();
	const std::string err = error_line("Verification failed", "conf-1");
	struct row {
		const char *what;
		tree keys;
		int ret;
		std::string out;
	};
	// In all-mode the walk over keys ends at the first key that no signature satisfies. In
	// any-mode a failed key prints its error and the next is tried, and the closing 'any' line
	// appears when none verifies. In the second-key row, rsa4096 passes on signature-2, then the
	// broken rsa2048 fails on both signatures, hence four signature lines.
	const row rows[] = {
		{"all-mode, the first key broken: stops at it",
		 with_keys([](tree &k) { break_key(k, "key-rsa4096"); }), -1,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" + err +
			 "Failed to verify required signature 'key-rsa4096'\n"},
		{"all-mode, the second key broken",
		 with_keys([](tree &k) { break_key(k, "key-rsa2048"); }), -1,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096+ \n"
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" +
			 err + "Failed to verify required signature 'key-rsa2048'\n"},
		{"a mode other than exactly \"any\" is all-mode", with_keys([](tree &k) {
			 set_mode(k, "Any");
			 break_key(k, "key-rsa4096");
		 }),
		 -1,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" + err +
			 "Failed to verify required signature 'key-rsa4096'\n"},
		{"any-mode, the first key broken, the second verifies", with_keys([](tree &k) {
			 set_mode(k, "any");
			 break_key(k, "key-rsa4096");
		 }),
		 0,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" + err +
			 "sha256,rsa2048:rsa2048+ \n"},
		{"any-mode, the first signature that verifies ends it",
		 with_keys([](tree &k) { set_mode(k, "any"); }), 0,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096+ \n"},
		{"any-mode, every key broken", with_keys([](tree &k) {
			 set_mode(k, "any");
			 break_key(k, "key-rsa4096");
			 break_key(k, "key-rsa2048");
		 }),
		 -1,
		 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" + err +
			 "sha256,rsa2048:rsa2048- \nsha512,rsa4096:rsa4096- \n" + err +
			 "Failed to verify 'any' of the required signature(s)\n"},
		{"keys required for images only", with_keys([](tree &k) {
			 for (const char *key :
			      {"/signature/key-rsa4096", "/signature/key-rsa2048"})
				 ASSERT_EQ(fdt_setprop_string(k.data(), node_at(k, key), "required",
							      "image"),
					   0);
		 }),
		 0, ""},
		{"no signature node", load_tree("keys-none.dtb"), 0, ""},
		{"an empty signature node", load_tree("keys-empty.dtb"), 0, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const conf_result got = verify_conf(s.fit, r.keys, "conf-1");
		EXPECT_EQ(got.ret, r.ret);
		EXPECT_EQ(got.out, r.out);
	}
}

TEST(config_signatures, check_messages)
{
	const signed_fit &s = signed_roundtrip();
	// Only the RSA-4096 key required: its walk tries signature-1 (another
	// key size), then signature-2, whose message, set by the row's change,
	// ends the walk.
	const tree &base_fit = s.fit;
	tree keys = s.keys;
	ASSERT_EQ(fdt_delprop(keys.data(), node_at(keys, "/signature/key-rsa2048"), "required"), 0);
	const char *sig = "/configurations/conf-1/signature-2";
	auto hashed = [&](tree &t) {
		int len = 0;
		const char *p = static_cast<const char *>(
			fdt_getprop(t.data(), node_at(t, sig), "hashed-nodes", &len));
		return std::string(p, size_t(len));
	};
	struct row {
		const char *what;
		std::function<void(tree &)> change;
		const char *message; // null: the signature verifies
	};
	const row rows[] = {
		{"unchanged", [](tree &) {}, nullptr},
		{"100 paths, the extra ones the root again",
		 [&](tree &t) {
			 std::string list = hashed(t);
			 // Each path ends in one zero byte, so the zeros give the number of paths. With 5
			 // there, the loop appends "/" and its terminator 95 times, which reaches 100, the
			 // highest accepted count.
			 const size_t have = size_t(std::count(list.begin(), list.end(), '\0'));
			 for (size_t i = have; i < 100; i++)
				 list.append("/", 2);
			 set_prop(t, sig, "hashed-nodes", list);
		 },
		 nullptr},
		{"101 paths",
		 [&](tree &t) {
			 std::string list = hashed(t);
			 const size_t have = size_t(std::count(list.begin(), list.end(), '\0'));
			 // Each added zero ends an empty path: with 5 paths there, 96 zeros make 101. The
			 // count is refused before the empty paths are, as the message shows.
			 list.append(101 - have, '\0');
			 set_prop(t, sig, "hashed-nodes", list);
		 },
		 "Number of hashed nodes exceeds maximum"},
		{"an empty path among them: it names no node",
		 [&](tree &t) {
			 set_prop(t, sig, "hashed-nodes", hashed(t) + std::string(1, '\0'));
		 },
		 "Hashed node path does not name the node a loader finds"},
		{"a path spelt with a doubled '/'",
		 [&](tree &t) {
			 // libfdt skips repeated slashes in a lookup, so "//images" would still resolve to
			 // /images; the spelling is what gets it refused.
			 set_prop(t, sig, "hashed-nodes", hashed(t) + std::string("//images\0", 9));
		 },
		 "Hashed node path does not name the node a loader finds"},
		{"hashed-nodes missing",
		 [&](tree &t) { fdt_delprop(t.data(), node_at(t, sig), "hashed-nodes"); },
		 "Can't get hashed-nodes property"},
		{"hashed-nodes without any zero byte",
		 [&](tree &t) { set_prop(t, sig, "hashed-nodes", "/configurations/conf-1"); },
		 "Can't get hashed-nodes property"},
		{"hashed-nodes without a final zero byte",
		 [&](tree &t) {
			 // The root path takes 2 bytes with its zero and the configuration path 22, so a
			 // length of 24 leaves off the last terminator.
			 set_prop(t, sig, "hashed-nodes",
				  std::string("/\0/configurations/conf-1", 24));
		 },
		 "hashed-nodes property must be null-terminated"},
		{"only a path below the configuration",
		 [&](tree &t) {
			 set_prop(t, sig, "hashed-nodes",
				  std::string("/\0/configurations/conf-1/signature-1\0", 38));
		 },
		 "Selected config not in hashed nodes"},
		{"a configuration whose name extends this one's",
		 [&](tree &t) {
			 // "/configurations/conf-1" is the first 22 characters of this path, so a comparison
			 // by prefix would wrongly accept it.
			 set_prop(t, sig, "hashed-nodes",
				  std::string("/\0/configurations/conf-10\0", 27));
		 },
		 "Selected config not in hashed nodes"},
		{"hashed-strings shorter than two cells",
		 [&](tree &t) { set_prop(t, sig, "hashed-strings", std::string(4, '\0')); },
		 "Invalid hashed-strings property"},
		{"hashed-strings reaching past the blob",
		 [&](tree &t) {
			 set_prop(t, sig, "hashed-strings", std::string("\0\0\0\0\x7f\0\0\0", 8));
		 },
		 "Invalid hashed-strings property"},
		{"hashed-strings' first cell is not read",
		 [&](tree &t) { prop_bytes(t, sig, "hashed-strings")[2] = 0x55; }, nullptr},
		{"hashed-strings removed: the strings are no longer covered",
		 [&](tree &t) { fdt_delprop(t.data(), node_at(t, sig), "hashed-strings"); },
		 "Verification failed"},
		{"value missing", [&](tree &t) { fdt_delprop(t.data(), node_at(t, sig), "value"); },
		 "Can't get hash value property"},
		{"value changed", [&](tree &t) { prop_bytes(t, sig, "value")[5] ^= 1; },
		 "Verification failed"},
		{"algo missing", [&](tree &t) { fdt_delprop(t.data(), node_at(t, sig), "algo"); },
		 "Can't get hash algo property"},
		{"algo unknown",
		 [&](tree &t) { set_prop(t, sig, "algo", std::string("sha512,rsa512", 14)); },
		 "Unknown signature algorithm"},
		{"total size over the limit",
		 [](tree &t) { fdt_set_totalsize(t.data(), 0x10000001); }, "Total size too large"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tree fit = base_fit;
		r.change(fit);
		const conf_result got = verify_conf(fit, keys, "conf-1");
		if (!r.message) {
			EXPECT_EQ(got.ret, 0) << got.out;
			EXPECT_EQ(got.out.substr(got.out.size() - 3), "+ \n");
			continue;
		}
		EXPECT_EQ(got.ret, -1);
		const std::string tail = error_line(r.message, "conf-1") +
					 "Failed to verify required signature 'key-rsa4096'\n";
		ASSERT_GE(got.out.size(), tail.size()) << got.out;
		EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail) << got.out;
	}
}

TEST(config_signatures, nodes_refused_before_any_signature_math)
{
	const signed_fit &s = signed_roundtrip();
	const tree edge = load_tree("config-edge.dtb");
	tree one_key = s.keys;
	ASSERT_EQ(
		fdt_delprop(one_key.data(), node_at(one_key, "/signature/key-rsa4096"), "required"),
		0);

	conf_result r = verify_conf(edge, one_key, "no-signature");
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, error_line("No 'signature' subnode found", "no-signature") +
				 "Failed to verify required signature 'key-rsa2048'\n");

	// Refused even when the control tree requires nothing.
	r = verify_conf(edge, load_tree("keys-none.dtb"), "at@1");
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, "Configuration node 'at@1' contains '@'\n");

	// "many" gives exactly the capacity for two paths: a full array is too
	// many.
	char root[] = "/";
	char path[] = "/configurations/many";
	char *inc[] = {root, path};
	tree_region regions[64];
	char buf[200];
	// Two paths allow 7 * 2 + 19 = 33 regions. Counting them here, with room for 64, pins the
	// fixture to exactly that number, so the refusal below tests the limit itself and not some
	// larger count.
	ASSERT_EQ(fdt_find_regions(edge.data(), inc, 2, nullptr, 0, regions, 64, buf, 200, 0),
		  7 * 2 + 19);
	r = verify_conf(edge, one_key, "many");
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, "sha256,rsa2048:rsa2048- \n" +
				 error_line("Too many hash regions", "many") +
				 "Failed to verify required signature 'key-rsa2048'\n");
}

TEST(config_signatures, damaged_structure_under_the_configuration)
{
	const signed_fit &s = signed_roundtrip();
	tree fit = s.fit;
	const int sub = node_at(fit, "/configurations/conf-1/signature-1");
	const uint32_t tag = cpu_to_fdt32(0x7f);
	// node_at gives an offset within the structure block, so the block's own offset is added. The
	// word replaced is the tag that begins the subnode, and 0x7f is no tag libfdt knows. conf-1
	// itself begins before the damage, so its lookup still works.
	std::memcpy(fit.data() + fdt_off_dt_struct(fit.data()) + sub, &tag, 4);
	const conf_result r = verify_conf(fit, s.keys, "conf-1");
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.out, error_line("Corrupted or truncated tree", "conf-1") +
				 "Failed to verify required signature 'key-rsa4096'\n");
}

TEST(config_signatures, no_control_tree_is_a_refusal)
{
	const signed_fit &s = signed_roundtrip();
	// verify_conf cannot be used here, since it installs a tree; the null is set by hand so that
	// the test does not depend on what ran before it.
	image_set_host_blob(nullptr);
	int ret = 0;
	const std::string out = stdout_of([&] {
		ret = fit_config_verify(s.fit.data(), node_at(s.fit, "/configurations/conf-1"));
	});
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(out, "No control tree to verify configuration 'conf-1' against\n");
}

} // namespace
