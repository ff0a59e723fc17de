// SPDX-License-Identifier: BSD-2-Clause
// The answers of a remembered tree are the answers of a fresh one: the
// region finder, the coverage check and the image look-up give the same
// results, errors and messages from a tree_memo or a scope of the C
// interface (an index made once and kept) as without (an index made for
// each question), over every fixture and over many node lists, including
// trees the index refuses.
#include "tree/tree.h"
#include "test_util.h"

#include <libfdt.h>

#include <memory>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

std::vector<std::string> node_paths(const std::vector<uint8_t> &tree)
{
	std::vector<std::string> paths;
	int depth = 0;
	for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(tree.data(), node, &depth))
		paths.push_back(path_of(tree, node));
	return paths;
}

struct regions_result {
	int ret;
	std::vector<std::pair<int, uint32_t>> regions;
	bool operator==(const regions_result &) const = default;
};

regions_result regions_of(const std::vector<uint8_t> &tree, std::vector<std::string> inc,
			  std::vector<std::string> exc, int max, int path_len, int strings,
			  bw::tree_memo *memo = nullptr)
{
	std::vector<char *> inc_p, exc_p;
	for (auto &s : inc)
		inc_p.push_back(s.data());
	for (auto &s : exc)
		exc_p.push_back(s.data());
	std::vector<tree_region> regions(size_t(max) + 1, tree_region{-7, 7});
	std::vector<char> path(static_cast<size_t>(path_len));
	regions_result r;
	r.ret = memo ? memo->index().regions(inc_p.data(), int(inc_p.size()), exc_p.data(),
					     int(exc_p.size()), regions.data(), max, path_len,
					     strings)
		     : fdt_find_regions(tree.data(), inc_p.data(), int(inc_p.size()), exc_p.data(),
					int(exc_p.size()), regions.data(), max, path.data(),
					path_len, strings);
	EXPECT_EQ(regions[size_t(max)].offset, -7) << "written past the capacity";
	for (int i = 0; i < r.ret && i < max; i++)
		r.regions.emplace_back(regions[size_t(i)].offset, regions[size_t(i)].size);
	return r;
}

// Random node lists of the tree's own paths, their parents' and some that
// name nothing, asked with and without the memo.
void expect_same_regions(const std::vector<uint8_t> &tree, const std::string &what)
{
	std::vector<std::string> pool = node_paths(tree);
	pool.insert(pool.end(), {"/nothing", "", "//", "/images/", "/configurations/conf-1/x"});
	std::mt19937 rng(7);
	const std::vector<std::vector<std::string>> excs = {
		{},
		{"data"},
		{"data", "data-size", "data-position", "data-offset"},
		{"value", "a"}};
	for (int round = 0; round < 300; round++) {
		std::vector<std::string> inc;
		const int n = int(rng() % 8);
		for (int i = 0; i < n; i++)
			inc.push_back(pool[rng() % pool.size()]);
		const auto &exc = excs[rng() % excs.size()];
		const int max = std::vector<int>{0, 1, 3, 200}[rng() % 4];
		const int path_len = std::vector<int>{2, 8, 30, 200}[rng() % 4];
		const int strings = int(rng() % 2);
		const regions_result walked = regions_of(tree, inc, exc, max, path_len, strings);
		bw::tree_memo memo(tree.data());
		// Twice: the second answer comes from an index made by the first.
		for (int again = 0; again < 2; again++)
			EXPECT_EQ(regions_of(tree, inc, exc, max, path_len, strings, &memo), walked)
				<< what << " round " << round;
	}
}

TEST(tree_memo, regions_match_the_walk)
{
	for (const char *name : {"regions.dtb", "edge-fit.dtb", "config-edge.dtb", "cipher-fit.dtb",
				 "ecdsa-fit.dtb", "roundtrip.dtb"})
		expect_same_regions(load_tree(name), name);

	// NOPs belong to the node they stand in.
	auto nops = load_tree("regions.dtb");
	ASSERT_EQ(fdt_nop_property(nops.data(), node_at(nops, "/n1"), "p"), 0);
	ASSERT_EQ(fdt_nop_node(nops.data(), node_at(nops, "/n2")), 0);
	expect_same_regions(nops, "nops");
}

