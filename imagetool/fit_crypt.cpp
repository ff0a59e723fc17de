// bootwright fit encrypt and fit decrypt: ciphered images of a FIT.
//
// Like signing, enciphering works on copies beside the targets that are
// renamed into place only when every image succeeded; deciphering writes its
// output only when the data was deciphered.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "staged_file.h"

#include "imagelib.h"
#include "payloadcrypt.h"

#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>

namespace bw::tool {
namespace {

constexpr char encrypt_usage[] =
	"usage: bootwright fit encrypt --key-dir DIR --keys CONTROL.dtb [--output OUT] FIT\n"
	"  Enciphers the data of every image of FIT (or of OUT, a copy of FIT) that has\n"
	"  a cipher node, with the key <DIR>/<key-name-hint>.bin and the cipher node's\n"
	"  iv or <DIR>/<iv-name-hint>.bin, and writes each key (and an IV read from a\n"
	"  file) into CONTROL.dtb under /cipher (created when missing).\n";

constexpr char decrypt_usage[] =
	"usage: bootwright fit decrypt --keys CONTROL.dtb --image NAME --output OUT FIT\n"
	"  Deciphers the data of image NAME of FIT with its key in CONTROL.dtb and\n"
	"  writes the plain data to OUT. Nothing is written when that fails.\n";

constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 64 * 1024 * 1024;

struct free_deleter {
	void operator()(void *p) const { std::free(p); }
};

} // namespace

int fit_encrypt_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args, {{"key-dir", true}, {"keys", true}, {"output", true}},
				 encrypt_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", encrypt_usage);
		return exit_ok;
	}
	const auto key_dir = parsed->get("key-dir");
	const auto keys = parsed->get("keys");
	if (parsed->positional.size() != 1 || !key_dir || !keys) {
		complain("%s", encrypt_usage);
		return exit_usage;
	}
	const std::string fit_path = parsed->positional[0];
	const std::string out_path = parsed->get("output").value_or(fit_path);
	const bool keys_exist = access(keys->c_str(), F_OK) == 0;
	{
		mapped_file check;
		if (!open_tree_file(fit_path, check) || (keys_exist && !open_tree_file(*keys, check)))
			return exit_usage;
	}

	staged_file fit_stage(out_path), keys_stage(*keys);
	mapped_tree fit_tree, key_tree;
	int ret = -FDT_ERR_NOSPACE, count = 0;
	// Trees grow until everything fits; each try starts from fresh copies.
	for (uint64_t room = first_room; ret == -FDT_ERR_NOSPACE && room <= most_room; room *= 4) {
		if (!fit_stage.stage(fit_path.c_str()) ||
		    !keys_stage.stage(keys_exist ? keys->c_str() : nullptr) ||
		    !fit_tree.open(fit_stage.path(), room) || !key_tree.open(keys_stage.path(), room))
			return exit_usage;
		ret = fit_cipher_data(key_dir->c_str(), key_tree.blob(), fit_tree.blob(), &count);
	}
	if (ret) {
		complain("%s: enciphering failed%s\n", fit_path.c_str(),
			 ret == -FDT_ERR_NOSPACE ? " (the trees grew too large)" : "");
		return exit_failed;
	}
	if (!fit_tree.finish() || !key_tree.finish()) {
		complain("%s: cannot write the enciphered trees\n", out_path.c_str());
		return exit_failed;
	}
	fit_tree.close_tree();
	key_tree.close_tree();
	if (!keys_stage.commit() || !fit_stage.commit())
		return exit_failed;
	if (count == 0)
		say("%s: no images with a cipher node\n", fit_path.c_str());
	else
		say("%d image%s enciphered in '%s', keys written to '%s'\n", count,
		    count == 1 ? "" : "s", out_path.c_str(), keys->c_str());
	return exit_ok;
}

int fit_decrypt_command(const std::vector<std::string> &args)
{
	auto parsed = parse_args(args, {{"keys", true}, {"image", true}, {"output", true}},
				 decrypt_usage);
	if (!parsed)
		return exit_usage;
	if (parsed->help) {
		say("%s", decrypt_usage);
		return exit_ok;
	}
	const auto keys_path = parsed->get("keys");
	const auto image = parsed->get("image");
	const auto out_path = parsed->get("output");
	if (parsed->positional.size() != 1 || !keys_path || !image || !out_path) {
		complain("%s", decrypt_usage);
		return exit_usage;
	}
	const std::string &fit_path = parsed->positional[0];

	mapped_file keys, fit_file;
	const int images = open_fit_with_keys(*keys_path, keys, fit_path, fit_file);
	if (images < 0)
		return exit_usage;
	const void *fit = fit_file.data();
	const int node = fdt_subnode_offset(fit, images, image->c_str());
	if (node < 0) {
		complain("%s: no image '%s'\n", fit_path.c_str(), image->c_str());
		return exit_usage;
	}
	const int cipher = fdt_subnode_offset(fit, node, "cipher");
	if (cipher < 0) {
		complain("%s: image '%s' is not ciphered\n", fit_path.c_str(), image->c_str());
		return exit_failed;
	}
	// Ciphered data is kept in the tree; the mapping is handed over as it
	// is, without a copy.
	int len = 0;
	const void *data = fdt_getprop(fit, node, "data", &len);
	if (!data || len < 0) {
		complain("%s: image '%s' has no data in the tree\n", fit_path.c_str(), image->c_str());
		return exit_failed;
	}

	image_set_host_blob(keys.data());
	void *plain = nullptr;
	uint64_t plain_size = 0;
	const int ret =
		fit_image_decrypt_data(fit, node, cipher, data, uint64_t(len), &plain, &plain_size);
	image_set_host_blob(nullptr);
	std::fflush(stdout);
	if (ret) {
		complain("%s: image '%s' was not deciphered\n", fit_path.c_str(), image->c_str());
		return exit_failed;
	}
	std::unique_ptr<void, free_deleter> plain_owner(plain);
	staged_file out(*out_path);
	if (!out.stage_bytes(plain, plain_size) || !out.commit())
		return exit_usage;
	say("image '%s': %llu bytes deciphered into '%s'\n", image->c_str(),
	    (unsigned long long)plain_size, out_path->c_str());
	return exit_ok;
}

} // namespace bw::tool
