// SPDX-License-Identifier: BSD-2-Clause
// Signed FITs reworked by someone without the key: a copy of the signed tree
// kept where a path-gluing walk would take it for the real one, nodes
// renamed so that a look-up finds other nodes than those signed. Every
// command refuses such a tree with the node and the rule named, and none
// says "verified", "usable" or writes the unsigned data.
#include "run_tool.h"

#include "fit_verdict.h"
#include "imagelib.h"

#include <libfdt.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bw::test;
using tree = std::vector<uint8_t>;

// Makes a small FIT with the tool, signs it, reworks it without signing again and expects it to be
// refused. The rework is done either by a helper program, which builds a tree with a hidden copy,
// or by libfdt calls that break one naming rule at a time. Signing comes first, since the later
// steps look up fit.itb and ctl.dtb by name in the same scratch directory. A refusal means status
// 2, empty standard output and a message with the file, the node and the rule.
const std::string forge_fit = std::string(BW_SOURCE_DIR) + "/tests/tool/forge-fit";

struct signing_key {
	const char *pem;  // fixture file
	const char *algo; // what fit create --sign names
};
// The naming cases sign with the first entry, and one of them expects a node called key-rsa2048,
// so rsa2048 has to stay first.
constexpr signing_key keys[] = {{"rsa2048.pem", "sha256,rsa2048"}, {"p256.pem", "sha256,ecdsa256"}};

// A FIT made and signed with `key`, required for configurations, in `dir`
// as fit.itb with its control tree ctl.dtb.
void signed_fit_in(const scratch_dir &dir, const signing_key &key)
{
	// The key name is the file name up to its first dot: rsa2048.pem gives rsa2048, and the --sign
	// argument becomes sha256,rsa2048:rsa2048.
	const std::string name = std::string(key.pem).substr(0, std::string(key.pem).find('.'));
	tool_result r = run_tool({"fit", "create", "--output", dir.file("fit.itb"), "--kernel",
				  fixture_path("data.bin"), "--fdt", fixture_path("fdt.bin"),
				  "--sign", std::string(key.algo) + ":" + name});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("ctl.dtb"),
		      "--require", "conf", dir.file("fit.itb")});
	ASSERT_EQ(r.status, 0) << r.err;
	// The untouched FIT has to verify, so that a later refusal can be put down to the rework and
	// not to a bad setup.
	r = run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), dir.file("fit.itb")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Every command that reads the FIT, each expected to refuse it.
std::vector<std::vector<std::string>> readers_of(const std::string &fit, const scratch_dir &dir,
						 const signing_key &key)
{
	const std::string ctl = dir.file("ctl.dtb");
	// The rows for extract and decrypt name output files that expect_refused looks for afterwards,
	// so the names must agree in both places.
	return {
		{"fit", "verify", "--keys", ctl, fit},
		{"fit", "verify", "--keys", ctl, "--config", "conf-1", fit},
		{"fit", "verify", "--keys", ctl, "--json", fit},
		{"fit", "verify", "--pubkey", fixture_path(key.pem), fit},
		{"fit", "list", "--regions", fit},
		{"fit", "extract", "--image", "kernel-1", "--output", dir.file("kernel.out"), fit},
		{"fit", "decrypt", "--keys", ctl, "--image", "kernel-1", "--output",
		 dir.file("plain.out"), fit},
	};
}

void expect_refused(const std::string &fit, const scratch_dir &dir, const signing_key &key,
		    const std::string &why)
{
	for (const auto &args : readers_of(fit, dir, key)) {
		// The shortest row, the one for list, has four entries, so index 3 exists in each of them.
		SCOPED_TRACE(args[1] + " " + args[2] + " " + args[3]);
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << r.out << r.err;
		EXPECT_EQ(r.out, "");
		// The parenthesis is left open, so the message may go on after the part given in why.
		EXPECT_NE(r.err.find(fit + ": refused device tree (" + why), std::string::npos)
			<< r.err;
	}
	// Checked once all the commands have run: a refusal must come before an output file is
	// created, not after data has been written to it.
	EXPECT_FALSE(std::filesystem::exists(dir.file("kernel.out")));
	EXPECT_FALSE(std::filesystem::exists(dir.file("plain.out")));
	// The check command is kept apart from the readers because it reports the same fault as a
	// finding, on standard output and with status 1.
	const tool_result check = run_tool({"fit", "check", fit});
	EXPECT_EQ(check.status, 1) << check.out;
	EXPECT_NE(check.out.find("error: /: refused tree: " + why), std::string::npos) << check.out;
	EXPECT_NE(check.out.find(fit + ": not a usable FIT"), std::string::npos) << check.out;

	const auto blob = read_file(fit);
	const auto ctl = read_file(dir.file("ctl.dtb"));
	// The verifier is also called directly, without the command around it, and must itself turn
	// the tree down with -ENOEXEC.
	EXPECT_EQ(fit_loader_verify(blob.data(), blob.size(), ctl.data(), ctl.size(), nullptr,
				    nullptr, nullptr),
		  -ENOEXEC);
}

TEST(forged_fit, the_signed_tree_kept_as_a_hidden_copy_is_refused)
{
	struct construction {
		const char *name;
		const char *why;
	};
	// Each name is both the argument that selects the rework in the helper and the stem of the
	// file it writes.
	const construction constructions[] = {
		{"renamed-lists", "node 'images@0' under '/' carries a unit address"},
		{"empty-name", "node '' under '/' has an empty name"},
	};
	for (const signing_key &key : keys) {
		scratch_dir dir;
		signed_fit_in(dir, key);
		for (const construction &c : constructions) {
			SCOPED_TRACE(std::string(key.pem) + " " + c.name);
			const std::string forged = dir.file(std::string(c.name) + ".itb");
			const int status = std::system((forge_fit + " " + c.name + " " +
							dir.file("fit.itb") + " " + forged)
							       .c_str());
			ASSERT_EQ(status, 0);
			expect_refused(forged, dir, key, c.why);
		}
	}
}