TEST(tree_memo, trees_whose_paths_could_name_two_nodes_are_refused)
{
	// A name with '/' or none would let a path name another node than
	// the one it spells: the finder refuses such a tree, kept or not.
	auto slash = load_tree("regions.dtb");
	char *name = const_cast<char *>(fdt_get_name(slash.data(), node_at(slash, "/n1"), nullptr));
	name[1] = '/'; // "n/"
	expect_same_regions(slash, "slash");
	EXPECT_EQ(regions_of(slash, {"/"}, {}, 8, 200, 0).ret, -FDT_ERR_BADSTRUCTURE);

	auto unnamed = load_tree("regions.dtb");
	unnamed.resize(unnamed.size() + 64);
	ASSERT_EQ(fdt_open_into(unnamed.data(), unnamed.data(), int(unnamed.size())), 0);
	ASSERT_GE(fdt_add_subnode(unnamed.data(), 0, ""), 0);
	expect_same_regions(unnamed, "unnamed");
	EXPECT_EQ(regions_of(unnamed, {"/"}, {}, 8, 200, 0).ret, -FDT_ERR_BADSTRUCTURE);

	// A damaged tag: the same error either way.
	auto damaged = load_tree("regions.dtb");
	uint8_t *tag = damaged.data() + fdt_off_dt_struct(damaged.data()) + 96;
	tag[3] = 0x7;
	expect_same_regions(damaged, "damaged");
}

TEST(tree_memo, coverage_and_lookup_match_the_walk)
{
	for (const char *name : {"edge-fit.dtb", "config-edge.dtb", "cipher-fit.dtb",
				 "ecdsa-fit.dtb", "roundtrip.dtb"}) {
		const auto tree = load_tree(name);
		const void *fit = tree.data();
		const int confs = fdt_path_offset(fit, "/configurations");
		const int images = fdt_path_offset(fit, "/images");
		ASSERT_GE(images, 0) << name;
		const std::unique_ptr<fit_tree_scope, void (*)(fit_tree_scope *)> scope(
			fit_tree_scope_begin(fit), fit_tree_scope_end);
		ASSERT_TRUE(scope);
		const auto regions_tree = load_tree("regions.dtb");
		const std::unique_ptr<fit_tree_scope, void (*)(fit_tree_scope *)> other(
			fit_tree_scope_begin(regions_tree.data()), fit_tree_scope_end);
		std::vector<std::string> pool = node_paths(tree);
		std::mt19937 rng(11);
		int conf;
		fdt_for_each_subnode (conf, fit, confs) {
			for (int round = 0; round < 100; round++) {
				std::vector<std::string> list;
				for (size_t i = 0; i < pool.size(); i++)
					if (rng() % 4)
						list.push_back(pool[i]);
				std::vector<char *> paths;
				for (auto &s : list)
					paths.push_back(s.data());
				char walked_missing[64] = "", memo_missing[64] = "";
				const int walked = fit_config_check_coverage(
					fit, conf, paths.data(), int(paths.size()), walked_missing,
					sizeof(walked_missing));
				EXPECT_EQ(fit_scope_check_coverage(scope.get(), fit, conf,
								   paths.data(), int(paths.size()),
								   memo_missing,
								   sizeof(memo_missing)),
					  walked)
					<< name;
				EXPECT_STREQ(memo_missing, walked_missing) << name;
			}
		}
		int image;
		fdt_for_each_subnode (image, fit, images) {
			const std::string n = fdt_get_name(fit, image, nullptr);
			for (const std::string &ask : {n, n + "x", n.substr(0, n.size() - 1)}) {
				const int walked = fit_image_lookup(fit, images, ask.c_str());
				EXPECT_EQ(fit_scope_image_lookup(scope.get(), fit, images,
								 ask.c_str()),
					  walked)
					<< ask;
				// A scope of another tree is not taken for this one's.
				EXPECT_EQ(fit_scope_image_lookup(other.get(), fit, images,
								 ask.c_str()),
					  walked)
					<< ask;
			}
		}
	}
}

} // namespace
