// bootwright fit encrypt and fit decrypt: ciphered images of a FIT.
//
// Like signing, enciphering works on copies beside the targets that are
// renamed into place only when every image succeeded; deciphering writes its
// output only when the data was deciphered.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "fit_layout.h"
#include "staged_file.h"

#include "imagelib.h"
#include "payloadcrypt.h"

#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

// Room added to the trees on each try of the enciphering loop, multiplied by 4 every time: 64 KiB,
// 256 KiB, 1, 4, 16 and finally 64 MiB, so at most six tries.
constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 64 * 1024 * 1024;

// A unique_ptr to void has no usable default deleter; this one hands the buffers the library
// allocated back to free().
struct free_deleter {
	void operator()(void *p) const
	{
		std::free(p);
	}
};

// Owns the enciphered bytes of one image whose data lies outside the tree. The layout step only
// borrows them, so the map holding these must live until the FIT is staged.
struct ciphertext {
	std::unique_ptr<void, free_deleter> data;
	uint64_t size;
};
using ciphertexts = std::map<std::string, ciphertext>;

// Callback for fit_cipher_images, with `arg` pointing at a ciphertexts map. It takes ownership of
// `cipher`; a second buffer for the same image name replaces and frees the first.
int keep_ciphertext(void *arg, const char *image, void *cipher, uint64_t size)
{
	(*static_cast<ciphertexts *>(arg))[image] = {std::unique_ptr<void, free_deleter>(cipher),
						     size};
	return 0;
}

} // namespace

// Enciphers into trees held in memory, growing them until the library stops reporting lack of
// space, then packs both, stages both outputs and commits them together. Bad arguments and
// unreadable input return exit_usage; failures after that return exit_failed.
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
	// Without --output the FIT is rewritten in place.
	const std::string out_path = parsed->get("output").value_or(fit_path);
	// Two calls, because FIT and output may well be the same file, while the control tree must be
	// neither of them. A path that does not exist yet matches nothing and passes.
	if (!distinct_files({{"FIT", fit_path}, {"control tree", *keys}}) ||
	    !distinct_files({{"control tree", *keys}, {"output", out_path}}))
		return exit_usage;
	const bool keys_exist = access(keys->c_str(), F_OK) == 0;
	mapped_file fit_file, keys_file;
	if (!open_tree_file(fit_path, fit_file) ||
	    (keys_exist && !open_tree_file(*keys, keys_file)))
		return exit_usage;

	tree_buffer fit_tree;
	std::vector<uint8_t> key_tree;
	ciphertexts external;
	// Starting at "no space" lets the loop below run its first try; any other result, success or
	// error, ends it.
	int ret = -FDT_ERR_NOSPACE, count = 0;
	// Trees grow until everything fits; each try starts from fresh copies.
	for (uint64_t room = first_room; ret == -FDT_ERR_NOSPACE && room <= most_room; room *= 4) {
		// With no control tree on disk, open_tree_copy makes an empty one of 256 bytes plus the
		// room: 65792 bytes on the first try.
		if (!fit_tree.open(fit_file, room, true) ||
		    !open_tree_copy(keys_exist ? keys_file.data() : nullptr, room, key_tree)) {
			complain("%s: too large to encipher\n", fit_path.c_str());
			return exit_failed;
		}
		// Ciphertext from a try that ran out of space belongs to a tree that has been thrown away,
		// so it must not reach the layout.
		external.clear();
		ret = fit_cipher_images(key_dir->c_str(), key_tree.data(), fit_tree.data(),
					fit_file.data(), fit_file.size(), keep_ciphertext,
					&external, &count);
	}
	if (ret) {
		complain("%s: enciphering failed%s\n", fit_path.c_str(),
			 ret == -FDT_ERR_NOSPACE ? " (the trees grew too large)" : "");
		return exit_failed;
	}
	// Packing drops the unused room from the total size. It has to come before staging, which
	// takes the number of bytes to write from fdt_totalsize.
	if (fdt_pack(fit_tree.data()) || fdt_pack(key_tree.data())) {
		complain("%s: cannot pack the enciphered trees\n", out_path.c_str());
		return exit_failed;
	}
	// Plain pointers into `external`, keyed by image name as write_fit_layout looks them up;
	// images absent here keep their old bytes.
	std::map<std::string, replaced_data> replaced;
	for (const auto &[name, bytes] : external)
		replaced[name] = {static_cast<const uint8_t *>(bytes.data.get()), bytes.size};

	// Both files are staged in full before either is committed, so a failed write of the second
	// cannot leave the first already replaced.
	staged_file fit_stage(out_path), keys_stage(*keys);
	if (!keys_stage.stage_bytes(key_tree.data(), fdt_totalsize(key_tree.data())) ||
	    !fit_stage.stage_with([&](int fd, std::string &error) {
		    return write_fit_layout(fd, 0, fit_tree, fit_file, replaced, error);
	    }))
		return exit_failed;
	if (!commit_together({&keys_stage, &fit_stage}))
		return exit_failed;
	// Finding nothing to encipher is still a success, and the outputs have been committed by now.
	if (count == 0)
		say("%s: no images with a cipher node\n", fit_path.c_str());
	else
		say("%d image%s enciphered in '%s', keys written to '%s'\n", count,
		    count == 1 ? "" : "s", out_path.c_str(), keys->c_str());
	return exit_ok;
}