// One change to a signed FIT (or its control tree) that breaks the name
// rules by which a path names one node, the one a loader finds.
struct name_case {
	const char *what;
	// True when the change goes into the control tree, which is then also the file that the
	// message must name.
	bool in_keys;
	std::function<void(tree &)> change;
	const char *why;
};

void rename(tree &t, const char *path, const char *name)
{
	// fdt_set_name does not check the new name against the naming rules, which is what lets an
	// empty name or one with a slash into the tree.
	ASSERT_EQ(fdt_set_name(t.data(), node_at(t, path), name), 0) << path;
}

TEST(forged_fit, names_that_could_share_a_path_are_refused)
{
	std::string deep_why = "node 'n' under '";
	// The path holds 63 nodes below the root, which with the root makes 64 levels. The first node
	// too deep is therefore the 64th n, whose parent has this path.
	for (int i = 0; i < 63; i++)
		deep_why += "/n";
	deep_why += "' nests deeper than 64 levels";
	const name_case cases[] = {
		{"an empty name", false, [](tree &t) { rename(t, "/images/fdt-1", ""); },
		 "node '' under '/images' has an empty name"},
		{"a name with '/'", false, [](tree &t) { rename(t, "/images/fdt-1", "a/b"); },
		 "node 'a/b' under '/images' holds '/' in its name"},
		{"two '@'", false, [](tree &t) { rename(t, "/images/fdt-1", "x@1@2"); },
		 "node 'x@1@2' under '/images' has more than one '@'"},
		{"an empty unit address", false, [](tree &t) { rename(t, "/images/fdt-1", "x@"); },
		 "node 'x@' under '/images' has an empty unit address"},
		{"a space", false, [](tree &t) { rename(t, "/images/fdt-1", "fdt 1"); },
		 "node 'fdt 1' under '/images' holds a character that no node name may hold"},
		{"a path step", false, [](tree &t) { rename(t, "/images/fdt-1", ".."); },
		 "node '..' under '/images' is named like a path step"},
		{"a unit address on /images", false,
		 [](tree &t) { rename(t, "/images", "images@0"); },
		 "node 'images@0' under '/' carries a unit address"},
		{"a unit address on /configurations", false,
		 [](tree &t) { rename(t, "/configurations", "configurations@1"); },
		 "node 'configurations@1' under '/' carries a unit address"},
		{"a unit address on a hash node", false,
		 [](tree &t) { rename(t, "/images/kernel-1/hash-1", "hash@1"); },
		 "node 'hash@1' under '/images/kernel-1' carries a unit address"},
		{"two siblings of one name", false,
		 [](tree &t) { rename(t, "/images/fdt-1", "kernel-1"); },
		 "node 'kernel-1' under '/images' has the name of a sibling before it"},
		{"nodes nested deeper than 64 levels", false,
		 [](tree &t) {
			 // A chain from the root: 63 levels below it are allowed.
			 int node = 0;
			 // Each new node becomes the parent of the next. The loop stops at the first libfdt
			 // error, and the negative value it leaves in node trips the assertion below.
			 for (int i = 0; i < 70 && node >= 0; i++)
				 node = fdt_add_subnode(t.data(), node, "n");
			 ASSERT_GE(node, 0);
		 },
		 deep_why.c_str()},
		{"a control tree with two key nodes of one name", true,
		 [](tree &t) {
			 // Added under another name first, because fdt_add_subnode refuses a name that a
			 // sibling already has, while fdt_set_name does not look.
			 const int node = fdt_add_subnode(t.data(), node_at(t, "/signature"), "k");
			 ASSERT_GE(node, 0);
			 ASSERT_EQ(fdt_set_name(t.data(), node, "key-rsa2048"), 0);
		 },
		 "node 'key-rsa2048' under '/signature' has the name of a sibling before it"},
	};
	scratch_dir dir;
	signed_fit_in(dir, keys[0]);
	for (const name_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Both trees are read afresh for each case, so one change never adds to another.
		tree fit = read_file(dir.file("fit.itb"));
		tree ctl = read_file(dir.file("ctl.dtb"));
		tree &changed = c.in_keys ? ctl : fit;
		changed.resize(changed.size() + 4096);
		// Opening the tree in place makes its header claim the 4096 extra bytes, without which the
		// edits that add nodes or lengthen names would fail for lack of space.
		ASSERT_EQ(fdt_open_into(changed.data(), changed.data(), int(changed.size())), 0);
		c.change(changed);
		ASSERT_EQ(fdt_pack(changed.data()), 0);
		// The buffer is cut to the packed size, so the written file ends where its header says and
		// only the name is left to object to.
		changed.resize(fdt_totalsize(changed.data()));
		const std::string fit_path = dir.file("changed.itb");
		const std::string ctl_path = dir.file("changed-ctl.dtb");
		write_file(fit_path, fit);
		write_file(ctl_path, ctl);
		const tool_result r = run_tool({"fit", "verify", "--keys", ctl_path, fit_path});
		EXPECT_EQ(r.status, 2) << r.out << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find((c.in_keys ? ctl_path : fit_path) + ": refused device tree (" +
				     c.why),
			  std::string::npos)
			<< r.err;
	}
}

} // namespace
