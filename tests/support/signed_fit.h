/* SPDX-License-Identifier: BSD-2-Clause */
// FITs signed in memory by the image library's signer, and the regions a
// configuration signature covers, worked out the way a verifier does.
#ifndef BOOTWRIGHT_SIGNED_FIT_H
#define BOOTWRIGHT_SIGNED_FIT_H

#include "imagelib.h"
#include "test_util.h"

#include <libfdt.h>

#include <string>
#include <vector>

namespace bw::test {

struct signed_fit {
	std::vector<uint8_t> fit;
	std::vector<uint8_t> keys;
};

// Signs fixture `name` with the fixture keys, each key marked `require`.
inline signed_fit sign_fixture(const char *name, const char *require, size_t room = 16384)
{
	signed_fit s;
	s.fit = load_tree(name, room);
	s.keys.resize(room);
	EXPECT_EQ(fdt_create_empty_tree(s.keys.data(), int(room)), 0);
	int ret = -1;
	stdout_of([&] {
		ret = fit_add_verification_data(BW_FIXTURE_DIR, nullptr, s.keys.data(),
						s.fit.data(), require, nullptr);
	});
	EXPECT_EQ(ret, 0);
	return s;
}

// The tree regions of configuration signature node `sig`: its hashed nodes
// less the image data properties, then the whole strings block.
inline std::vector<tree_region> config_regions(const std::vector<uint8_t> &fit, int sig)
{
	int len = 0;
	const char *list =
		static_cast<const char *>(fdt_getprop(fit.data(), sig, "hashed-nodes", &len));
	std::vector<std::string> paths;
	for (int pos = 0; list && pos < len; pos += int(paths.back().size()) + 1)
		paths.emplace_back(list + pos);
	std::vector<char *> inc;
	for (std::string &p : paths)
		inc.push_back(p.data());
	char d[] = "data", ds[] = "data-size", dp[] = "data-position", dof[] = "data-offset";
	char *exc[] = {d, ds, dp, dof};
	std::vector<tree_region> regions(1000);
	char path[200];
	const int n = fdt_find_regions(fit.data(), inc.data(), int(inc.size()), exc, 4,
				       regions.data(), int(regions.size()), path, sizeof(path), 0);
	EXPECT_GT(n, 0);
	regions.resize(size_t(n > 0 ? n : 0));
	regions.push_back(
		{int32_t(fdt_off_dt_strings(fit.data())), fdt_size_dt_strings(fit.data())});
	return regions;
}

} // namespace bw::test

#endif
