// SPDX-License-Identifier: BSD-2-Clause
// Image signatures of the fixed FIT against a fuzzed control tree.
#include "fuzz_support.h"
#include "treeauth.h"

using namespace bw::fuzz;

namespace {
const std::vector<uint8_t> &fit()
{
	static const std::vector<uint8_t> tree = fixed_tree("fit.dtb");
	return tree;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	fit();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const tree_input keys(data, size);
	if (!keys.holds_tree)
		return 0;
	each_subnode(fit().data(), "/images", [&](int node, const char *) {
		int len = 0;
		const void *image = fdt_getprop(fit().data(), node, "data", &len);
		int no_sigs;
		fit_image_verify_required_sigs(fit().data(), node, static_cast<const char *>(image),
					       image && len > 0 ? uint64_t(len) : 0, keys.data(),
					       &no_sigs);
	});
	// The configurations read the same key nodes.
	image_set_host_blob(keys.data());
	each_subnode(fit().data(), "/configurations",
		     [&](int node, const char *) { fit_config_verify(fit().data(), node); });
	image_set_host_blob(nullptr);
	return 0;
}
