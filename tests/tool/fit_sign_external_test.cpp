// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit sign of FITs whose image data lies after the tree: signed
// where it lies, left byte for byte as it was, found again by verification.
#include "fit_layouts.h"
#include "run_tool.h"

#include <libfdt.h>

#include <string>
#include <vector>

namespace {

using namespace bw::test;

// The image data of every image of `fit`, by name.
std::vector<std::pair<std::string, tree>> image_data(tree fit)
{
	// Pairs are kept in tree order, so two results are equal only when names, order and bytes
	// agree. That lets a FIT be compared before and after signing without regard to where its data
	// lies.
	std::vector<std::pair<std::string, tree>> all;
	int node;
	fdt_for_each_subnode (node, fit.data(), fdt_path_offset(fit.data(), "/images")) {
		const std::string name = fdt_get_name(fit.data(), node, nullptr);
		int size = 0;
		// Inline data is taken as it stands. Only an image without a `data` property is looked up
		// outside the tree.
		if (const void *p = fdt_getprop(fit.data(), node, "data", &size)) {
			all.emplace_back(name, tree(static_cast<const uint8_t *>(p),
						    static_cast<const uint8_t *>(p) + size));
			continue;
		}
		const uint32_t len = u32_of(fit, node, "data-size");
		const uint8_t *start = data_of(fit, name.c_str());
		// The end of the data must lie within the file: a start at 4096 with a data-size of 1000
		// needs at least 5096 bytes.
		EXPECT_LE(size_t(start - fit.data()) + len, fit.size()) << name;
		all.emplace_back(name, tree(start, start + len));
	}
	return all;
}

// Runs two fixtures, each with keys required for configurations and for images, in both layouts:
// eight rounds of sign, compare, verify, change and verify again.
TEST(fit_sign_external, signs_data_where_it_lies_and_leaves_it_unchanged)
{
	struct row {
		const char *fixture, *require;
	};
	for (const row &r : {row{"roundtrip.dtb", "conf"}, row{"roundtrip.dtb", "image"},
			     row{"ecdsa-fit.dtb", "conf"}, row{"ecdsa-fit.dtb", "image"}}) {
		for (layout how : {layout::offset, layout::position}) {
			SCOPED_TRACE(std::string(r.fixture) + " " + r.require + " " +
				     layout_name(how));
			// A fresh directory for each round, so the control tree starts out absent and holds no
			// key required by an earlier round.
			scratch_dir dir;
			const tree source = externalize(load_tree(r.fixture), how);
			// Taken before signing, as the reference for the signed copy.
			const auto before = image_data(source);
			const std::string in = dir.file("in.itb"), out = dir.file("out.itb"),
					  ctl = dir.file("ctl.dtb");
			write_file(in, source);
			tool_result t =
				run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
					  "--require", r.require, "-o", out, in});
			ASSERT_EQ(t.status, 0) << t.err;
			const tree signed_fit = read_file(out);
			// The tree grew, and every image's bytes are found again where
			// the rewritten properties point.
			EXPECT_GT(fdt_totalsize(signed_fit.data()), fdt_totalsize(source.data()));
			// Compares contents and not addresses: in the offset layout the data has moved within
			// the file although its bytes are the same.
			EXPECT_EQ(image_data(signed_fit), before);
			// data-offset counts from the aligned end of the tree, so it must not change when the
			// tree grows. If the tree ends at 5000 and then at 6000, data at offset 100 moves from
			// 5100 to 6100 and the property still says 100. data-position counts from the start of
			// the file and may have to change, so it is not compared here.
			if (how == layout::offset) {
				int node;
				fdt_for_each_subnode (node, signed_fit.data(),
						      node_at(signed_fit, "/images")) {
					// Node offsets differ between the two trees once signatures are added, so the
					// node is found in the source by its path.
					const std::string path = path_of(signed_fit, node);
					EXPECT_EQ(u32_of(signed_fit, node, "data-offset"),
						  u32_of(source, node_at(source, path.c_str()),
							 "data-offset"));
				}
			}

			// Limiting the run to conf-1 leaves out the ramdisk of the round trip, which has no
			// signature node and would fail where keys are required for images.
			t = run_tool({"fit", "verify", "--keys", ctl, "--config", "conf-1", out});
			EXPECT_EQ(t.status, 0) << t.out;
			// Only the start of the line is matched, since the rest depends on whether the keys
			// are required for configurations or for images.
			EXPECT_NE(t.out.find("configuration 'conf-1': "), std::string::npos);

			tree changed = signed_fit;
			// Changes one bit of the kernel after the tree. The image must fail in both modes: by
			// its own signature, or by the hash that the configuration signature covers.
			data_of(changed, "kernel")[5] ^= 0x08;
			write_file(out, changed);
			t = run_tool({"fit", "verify", "--keys", ctl, "--config", "conf-1", out});
			EXPECT_EQ(t.status, 1) << t.out;
			EXPECT_NE(t.out.find("image 'kernel': FAILED"), std::string::npos) << t.out;
		}
	}
}

