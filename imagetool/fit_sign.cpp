// bootwright fit sign: signs a FIT and publishes the public keys into a
// control tree.
//
// Both trees are signed in copies beside their targets and renamed into
// place only when everything succeeded, so a failure leaves neither a
// half-signed FIT nor a damaged control tree.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "staged_file.h"

#include "blobtools.h"
#include "imagelib.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

constexpr char sign_usage[] =
	"usage: bootwright fit sign (--key-dir DIR | --key-file PEM) [--keys CONTROL.dtb]\n"
	"                           [--require conf|image] [--output OUT] FIT\n"
	"  Fills the hash values and signs every signature node of FIT (or of OUT, a\n"
	"  copy of FIT), with <DIR>/<key-name-hint>.pem or PEM. With --keys, each\n"
	"  public key is added to CONTROL.dtb (created when missing), marked as\n"
	"  required for configurations or images with --require.\n";

constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 64 * 1024 * 1024;

} // namespace

int fit_sign_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args,
				 {{"key-dir", true}, {"key-file", true}, {"keys", true},
				  {"require", true}, {"output", true}},
				 sign_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", sign_usage);
		return exit_ok;
	}
	const auto key_dir = parsed->get("key-dir");
	const auto key_file = parsed->get("key-file");
	const auto keys = parsed->get("keys");
	const auto require = parsed->get("require");
	if (parsed->positional.size() != 1 || key_dir.has_value() == key_file.has_value() ||
	    (require && *require != "conf" && *require != "image") || (require && !keys)) {
		complain("%s", sign_usage);
		return exit_usage;
	}
	const std::string fit_path = parsed->positional[0];
	const std::string out_path = parsed->get("output").value_or(fit_path);
	// Unreadable input is refused with its name before anything is staged.
	const bool keys_exist = keys && access(keys->c_str(), F_OK) == 0;
	{
		mapped_file check;
		if (!open_tree_file(fit_path, check) || (keys_exist && !open_tree_file(*keys, check)))
			return exit_usage;
	}

	staged_file fit_stage(out_path);
	std::optional<staged_file> keys_stage;
	if (keys)
		keys_stage.emplace(*keys);
	signing_summary summary{};
	int ret = -FDT_ERR_NOSPACE;
	mapped_tree fit_tree, key_tree;
	// Trees grow until everything fits; each try starts from fresh copies.
	for (uint64_t room = first_room; ret == -FDT_ERR_NOSPACE && room <= most_room; room *= 4) {
		if (!fit_stage.stage(fit_path.c_str()) ||
		    (keys_stage && !keys_stage->stage(keys_exist ? keys->c_str() : nullptr)))
			return exit_usage;
		if (!fit_tree.open(fit_stage.path(), room) ||
		    (keys_stage && !key_tree.open(keys_stage->path(), room)))
			return exit_usage;
		ret = fit_add_verification_data(key_dir ? key_dir->c_str() : nullptr,
						key_file ? key_file->c_str() : nullptr,
						keys_stage ? key_tree.blob() : nullptr, fit_tree.blob(),
						require ? require->c_str() : nullptr, &summary);
	}
	if (ret) {
		complain("%s: signing failed%s\n", fit_path.c_str(),
			 ret == -FDT_ERR_NOSPACE ? " (the trees grew too large)" : "");
		return exit_failed;
	}
	if (!fit_tree.finish() || (keys_stage && !key_tree.finish())) {
		complain("%s: cannot write the signed trees\n", out_path.c_str());
		return exit_failed;
	}
	fit_tree.close_tree();
	key_tree.close_tree();
	if ((keys_stage && !keys_stage->commit()) || !fit_stage.commit())
		return exit_failed;
	if (!summary.signature_written)
		say("%s: no signature nodes to sign\n", fit_path.c_str());
	summary_show(&summary, out_path.c_str(), keys ? keys->c_str() : nullptr);
	return exit_ok;
}

} // namespace bw::tool
