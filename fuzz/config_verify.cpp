// SPDX-License-Identifier: BSD-2-Clause
// Configuration signatures of a fuzzed FIT against the fixed control tree.
#include "fuzz_support.h"
#include "treeauth.h"

using namespace bw::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	static const std::vector<uint8_t> keys = fixed_tree("control.dtb");
	image_set_host_blob(keys.data());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const tree_input fit(data, size);
	if (!fit.holds_tree)
		return 0;
	if (!fit.sound) {
		fit_config_verify(fit.data(), 0);
		return 0;
	}
	each_subnode(fit.data(), "/configurations",
		     [&](int node, const char *) { fit_config_verify(fit.data(), node); });
	return 0;
}
