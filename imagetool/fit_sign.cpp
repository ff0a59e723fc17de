// bootwright fit sign: signs a FIT and publishes the public keys into a
// control tree.
//
// Both trees are signed in copies beside their targets and renamed into
// place only when everything succeeded, so a failure leaves neither a
// half-signed FIT nor a damaged control tree.
#include "args.h"
#include "commands.h"
#include "file_io.h"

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

constexpr char tool_name[] = "bootwright";
constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 64 * 1024 * 1024;

// A scratch copy of a file beside it, removed unless committed.
class staged_file {
public:
	explicit staged_file(std::string target) : target_(std::move(target)) {}
	staged_file(const staged_file &) = delete;
	staged_file &operator=(const staged_file &) = delete;
	~staged_file() { discard(); }

	// Makes a fresh copy of `source` (or an empty tree when it is null).
	bool stage(const char *source)
	{
		discard();
		std::string tmpl = target_ + ".tmp-XXXXXX";
		const int fd = mkstemp(tmpl.data());
		if (fd < 0) {
			complain("%s: cannot create a file beside it: %s\n", target_.c_str(),
				 std::strerror(errno));
			return false;
		}
		path_ = tmpl;
		if (source) {
			close(fd);
			return copyfile(source, path_.c_str()) == 0;
		}
		std::vector<uint8_t> empty(256);
		const bool ok = fdt_create_empty_tree(empty.data(), int(empty.size())) == 0 &&
				fdt_pack(empty.data()) == 0 &&
				write(fd, empty.data(), fdt_totalsize(empty.data())) ==
					ssize_t(fdt_totalsize(empty.data()));
		close(fd);
		if (!ok)
			complain("%s: cannot write an empty tree\n", path_.c_str());
		return ok;
	}

	const std::string &path() const { return path_; }

	bool commit()
	{
		if (rename(path_.c_str(), target_.c_str()) != 0) {
			complain("%s: cannot replace: %s\n", target_.c_str(), std::strerror(errno));
			return false;
		}
		path_.clear();
		return true;
	}

	void discard()
	{
		if (!path_.empty())
			unlink(path_.c_str());
		path_.clear();
	}

private:
	std::string target_;
	std::string path_;
};

// A tree file mapped writable through mmap_fdt, with room to grow.
class mapped_tree {
public:
	mapped_tree() = default;
	mapped_tree(const mapped_tree &) = delete;
	mapped_tree &operator=(const mapped_tree &) = delete;
	~mapped_tree() { close_tree(); }

	bool open(const std::string &path, uint64_t room)
	{
		close_tree();
		fd_ = mmap_fdt(tool_name, path.c_str(), room, &blob_, &info_, 0, 0);
		return fd_ >= 0;
	}

	void *blob() const { return blob_; }

	// Packs the tree and cuts the file to it.
	bool finish()
	{
		if (fdt_pack(blob_) != 0)
			return false;
		const uint32_t size = fdt_totalsize(blob_);
		return msync(blob_, size_t(info_.st_size), MS_SYNC) == 0 &&
		       ftruncate(fd_, off_t(size)) == 0;
	}

	void close_tree()
	{
		if (blob_)
			munmap(blob_, size_t(info_.st_size));
		if (fd_ >= 0)
			close(fd_);
		blob_ = nullptr;
		fd_ = -1;
	}

private:
	int fd_ = -1;
	void *blob_ = nullptr;
	struct stat info_ {};
};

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
