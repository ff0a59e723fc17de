// SPDX-License-Identifier: BSD-2-Clause
// The region finder on a tree whose byte layout is known (regions.dts).
#include "imagelib.h"
#include "tree/tree.h"
#include "test_util.h"

#include <libfdt.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace bw::test;
using region_vec = std::vector<std::pair<int, uint32_t>>;

struct found {
	int ret;
	region_vec regions;
};

found find(const std::vector<uint8_t> &tree, std::vector<std::string> inc,
	   std::vector<std::string> exc = {}, int max = 32, int path_len = 200, int add_strings = 0)
{
	std::vector<char *> inc_p, exc_p;
	for (auto &s : inc)
		inc_p.push_back(s.data());
	for (auto &s : exc)
		exc_p.push_back(s.data());
	std::vector<tree_region> regions(size_t(max) + 1, tree_region{-7, 7});
	std::vector<char> path(size_t(path_len) + 1, 'Z');
	found f;
	f.ret = fdt_find_regions(tree.data(), inc_p.data(), int(inc_p.size()), exc_p.data(),
				 int(exc_p.size()), regions.data(), max, path.data(), path_len,
				 add_strings);
	// Nothing is written past the capacity or the path buffer.
	EXPECT_EQ(regions[size_t(max)].offset, -7);
	EXPECT_EQ(path[size_t(path_len)], 'Z');
	for (int i = 0; i < f.ret && i < max; i++)
		f.regions.emplace_back(regions[size_t(i)].offset, regions[size_t(i)].size);
	return f;
}

// Structure offsets of regions.dts turned into blob offsets.
region_vec at(const std::vector<uint8_t> &tree, region_vec structure_offsets)
{
	const int base = int(fdt_off_dt_struct(tree.data()));
	for (auto &r : structure_offsets)
		r.first += base;
	return structure_offsets;
}