TEST(fit_sign_external, data_by_position_moves_only_when_the_tree_needs_the_room)
{
	// Data placed well after the tree, by position, keeps its place.
	tree fit = externalize(load_tree("roundtrip.dtb"), layout::position);
	// 256 KiB, far more than the signatures add, so the grown tree still ends before the data.
	const uint32_t gap = 256 * 1024;
	const uint32_t tree_end = aligned_tree_end(fit);
	// Rebuilds the file as tree, zero-filled gap, data. The tree bytes are copied unchanged, so
	// the positions in them are too low by `gap` until the loop below corrects them.
	tree spaced(fit.begin(), fit.begin() + tree_end);
	spaced.resize(tree_end + gap);
	spaced.insert(spaced.end(), fit.begin() + tree_end, fit.end());
	int node;
	// Setting in place keeps the length of the property, so no node moves while the loop runs. A
	// position of 8192 becomes 8192 + 262144 = 270336.
	fdt_for_each_subnode (node, spaced.data(), node_at(spaced, "/images"))
		ASSERT_EQ(fdt_setprop_inplace_u32(spaced.data(), node, "data-position",
						  u32_of(spaced, node, "data-position") + gap),
			  0);
	scratch_dir dir;
	write_file(dir.file("in.itb"), spaced);
	const tool_result t =
		run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("ctl.dtb"),
			  "--require", "conf", dir.file("in.itb")});
	ASSERT_EQ(t.status, 0) << t.err;
	const tree signed_fit = read_file(dir.file("in.itb"));
	// The command signed in.itb in place, so the positions are compared with those of `spaced`,
	// still held in memory.
	fdt_for_each_subnode (node, signed_fit.data(), node_at(signed_fit, "/images")) {
		const std::string path = path_of(signed_fit, node);
		EXPECT_EQ(u32_of(signed_fit, node, "data-position"),
			  u32_of(spaced, node_at(spaced, path.c_str()), "data-position"));
	}
	// Unmoved positions alone would not show that the growing tree left the data whole; this
	// compares the bytes.
	EXPECT_EQ(image_data(signed_fit), image_data(spaced));
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), dir.file("in.itb")})
			  .status,
		  0);
}

TEST(fit_sign_external, refusals)
{
	scratch_dir dir;
	// A key-name-hint is a file name under the key directory and a node
	// name: a slash reaches outside both.
	auto sneaky = load_tree("roundtrip.dtb", 256);
	// The new hint is longer than the old one, so the tree needs free room for it. Joined to the
	// key directory it would lead to a file beside that directory.
	ASSERT_EQ(fdt_setprop_string(sneaky.data(),
				     node_at(sneaky, "/configurations/conf-1/signature-1"),
				     "key-name-hint", "../outside/rsa2048"),
		  0);
	write_file(dir.file("sneaky.itb"), sneaky);
	tool_result t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys",
				  dir.file("ctl.dtb"), dir.file("sneaky.itb")});
	EXPECT_EQ(t.status, 1);
	EXPECT_NE(t.err.find("key-name-hint '../outside/rsa2048' must be a plain name"),
		  std::string::npos)
		<< t.err;
	// The refusal comes before anything is written: ctl.dtb was named but not created.
	EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"sneaky.itb"});

	// A tree that verification would refuse for its size is not made.
	{
		// 0x10000000 bytes are exactly 256 MiB. The data alone reaches the limit, and the header
		// and nodes around it take the tree past it. The extra 4096 bytes of buffer hold those.
		const size_t big = 0x10000000;
		tree huge(big + 4096);
		ASSERT_EQ(fdt_create_empty_tree(huge.data(), int(huge.size())), 0);
		const int images = fdt_add_subnode(huge.data(), 0, "images");
		const int kernel = fdt_add_subnode(huge.data(), images, "kernel");
		void *room = nullptr;
		// The placeholder reserves the property without copying into it, which spares a second
		// buffer of 256 MiB. The contents stay as the zeros of the vector.
		ASSERT_EQ(fdt_setprop_placeholder(huge.data(), kernel, "data", int(big), &room), 0);
		ASSERT_EQ(fdt_pack(huge.data()), 0);
		// fdt_pack gives up the free space, and the buffer is cut to match, so the file ends where
		// the tree does.
		huge.resize(fdt_totalsize(huge.data()));
		write_file(dir.file("huge.itb"), huge);
		// The tree has no signature nodes at all and is refused for its size all the same.
		t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, dir.file("huge.itb")});
		EXPECT_EQ(t.status, 1);
		EXPECT_NE(t.err.find(
				  "more than the 256 MiB that verification accepts; keep the image "
				  "data after the tree"),
			  std::string::npos)
			<< t.err;
		std::remove(dir.file("huge.itb").c_str());
	}

	// External data outside the file.
	tree cut = externalize(load_tree("roundtrip.dtb"), layout::offset);
	// The properties still describe the full length, so the last image now reaches past the end of
	// the file.
	cut.resize(cut.size() - 100);
	write_file(dir.file("cut.itb"), cut);
	t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, dir.file("cut.itb")});
	EXPECT_EQ(t.status, 1);
	EXPECT_NE(t.err.find("external data lies outside the file"), std::string::npos) << t.err;
	// The run had no --output, so a refusal must leave the input itself as it was.
	EXPECT_TRUE(read_file(dir.file("cut.itb")) == cut);
}

