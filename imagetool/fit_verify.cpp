// bootwright fit verify: the verdict of the loader that boots a FIT, against
// the keys that a control tree requires.
#include "args.h"
#include "commands.h"
#include "file_io.h"

#include "fit_verdict.h"

#include <cerrno>
#include <cstdio>

namespace bw::tool {
namespace {

constexpr char verify_usage[] =
	"usage: bootwright fit verify --keys CONTROL.dtb [--config NAME] FIT\n"
	"  Verifies FIT as the loader that boots it would: the signatures of every\n"
	"  configuration (or only NAME) and of the images they boot against the keys\n"
	"  that CONTROL.dtb marks as required, and the hash nodes of those images over\n"
	"  their data, inline or after the tree.\n";

void print_verdict(void *, const fit_verdict *v)
{
	switch (v->verdict) {
	case FIT_VERDICT_VERIFIED:
		say("%s '%s': signature verified\n", v->what, v->name);
		break;
	case FIT_VERDICT_NOT_REQUIRED:
		if (v->reason)
			say("%s '%s': no signature required (%s)\n", v->what, v->name, v->reason);
		else
			say("%s '%s': no signature required\n", v->what, v->name);
		break;
	default:
		if (v->reason)
			say("%s '%s': FAILED (%s)\n", v->what, v->name, v->reason);
		else
			say("%s '%s': FAILED\n", v->what, v->name);
		break;
	}
}

} // namespace

int fit_verify_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args, {{"keys", true}, {"config", true}}, verify_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", verify_usage);
		return exit_ok;
	}
	const auto keys_path = parsed->get("keys");
	if (!keys_path || parsed->positional.size() != 1) {
		complain("%s", verify_usage);
		return exit_usage;
	}
	const std::string &fit_path = parsed->positional[0];

	mapped_file keys, fit;
	if (open_fit_with_keys(*keys_path, keys, fit_path, fit) < 0)
		return exit_usage;
	const auto config = parsed->get("config");
	const int ret = fit_loader_verify(fit.data(), fit.size(), keys.data(), keys.size(),
					  config ? config->c_str() : nullptr, print_verdict, nullptr);
	switch (ret) {
	case 0:
		return exit_ok;
	case 1:
		return exit_failed;
	case -ENOKEY:
		complain("%s: no public keys (no key node under /signature)\n", keys_path->c_str());
		return exit_usage;
	case -ENOENT:
		complain("%s: no configuration '%s'\n", fit_path.c_str(), config->c_str());
		return exit_usage;
	case -EINVAL:
		complain("%s: not a usable control tree\n", keys_path->c_str());
		return exit_usage;
	default:
		complain("%s: not a usable FIT\n", fit_path.c_str());
		return exit_usage;
	}
}

} // namespace bw::tool