TEST(fdt_find_regions, coverage_rules)
{
	const auto tree = load_tree("regions.dtb");
	ASSERT_EQ(fdt_size_dt_struct(tree.data()), 132u) << "regions.dts layout changed";
	struct row {
		const char *what;
		std::vector<std::string> inc, exc;
		region_vec want; // structure offsets
	};
	const row rows[] = {
		{"root: its properties, children's tags only",
		 {"/"},
		 {},
		 {{0, 32}, {92, 12}, {120, 12}}},
		{"listed child: its properties less the excluded, grandchild's tags",
		 {"/", "/n1"},
		 {"data"},
		 {{0, 48}, {64, 8}, {88, 16}, {120, 12}}},
		{"excluded names match whole names only",
		 {"/", "/n1"},
		 {"dat", "datas"},
		 {{0, 72}, {88, 16}, {120, 12}}},
		{"a deep node without its ancestors", {"/n1/c1"}, {}, {{64, 28}, {128, 4}}},
		{"nothing listed: the END tag alone", {}, {}, {{128, 4}}},
		{"unknown paths and prefixes of real ones select nothing",
		 {"/n", "/n1/c", "n1"},
		 {},
		 {{128, 4}}},
		{"everything listed is one region", {"/", "/n1", "/n1/c1", "/n2"}, {}, {{0, 132}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const found f = find(tree, r.inc, r.exc);
		EXPECT_EQ(f.ret, int(r.want.size()));
		EXPECT_EQ(f.regions, at(tree, r.want));
	}
}

TEST(fdt_find_regions, nops_belong_to_their_node)
{
	auto tree = load_tree("regions.dtb");
	ASSERT_EQ(fdt_nop_property(tree.data(), 0, "a"), 0);
	// Root listed: the NOPs where "a" was are covered like the property.
	EXPECT_EQ(find(tree, {"/"}).regions, at(tree, {{0, 32}, {92, 12}, {120, 12}}));
	// Root unlisted: they are not.
	EXPECT_EQ(find(tree, {"/n1"}).regions, at(tree, {{24, 48}, {88, 8}, {128, 4}}));
}

TEST(fdt_find_regions, capacity_and_path_buffer_limits)
{
	const auto tree = load_tree("regions.dtb");
	// The full count comes back; only two regions are written.
	const found f = find(tree, {"/", "/n1"}, {"data"}, 2);
	EXPECT_EQ(f.ret, 4);
	EXPECT_EQ(f.regions, at(tree, {{0, 48}, {64, 8}}));
	EXPECT_EQ(find(tree, {"/"}, {}, 0).ret, 3);

	// "/n1/c1" needs 7 bytes with its NUL.
	EXPECT_EQ(find(tree, {"/"}, {}, 32, 6).ret, -FDT_ERR_NOSPACE);
	EXPECT_EQ(find(tree, {"/"}, {}, 32, 7).ret, 3);
}

TEST(fdt_find_regions, strings_block_on_request)
{
	const auto tree = load_tree("regions.dtb");
	const uint32_t strings = fdt_size_dt_strings(tree.data());
	// dtc puts the strings right after the END tag, so the two merge.
	ASSERT_EQ(fdt_off_dt_strings(tree.data()), fdt_off_dt_struct(tree.data()) + 132);
	EXPECT_EQ(find(tree, {"/n2"}, {}, 32, 200, 1).regions,
		  at(tree, {{96, 28}, {128, 4 + strings}}));

	// Apart from the END tag it is a region of its own.
	auto spaced = load_tree("regions.dtb", 64);
	ASSERT_EQ(fdt_pack(spaced.data()), 0);
	std::vector<uint8_t> moved(spaced.size() + 64);
	const int off = int(fdt_off_dt_strings(spaced.data()));
	std::memcpy(moved.data(), spaced.data(), size_t(off));
	std::memcpy(moved.data() + off + 8, spaced.data() + off, strings);
	fdt_set_off_dt_strings(moved.data(), uint32_t(off + 8));
	fdt_set_totalsize(moved.data(), uint32_t(off + 8) + strings);
	const found f = find(moved, {"/n2"}, {}, 32, 200, 1);
	EXPECT_EQ(f.regions, (region_vec{{int(fdt_off_dt_struct(moved.data())) + 96, 28},
					 {int(fdt_off_dt_struct(moved.data())) + 128, 4},
					 {off + 8, strings}}));
}

TEST(fdt_find_regions, damaged_structure_is_an_error)
{
	auto bad_tag = load_tree("regions.dtb");
	const uint32_t tag = cpu_to_fdt32(0x55);
	std::memcpy(bad_tag.data() + fdt_off_dt_struct(bad_tag.data()) + 96, &tag, 4);
	EXPECT_EQ(find(bad_tag, {"/"}).ret, -FDT_ERR_BADSTRUCTURE);

	auto truncated = load_tree("regions.dtb");
	fdt_set_size_dt_struct(truncated.data(), 100);
	EXPECT_LT(find(truncated, {"/"}).ret, 0);

	auto bad_name = load_tree("regions.dtb");
	// The nameoff of property "a" pointing far past the strings block.
	const uint32_t far = cpu_to_fdt32(0x100000);
	std::memcpy(bad_name.data() + fdt_off_dt_struct(bad_name.data()) + 16, &far, 4);
	EXPECT_EQ(find(bad_name, {"/"}).ret, -FDT_ERR_BADSTRUCTURE);

	std::vector<uint8_t> not_tree(256, 0);
	EXPECT_LT(find(not_tree, {"/"}).ret, 0);
}

} // namespace

namespace bw_binding {

using namespace bw::test;

// The region index names nodes by their exact paths and finds them as a
// loader does with the tree library's own look-up, on every node of every
// fixture and on the paths a unit address may answer for.
TEST(region_index, looks_up_as_the_tree_library_does)
{
	for (const char *name :
	     {"binding.dtb", "regions.dtb", "roundtrip.dtb", "config-edge.dtb", "cipher-fit.dtb"}) {
		const auto tree = load_tree(name);
		bw::region_index index;
		ASSERT_EQ(index.build(tree.data()), 0) << name;
		int depth = 0;
		for (int node = 0; node >= 0 && depth >= 0;
		     node = fdt_next_node(tree.data(), node, &depth)) {
			const std::string path = path_of(tree, node);
			EXPECT_EQ(index.offset_of(index.find(path.c_str())), node) << path;
			std::string bare = path;
			if (const size_t at = bare.find('@'); at != bare.npos)
				bare.erase(at, bare.find('/', at) - at);
			const int loader = fdt_path_offset(tree.data(), bare.c_str());
			const int found = index.find_as_loader(bare.c_str());
			EXPECT_EQ(found < 0 ? -1 : index.offset_of(found), loader < 0 ? -1 : loader)
				<< name << " " << bare;
		}
	}
}

TEST(region_index, a_node_list_binds_only_to_the_nodes_a_loader_finds)
{
	const auto tree = load_tree("binding.dtb");
	const int conf = node_at(tree, "/configurations/conf-1");
	const std::vector<std::string> signed_paths = {"/", "/configurations/conf-1",
						       "/images/kernel", "/images/kernel/hash-1"};
	struct row {
		std::vector<std::string> extra;
		int ret;
		const char *reason;
	};
	const row rows[] = {
		{{}, 0, ""},
		{{"/a/b"}, 0, ""},
		{{"/h"}, 2, "lists '/h', where a loader finds another node than the one signed"},
		{{"/images//kernel"}, 2, "lists '/images//kernel', which is no canonical path"},
		{{"/images/kernel/"}, 2, "lists '/images/kernel/', which is no canonical path"},
		{{"/images/./kernel"}, 2, "lists '/images/./kernel', which is no canonical path"},
		{{""}, 2, "lists '', which is no canonical path"},
		{{"/images/nothing"}, 2, "lists '/images/nothing', which names no node"},
		{{"/a\n/b"}, 2, "lists '/a\\x0a/b', which names no node"},
	};
	// The check's result and reason for a list of paths.
	auto check = [&](std::vector<std::string> paths) {
		std::vector<char *> inc;
		for (std::string &p : paths)
			inc.push_back(p.data());
		char why[256];
		const int ret = fit_config_check_coverage(tree.data(), conf, inc.data(),
							  int(inc.size()), why, sizeof(why));
		return std::pair<int, std::string>(ret, why);
	};
	for (const row &r : rows) {
		std::vector<std::string> paths = signed_paths;
		paths.insert(paths.end(), r.extra.begin(), r.extra.end());
		EXPECT_EQ(check(paths), std::make_pair(r.ret, std::string(r.reason)));
	}
	// Each node a loader reads must be among the signed ones.
	for (size_t left_out = 0; left_out < signed_paths.size(); left_out++) {
		std::vector<std::string> paths = signed_paths;
		paths.erase(paths.begin() + long(left_out));
		EXPECT_EQ(check(paths),
			  std::make_pair(1, "does not cover " + signed_paths[left_out]));
	}
}

} // namespace bw_binding