// Finds the image and its stored data, checks the hashes, deciphers into memory and only then
// stages the output. An unknown image name returns exit_usage; an image without a cipher node
// returns exit_failed.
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
	// Unlike in encrypting, all three must differ: the output holds bare image data and would
	// overwrite the FIT.
	if (!distinct_files(
		    {{"FIT", fit_path}, {"control tree", *keys_path}, {"output", *out_path}}))
		return exit_usage;

	mapped_file keys, fit_file;
	const int images = open_fit_with_keys(*keys_path, keys, fit_path, fit_file);
	if (images < 0)
		return exit_usage;
	const void *fit = fit_file.data();
	const int node = fit_image_lookup(fit, images, image->c_str());
	if (node < 0) {
		complain("%s: no image '%s'\n", fit_path.c_str(), image->c_str());
		return exit_usage;
	}
	const int cipher = fdt_subnode_offset(fit, node, "cipher");
	if (cipher < 0) {
		complain("%s: image '%s' is not ciphered\n", fit_path.c_str(), image->c_str());
		return exit_failed;
	}
	// The data as stored, inline or after the tree; the mapping is handed
	// over as it is, without a copy.
	fit_data_location loc;
	const char *problem = nullptr;
	// `fit` is passed twice, as the tree and as the start of the file, because one mapping serves
	// as both. It must stay mapped while `loc` is in use.
	if (fit_image_find_data(fit, node, fit, fit_file.size(), &loc, &problem)) {
		complain("%s: image '%s': %s\n", fit_path.c_str(), image->c_str(), problem);
		return exit_failed;
	}
	// Changed ciphertext deciphers to changed plaintext without a word:
	// the hash nodes, taken over the stored data, say whether it is intact
	// (those not yet filled by signing say nothing).
	int crypto = 0;
	char why[256];
	if (fit_image_check_hashes(fit, node, loc.data, loc.size, 1, &crypto, why, sizeof(why)) <
	    0) {
		complain("%s: image '%s': %s; not deciphered\n", fit_path.c_str(), image->c_str(),
			 why);
		return exit_failed;
	}

	// The decipher call takes no control tree argument, so the tree is set here beforehand. It is
	// cleared right after the call, ahead of every return, so that no pointer to `keys` outlives
	// its mapping.
	image_set_host_blob(keys.data());
	void *plain = nullptr;
	uint64_t plain_size = 0;
	const int ret =
		fit_image_decrypt_data(fit, node, cipher, loc.data, loc.size, &plain, &plain_size);
	image_set_host_blob(nullptr);
	std::fflush(stdout);
	if (ret) {
		complain("%s: image '%s' was not deciphered\n", fit_path.c_str(), image->c_str());
		return exit_failed;
	}
	// From here on each return frees the plain data, including a failed write.
	std::unique_ptr<void, free_deleter> plain_owner(plain);
	staged_file out(*out_path);
	if (!out.stage_bytes(plain, plain_size) || !out.commit())
		return exit_usage;
	say("image '%s': %llu bytes deciphered into '%s'\n", image->c_str(),
	    (unsigned long long)plain_size, out_path->c_str());
	return exit_ok;
}

} // namespace bw::tool