TEST(fit_sign_external, sign_images_leaving_out_a_booted_image_is_signed_with_a_warning)
{
	auto partial = load_tree("roundtrip.dtb", 256);
	// A string list as device trees hold it: sizeof counts the final terminator, giving 7 + 8 = 15
	// bytes. fdt-1, which conf-2 also boots, is left out.
	const char both[] = "kernel\0ramdisk";
	ASSERT_EQ(fdt_setprop(partial.data(),
			      node_at(partial, "/configurations/conf-2/signature-1"), "sign-images",
			      both, sizeof(both)),
		  0);
	scratch_dir dir;
	write_file(dir.file("partial.itb"), partial);
	const tool_result t =
		run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("ctl.dtb"),
			  "--require", "conf", dir.file("partial.itb")});
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_NE(t.err.find("warning: the signature of configuration 'conf-2' does not cover "
			     "/images/fdt-1: verification will refuse it"),
		  std::string::npos)
		<< t.err;
	const tool_result v = run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), "--config",
					"conf-2", dir.file("partial.itb")});
	// Signing warned and went on; verification turns the same gap into a refusal, though only one
	// signature of conf-2 was narrowed.
	EXPECT_EQ(v.status, 1) << v.out;
	EXPECT_NE(v.out.find("configuration 'conf-2': FAILED (signature-1 does not cover "
			     "/images/fdt-1)"),
		  std::string::npos)
		<< v.out;
}

TEST(fit_sign_external, required_mode_and_keys_that_sign_only_some_configurations)
{
	// Each key signs one configuration only: all-mode would refuse both.
	auto split = load_tree("roundtrip.dtb", 256);
	// Leaves conf-1 with its rsa2048 signature and conf-2 with its rsa4096 one. The path is looked
	// up again for the second deletion because the first one shifts the nodes behind it.
	for (const char *gone :
	     {"/configurations/conf-1/signature-2", "/configurations/conf-2/signature-1"})
		ASSERT_EQ(fdt_del_node(split.data(), node_at(split, gone)), 0);
	scratch_dir dir;
	const std::string in = dir.file("split.itb"), ctl = dir.file("ctl.dtb");
	write_file(in, split);
	tool_result t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl,
				  "--require", "conf", "-o", dir.file("all.itb"), in});
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_NE(t.err.find("warning: configuration 'conf-1' is not signed by required key "
			     "'key-rsa4096'"),
		  std::string::npos)
		<< t.err;
	EXPECT_NE(t.err.find("warning: configuration 'conf-2' is not signed by required key "
			     "'key-rsa2048'"),
		  std::string::npos)
		<< t.err;
	// Both keys are required, and each configuration lacks one of them, so neither can pass.
	EXPECT_EQ(run_tool({"fit", "verify", "--keys", ctl, dir.file("all.itb")}).status, 1);

	// Signs the same input again with the same control tree, which already holds both keys; only
	// the mode is new.
	t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", ctl, "--require",
		      "conf", "--required-mode", "any", "-o", dir.file("any.itb"), in});
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(t.err.find("warning"), std::string::npos) << t.err;
	const tree keys = read_file(ctl);
	// The mode is stored in the control tree, which is how the verify run below learns it without
	// an option of its own. A missing property gives a null pointer, which EXPECT_STREQ reports as
	// a mismatch.
	EXPECT_STREQ(static_cast<const char *>(fdt_getprop(keys.data(), node_at(keys, "/signature"),
							   "required-mode", nullptr)),
		     "any");
	t = run_tool({"fit", "verify", "--keys", ctl, dir.file("any.itb")});
	EXPECT_EQ(t.status, 0) << t.out;
}

} // namespace
