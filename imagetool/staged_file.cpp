/*
 * Builds output in a scratch file next to its target and renames it into place, so that a failure
 * before the rename leaves the target as it was. Each stage function starts from create(), which
 * drops an earlier scratch file, and fills the new one for commit() to move. Until then `path_`
 * names the scratch file for discard() to remove.
 */
#include "staged_file.h"
#include "args.h"
#include "file_io.h"

#include "blobtools.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace bw::tool {
int staged_file::create()
{
	discard();
	std::string tmpl = target_ + ".tmp-XXXXXX";
	// mkstemp writes the chosen name over the X's in `tmpl`; `path_` takes it only on success, so
	// discard() has nothing to unlink after a failure.
	const int fd = mkstemp(tmpl.data());
	if (fd < 0) {
		complain("%s: cannot create a file beside it: %s\n", target_.c_str(),
			 std::strerror(errno));
		return -1;
	}
	path_ = tmpl;
	return fd;
}

bool staged_file::stage(const char *source)
{
	const int fd = create();
	if (fd < 0)
		return false;
	if (source) {
		close(fd);
		return copyfile(source, path_.c_str()) == 0;
	}
	std::vector<uint8_t> empty(256);
	const bool ok = fdt_create_empty_tree(empty.data(), int(empty.size())) == 0 &&
			fdt_pack(empty.data()) == 0 &&
			write_all(fd, empty.data(), fdt_totalsize(empty.data()));
	close(fd);
	if (!ok)
		complain("%s: cannot write an empty tree\n", path_.c_str());
	return ok;
}

bool staged_file::stage_bytes(const void *data, size_t size)
{
	const int fd = create();
	if (fd < 0)
		return false;
	bool ok = write_all(fd, data, size);
	// close() stands first so that it runs even after a failed write; it can report a write error
	// of its own.
	ok = close(fd) == 0 && ok;
	if (!ok)
		complain("%s: cannot write: %s\n", path_.c_str(), std::strerror(errno));
	return ok;
}

bool staged_file::stage_with(const std::function<bool(int fd, std::string &error)> &write)
{
	const int fd = create();
	if (fd < 0)
		return false;
	std::string error;
	bool ok = write(fd, error);
	// A close error is reported only when the writer succeeded, so the writer's own reason is not
	// overwritten.
	if (close(fd) != 0 && ok) {
		ok = false;
		error = std::strerror(errno);
	}
	if (!ok)
		complain("%s: %s\n", target_.c_str(), error.c_str());
	return ok;
}

bool staged_file::commit()
{
	if (rename(path_.c_str(), target_.c_str()) != 0) {
		complain("%s: cannot replace: %s\n", target_.c_str(), std::strerror(errno));
		return false;
	}
	// Leaves the destructor nothing to remove. When the rename fails, `path_` stays set and the
	// scratch file is still cleaned up.
	path_.clear();
	return true;
}

void staged_file::discard()
{
	if (!path_.empty())
		unlink(path_.c_str());
	path_.clear();
}

} // namespace bw::tool
