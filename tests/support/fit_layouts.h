/* SPDX-License-Identifier: BSD-2-Clause */
// FITs laid out three ways for the tests: image data inline, or moved
// after the tree and found through "data-offset" or "data-position".
#ifndef BOOTWRIGHT_FIT_LAYOUTS_H
#define BOOTWRIGHT_FIT_LAYOUTS_H

#include "test_util.h"

#include <libfdt.h>

#include <string>
#include <utility>
#include <vector>

namespace bw::test {

using tree = std::vector<uint8_t>;

enum class layout { inline_data, offset, position };

inline const char *layout_name(layout how)
{
	return how == layout::inline_data ? "inline"
	       : how == layout::offset    ? "data-offset"
					  : "data-position";
}

inline uint32_t u32_of(const tree &t, int node, const char *name)
{
	int len = 0;
	const void *p = fdt_getprop(t.data(), node, name, &len);
	EXPECT_EQ(len, 4) << name;
	return p ? fdt32_ld(static_cast<const fdt32_t *>(p)) : 0;
}

inline uint32_t aligned_tree_end(const tree &t)
{
	return (fdt_totalsize(t.data()) + 3) & ~3u;
}

// Moves the data of every image behind the tree, each start 4-byte aligned,
// found through "data-offset" or "data-position".
inline tree externalize(const tree &fit, layout how)
{
	if (how == layout::inline_data)
		return fit;
	tree t(fit.size() + 4096);
	EXPECT_EQ(fdt_open_into(fit.data(), t.data(), int(t.size())), 0);
	const char *prop = how == layout::offset ? "data-offset" : "data-position";
	std::vector<std::pair<std::string, tree>> moved;
	int node;
	fdt_for_each_subnode (node, t.data(), fdt_path_offset(t.data(), "/images")) {
		int len = 0;
		const auto *p =
			static_cast<const uint8_t *>(fdt_getprop(t.data(), node, "data", &len));
		if (p)
			moved.emplace_back(fdt_get_name(t.data(), node, nullptr), tree(p, p + len));
	}
	for (const auto &[name, data] : moved) {
		const int n = node_at(t, ("/images/" + name).c_str());
		EXPECT_EQ(fdt_delprop(t.data(), n, "data"), 0);
		EXPECT_EQ(fdt_setprop_u32(t.data(), n, "data-size", uint32_t(data.size())), 0);
		EXPECT_EQ(fdt_setprop_u32(t.data(), n, prop, 0), 0);
	}
	EXPECT_EQ(fdt_pack(t.data()), 0);
	const uint32_t base = aligned_tree_end(t);
	t.resize(base);
	for (const auto &[name, data] : moved) {
		const uint32_t at = uint32_t(t.size());
		EXPECT_EQ(fdt_setprop_inplace_u32(t.data(), node_at(t, ("/images/" + name).c_str()),
						  prop, how == layout::offset ? at - base : at),
			  0);
		t.insert(t.end(), data.begin(), data.end());
		t.resize((t.size() + 3) & ~size_t(3));
	}
	return t;
}

// The bytes of an image's data, wherever they lie.
inline uint8_t *data_of(tree &t, const char *image)
{
	const int node = node_at(t, (std::string("/images/") + image).c_str());
	int len = 0;
	if (void *p = fdt_getprop_w(t.data(), node, "data", &len))
		return static_cast<uint8_t *>(p);
	if (fdt_getprop(t.data(), node, "data-offset", nullptr))
		return t.data() + aligned_tree_end(t) + u32_of(t, node, "data-offset");
	return t.data() + u32_of(t, node, "data-position");
}

} // namespace bw::test

#endif
