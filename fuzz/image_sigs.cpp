// SPDX-License-Identifier: BSD-2-Clause
// Image signatures of a fuzzed FIT against the fixed control tree.
#include "fuzz_support.h"
#include "treeauth.h"

using namespace bw::fuzz;

namespace {
const std::vector<uint8_t> &keys()
{
	static const std::vector<uint8_t> tree = fixed_tree("control.dtb");
	return tree;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	keys();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const tree_input fit(data, size);
	if (!fit.holds_tree)
		return 0;
	int no_sigs;
	if (!fit.sound) {
		// Refused before any walk; the image offset is never looked at.
		fit_image_verify_required_sigs(fit.data(), 0, nullptr, 0, keys().data(), &no_sigs);
		return 0;
	}
	each_subnode(fit.data(), "/images", [&](int node, const char *) {
		int len = 0;
		const void *image = fdt_getprop(fit.data(), node, "data", &len);
		fit_image_verify_required_sigs(fit.data(), node, static_cast<const char *>(image),
					       image && len > 0 ? uint64_t(len) : 0, keys().data(),
					       &no_sigs);
	});
	return 0;
}
