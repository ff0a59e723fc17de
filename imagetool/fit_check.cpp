// bootwright fit check: is a file a FIT that the tools can work with?
#include "args.h"
#include "commands.h"
#include "file_io.h"

#include "blobtools.h"

#include <libfdt.h>

#include <climits>

namespace bw::tool {

namespace {
constexpr char check_usage[] = "usage: bootwright fit check FIT\n"
			       "  Checks that FIT is a sound FIT blob (exit 0) or not (exit 1).\n";
}

int fit_check_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args, {}, check_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", check_usage);
		return exit_ok;
	}
	if (parsed->positional.size() != 1) {
		complain("%s", check_usage);
		return exit_usage;
	}
	const std::string &path = parsed->positional[0];
	mapped_file file;
	std::string error;
	if (!file.open(path, error)) {
		complain("%s: %s\n", path.c_str(), error.c_str());
		return exit_usage;
	}
	// The check reads the tree header, and the tree only within the size it
	// declares; a file shorter than that is not a usable FIT.
	const bool fits = file.size() >= sizeof(struct fdt_header) &&
			  fdt_totalsize(file.data()) <= file.size();
	const int size = file.size() > size_t(INT_MAX) ? INT_MAX : int(file.size());
	if (!fits || fit_verify_header(const_cast<uint8_t *>(file.data()), size, nullptr)) {
		say("%s: not a usable FIT\n", path.c_str());
		return exit_failed;
	}
	say("%s: FIT is usable\n", path.c_str());
	return exit_ok;
}

} // namespace bw::tool
