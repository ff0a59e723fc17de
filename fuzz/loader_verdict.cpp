// SPDX-License-Identifier: BSD-2-Clause
// The loader's verdict over a fuzzed FIT (tree and external data) with the
// fixed control tree, for every configuration or one chosen by the input's
// size. A verdict comes back for what was judged, or a refusal.
#include "fit_verdict.h"
#include "fuzz_support.h"

using namespace bw::fuzz;

namespace {

const std::vector<uint8_t> &keys()
{
	static const std::vector<uint8_t> tree = fixed_tree("control.dtb");
	return tree;
}

void check_verdict(void *, const fit_verdict *v)
{
	if (!v->what || !v->name || v->verdict < FIT_VERDICT_VERIFIED ||
	    v->verdict > FIT_VERDICT_NOT_REQUIRED)
		__builtin_trap();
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
	static const char *const configs[] = {nullptr, "conf-1", "conf-2"};
	std::vector<uint8_t> fit(data, data + size);
	const int ret = fit_loader_verify(fit.data(), fit.size(), keys().data(), keys().size(),
					  configs[size % 3], check_verdict, nullptr);
	if (ret != 0 && ret != 1 && ret != -ENOEXEC && ret != -ENOENT)
		__builtin_trap();
	return 0;
}
