// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit encrypt and fit decrypt: ciphered images of a FIT.
//
// Like signing, enciphering works on copies beside the targets that are
// renamed into place only when every image succeeded; deciphering writes its
// output only when the data was deciphered.
#include "args.h"
#include "commands.h"
#include "fast_io.h"
#include "file_io.h"
#include "fit_layout.h"
#include "image_trust.h"
#include "staged_file.h"

#include "imagelib.h"
#include "tree/tree.h"
#include "payloadcrypt.h"

#include <libfdt.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

struct encrypt_args {
	std::optional<std::string> key_dir, keys, output;
	std::string fit;
};

constexpr option encrypt_options[] = {
	opt<&encrypt_args::key_dir>("key-dir", "DIR")
		.dir()
		.required()
		.help("the keys (<key-name-hint>.bin) and IVs"),
	opt<&encrypt_args::keys>("keys", "CONTROL.dtb")
		.file()
		.required()
		.help("the control tree to write the keys into"),
	opt<&encrypt_args::output>("output", "OUT")
		.file()
		.help("write the enciphered FIT to OUT, not over FIT"),
};
constexpr option encrypt_operands[] = {
	operand<&encrypt_args::fit>("FIT").help("the FIT whose images are enciphered"),
};

struct decrypt_args {
	std::optional<std::string> keys, image, output;
	bool unverified = false;
	std::string fit;
};

constexpr option decrypt_options[] = {
	opt<&decrypt_args::keys>("keys", "CONTROL.dtb")
		.file()
		.required()
		.help("the control tree with the cipher key and required keys"),
	opt<&decrypt_args::image>("image", "NAME").required().help("the image to decipher"),
	opt<&decrypt_args::output>("output", "OUT")
		.file()
		.required()
		.help("the file to write the plain data to"),
	opt<&decrypt_args::unverified>("unverified")
		.help("take an image that nothing authenticates"),
};
constexpr option decrypt_operands[] = {
	operand<&decrypt_args::fit>("FIT").help("the FIT that holds the image"),
};

constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 64 * 1024 * 1024;

struct free_deleter {
	void operator()(void *p) const
	{
		std::free(p);
	}
};

struct job_free {
	void operator()(image_cipher_job *job) const
	{
		image_cipher_job_free(job);
	}
};
using job_ptr = std::unique_ptr<image_cipher_job, job_free>;
// What enciphering is planned, by image name.
using planned_jobs = std::map<std::string, job_ptr>;

int keep_job(void *arg, image_cipher_job *job)
{
	job_ptr owned(job);
	auto &jobs = *static_cast<planned_jobs *>(arg);
	if (!jobs.emplace(image_cipher_job_image(job), std::move(owned)).second) {
		complain("two images named '%s'\n", image_cipher_job_image(job));
		return -EINVAL;
	}
	return 0;
}

// The ciphertext of data after the tree is written by its job, later.
int placed_later(void *, const char *, void *cipher, uint64_t)
{
	std::free(cipher);
	return 0;
}

// A hash node of a ciphered image. Its old value is the digest of the plain
// data, which would give the plain data away (a guess is confirmed by it)
// and which no check over the stored data could match: it is made again over
// the ciphertext as that is written, so that the FIT stays checkable.
struct cipher_hash {
	std::string node; // its path in the new tree
	std::string algo;
	std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{nullptr, EVP_MD_CTX_free};
	uLong crc = crc32(0, nullptr, 0); // for crc32, which has no md

	void update(const uint8_t *data, uint64_t size)
	{
		for (uint64_t at = 0; at < size;) {
			const uInt n = uInt(std::min<uint64_t>(size - at, 1u << 30));
			if (md)
				EVP_DigestUpdate(md.get(), data + at, n);
			else
				crc = crc32(crc, data + at, n);
			at += n;
		}
	}
};
// By image name.
using cipher_hashes = std::map<std::string, std::vector<cipher_hash>>;

using bw::fdt_string_prop;

// How long the value of a hash node of `algo` is: 0 for an algorithm that
// hash nodes may not name.
int hash_value_len(const char *algo)
{
	if (!algo)
		return 0;
	if (std::strcmp(algo, "crc32") == 0)
		return 4;
	for (const char *known : {"sha1", "sha256", "sha384", "sha512", "md5"})
		if (std::strcmp(algo, known) == 0)
			return EVP_MD_get_size(EVP_get_digestbyname(algo));
	return 0;
}

template <typename Fn>
int for_each_hash_node(void *fit, int image, Fn fn)
{
	int sub;
	fdt_for_each_subnode (sub, fit, image) {
		const char *name = fdt_get_name(fit, sub, nullptr);
		if (name && std::strncmp(name, "hash", 4) == 0)
			if (const int ret = fn(sub))
				return ret;
	}
	return sub == -FDT_ERR_NOTFOUND ? 0 : sub;
}

// Makes room for the value each hash node of the ciphered images will get,
// zeroed until then, and drops the value of a node whose algorithm cannot
// be made again.
int clear_hash_values(void *fit, const planned_jobs &jobs)
{
	const int images = fdt_path_offset(fit, "/images");
	for (const auto &entry : jobs) {
		const int image = fdt_subnode_offset(fit, images, entry.first.c_str());
		if (image < 0)
			return image;
		const int ret = for_each_hash_node(fit, image, [&](int sub) {
			const int len = hash_value_len(fdt_string_prop(fit, sub, "algo"));
			if (len <= 0) {
				const int del = fdt_delprop(fit, sub, "value");
				return del == -FDT_ERR_NOTFOUND ? 0 : del;
			}
			void *room = nullptr;
			const int set = fdt_setprop_placeholder(fit, sub, "value", len, &room);
			if (!set)
				std::memset(room, 0, size_t(len));
			return set;
		});
		if (ret)
			return ret;
	}
	return 0;
}

// The hash nodes of each ciphered image of the packed tree, ready to take
// its ciphertext.
bool start_hashes(void *fit, const planned_jobs &jobs, cipher_hashes &hashes)
{
	const int images = fdt_path_offset(fit, "/images");
	for (const auto &entry : jobs) {
		const int image = fdt_subnode_offset(fit, images, entry.first.c_str());
		auto &list = hashes[entry.first];
		const int ret = image < 0 ? image : for_each_hash_node(fit, image, [&](int sub) {
			const char *algo = fdt_string_prop(fit, sub, "algo");
			if (hash_value_len(algo) <= 0)
				return 0;
			char path[512];
			if (fdt_get_path(fit, sub, path, sizeof(path)))
				return -FDT_ERR_NOSPACE;
			cipher_hash h;
			h.node = path;
			h.algo = algo;
			if (h.algo != "crc32") {
				h.md.reset(EVP_MD_CTX_new());
				if (!h.md ||
				    EVP_DigestInit_ex(h.md.get(), EVP_get_digestbyname(algo),
						      nullptr) != 1)
					return -FDT_ERR_INTERNAL;
			}
			list.push_back(std::move(h));
			return 0;
		});
		if (ret)
			return false;
	}
	return true;
}

// Writes the values made over the ciphertext into the tree at the start of
// `fd`, where the zeroed room for them lies.
bool write_hash_values(int fd, void *fit, cipher_hashes &hashes, std::string &error)
{
	for (auto &entry : hashes) {
		for (cipher_hash &h : entry.second) {
			uint8_t value[EVP_MAX_MD_SIZE];
			unsigned int len = 4;
			if (!h.md) {
				const uint32_t be = cpu_to_fdt32(uint32_t(h.crc));
				std::memcpy(value, &be, 4);
			} else if (EVP_DigestFinal_ex(h.md.get(), value, &len) != 1) {
				error = "cannot hash the ciphertext of image '" + entry.first + "'";
				return false;
			}
			const int node = fdt_path_offset(fit, h.node.c_str());
			const void *prop =
				node < 0 ? nullptr : fdt_getprop(fit, node, "value", nullptr);
			if (!prop || fdt_setprop_inplace(fit, node, "value", value, int(len))) {
				error = "cannot fill " + h.node;
				return false;
			}
			const uint64_t at = uint64_t(static_cast<const uint8_t *>(prop) -
						     static_cast<const uint8_t *>(fit));
			if (!write_all_at(fd, value, len, at)) {
				error = std::string("cannot write: ") + std::strerror(errno);
				return false;
			}
		}
	}
	return true;
}

// Enciphers the plain data that `job` was planned for, read from `source` at
// `from`, into `out` at `to`: a piece at a time, so that the data is never
// held whole, and with the disk set to work on each stretch as it is made.
bool encipher_into(image_cipher_job *job, int source, uint64_t from, int out, uint64_t to,
		   std::vector<cipher_hash> &hashes, progress &meter, std::string &error)
{
	constexpr uint64_t piece = 256 * 1024;
	const uint64_t size = image_cipher_job_plain_size(job);
	std::vector<uint8_t> plain(size_t(std::min(piece, size)) + 16), cipher(plain.size() + 16);
	uint64_t done = 0, made = 0;
	writeback disk(out, to);
	bool last = false;
	while (!last) {
		const uint64_t n = std::min(piece, size - done);
		uint64_t m = 0;
		last = done + n == size;
		if (n > 0 && !read_all_at(source, plain.data(), size_t(n), from + done)) {
			error = std::string("cannot read the data: ") + std::strerror(errno);
			return false;
		}
		int ret = image_cipher_job_update(job, plain.data(), n, cipher.data(), &m);
		uint64_t tail = 0;
		if (!ret && last)
			ret = image_cipher_job_final(job, cipher.data() + m, &tail);
		if (ret) {
			error = "enciphering failed";
			return false;
		}
		for (cipher_hash &h : hashes)
			h.update(cipher.data(), m + tail);
		if (!write_all_at(out, cipher.data(), size_t(m + tail), to + made)) {
			error = std::string("cannot write: ") + std::strerror(errno);
			return false;
		}
		done += n;
		made += m + tail;
		meter.add(n);
		disk.wrote(to + made, last);
	}
	return true;
}

struct hash_stream_free {
	void operator()(fit_hash_stream *s) const
	{
		fit_hash_stream_free(s);
	}
};
using hash_stream_ptr = std::unique_ptr<fit_hash_stream, hash_stream_free>;

// The check of an image's hash nodes, made on a thread of its own beside
// deciphering: the two read the same ciphertext, and neither runs more than
// `lead` bytes ahead of the other, so that the pages both have passed can be
// given back and the ciphertext is never resident whole.
class side_hasher {
public:
	side_hasher(fit_hash_stream *hashes, const uint8_t *data, uint64_t size)
		: hashes_(hashes && fit_hash_stream_nodes(hashes) > 0 ? hashes : nullptr),
		  data_(data), size_(size), hashed_(hashes_ ? 0 : size)
	{
		if (hashes_)
			thread_ = side_thread([this] { run(); });
	}
	side_hasher(const side_hasher &) = delete;
	side_hasher &operator=(const side_hasher &) = delete;
	~side_hasher()
	{
		finish();
	}

	// Deciphering has passed the first `at` bytes. Waits while hashing is
	// more than `lead` behind; returns how many bytes both have passed.
	uint64_t passed(uint64_t at)
	{
		if (!hashes_)
			return at;
		std::unique_lock lock(mutex_);
		deciphered_ = at;
		moved_.notify_all();
		moved_.wait(lock, [&] { return hashed_ + lead >= at || hashed_ == size_; });
		return std::min(at, hashed_);
	}

	// Lets hashing run to the end of the data, and waits for it.
	void finish()
	{
		{
			std::lock_guard lock(mutex_);
			deciphered_ = size_;
		}
		moved_.notify_all();
		if (thread_.joinable())
			thread_.join();
	}

private:
	static constexpr uint64_t lead = 1 << 20;

	void run()
	{
		for (uint64_t at = 0; at < size_;) {
			{
				std::unique_lock lock(mutex_);
				moved_.wait(lock, [&] { return at < deciphered_ + lead; });
			}
			const uint64_t n = std::min<uint64_t>(size_ - at, IMAGE_PLAIN_PIECE);
			fit_hash_stream_update(hashes_, data_ + at, n);
			at += n;
			{
				std::lock_guard lock(mutex_);
				hashed_ = at;
			}
			moved_.notify_all();
		}
	}

	fit_hash_stream *hashes_; // null: nothing to hash
	const uint8_t *data_;
	uint64_t size_;
	std::mutex mutex_;
	std::condition_variable moved_;
	uint64_t hashed_, deciphered_ = 0;
	std::thread thread_;
};

// Deciphering on its way to the staged output. The plain bytes of each
// piece are written out, and the pages of the FIT mapping that both the
// deciphering and the hashing have passed are given back (a private mapping
// of a file only drops our references, a later read maps them again), so
// that neither the ciphertext nor the plain data is ever resident whole.
struct decrypt_pass {
	decrypt_pass(const fit_data_location &loc, fit_hash_stream *hashes)
		: begin(static_cast<const uint8_t *>(loc.data)), next(begin), end(begin + loc.size),
		  page(uintptr_t(sysconf(_SC_PAGESIZE))),
		  // Only whole pages of data are given back: the tree may share
		  // the first and the last.
		  given_back((uintptr_t(next) + page - 1) & ~(page - 1)),
		  hasher(hashes, begin, loc.size)
	{
		// Reading the tree around the data may have mapped much of it
		// already (the page cache maps large folios whole): it starts
		// out given back too.
		const uintptr_t last = uintptr_t(end) & ~(page - 1);
		if (last > given_back)
			give_back_pages(reinterpret_cast<void *>(given_back), last - given_back);
	}

	// Deciphering passed `size` bytes at `next`.
	void take(uint64_t size)
	{
		next += size;
		if (meter)
			meter->add(size);
		give_back(begin + hasher.passed(uint64_t(next - begin)));
	}

	// The ciphertext that deciphering did not reach is hashed all the same.
	void take_rest()
	{
		next = end;
		hasher.finish();
		give_back(end);
	}

	void give_back(const uint8_t *upto_byte)
	{
		const uintptr_t upto = uintptr_t(upto_byte) & ~(page - 1);
		if (upto > given_back) {
			give_back_pages(reinterpret_cast<void *>(given_back), upto - given_back);
			given_back = upto;
		}
	}

	const uint8_t *begin;
	const uint8_t *next; // the ciphertext byte due next
	const uint8_t *end;
	uintptr_t page;
	uintptr_t given_back; // pages below this address were given back
	side_hasher hasher;
	progress *meter = nullptr;
	int fd = -1;
	writeback disk{-1, 0};
	uint64_t written = 0;
	std::string error; // why the output could not be written
};

int take_plain_piece(void *arg, const void *cipher, uint64_t cipher_size, const void *plain,
		     uint64_t plain_size)
{
	auto &pass = *static_cast<decrypt_pass *>(arg);
	// Pieces come in order over the data given; anything else is a fault
	// that must not pass unhashed.
	if (cipher != pass.next || cipher_size > uint64_t(pass.end - pass.next)) {
		complain("deciphering handed over data out of order\n");
		return -EINVAL;
	}
	pass.take(cipher_size);
	if (!write_all(pass.fd, plain, plain_size)) {
		pass.error = std::strerror(errno);
		return -EIO;
	}
	pass.written += plain_size;
	pass.disk.wrote(pass.written);
	return 0;
}

} // namespace

const command_info fit_encrypt_info = {
	"fit",
	"encrypt",
	"encipher the images of a FIT that have a cipher node, publishing the keys",
	encrypt_options,
	encrypt_operands,
	"  Enciphers the data of every image of FIT (or of OUT, a copy of FIT) that has\n"
	"  a cipher node, with the key <DIR>/<key-name-hint>.bin and the cipher node's\n"
	"  iv or <DIR>/<iv-name-hint>.bin, and writes each key (and an IV read from a\n"
	"  file) into CONTROL.dtb under /cipher (created when missing).\n",
	"bootwright fit encrypt --key-dir keys --keys control.dtb image.itb\n",
};

int fit_encrypt_command(const std::vector<std::string> &args)
{
	encrypt_args a;
	if (const auto done = parse_command(fit_encrypt_info, args, a))
		return *done;
	const auto &key_dir = a.key_dir, &keys = a.keys;
	const std::string fit_path = a.fit;
	const std::string out_path = a.output.value_or(fit_path);
	// The control tree is read and written back: as "-" it would take the
	// stream that the FIT needs.
	if (*keys == "-")
		return usage_error(fit_encrypt_info, "--keys: the control tree is rewritten, so it "
						     "cannot be standard input or output");
	if (!distinct_files({{"FIT", fit_path}, {"control tree", *keys}}) ||
	    !distinct_files({{"control tree", *keys}, {"output", out_path}}))
		return exit_usage;
	const bool keys_exist = access(keys->c_str(), F_OK) == 0;
	mapped_file fit_file, keys_file;
	if (!open_tree_file(fit_path, fit_file) ||
	    (keys_exist && !open_tree_file(*keys, keys_file)))
		return exit_usage;

	// The tree is rewritten without its data being read or moved: each
	// image's encipherment is planned, and made once the new tree says
	// where the ciphertext goes, straight from the FIT into the output.
	tree_buffer fit_tree;
	std::vector<uint8_t> key_tree;
	planned_jobs jobs;
	int ret = -FIT_ERR_NO_ROOM, count = 0;
	// Trees grow until everything fits; each try starts from fresh copies.
	for (uint64_t room = first_room; ret == -FIT_ERR_NO_ROOM && room <= most_room; room *= 4) {
		if (!fit_tree.open(fit_file, room) ||
		    !open_tree_copy(keys_exist ? keys_file.data() : nullptr, room, key_tree)) {
			complain("%s: too large to encipher\n", fit_path.c_str());
			return exit_failed;
		}
		jobs.clear();
		ret = fit_cipher_images_planned(key_dir->c_str(), key_tree.data(), fit_tree.data(),
						fit_file.data(), fit_file.size(), keep_job, &jobs,
						placed_later, nullptr, &count);
		if (!ret)
			ret = bw::from_fdt(clear_hash_values(fit_tree.data(), jobs));
	}
	if (ret) {
		complain("%s: enciphering failed%s\n", fit_path.c_str(),
			 ret == -FIT_ERR_NO_ROOM ? " (the trees grew too large)" : "");
		return exit_failed;
	}
	if (fdt_pack(fit_tree.data()) || fdt_pack(key_tree.data())) {
		complain("%s: cannot pack the enciphered trees\n", out_path.c_str());
		return exit_failed;
	}
	cipher_hashes hashes;
	if (!start_hashes(fit_tree.data(), jobs, hashes)) {
		complain("%s: cannot hash the ciphertext\n", fit_path.c_str());
		return exit_failed;
	}
	uint64_t plain_total = 0;
	for (auto &entry : jobs)
		plain_total += image_cipher_job_plain_size(entry.second.get());
	progress meter("enciphering " + fit_path, plain_total);
	// Each job reads the data where the FIT as read holds it.
	std::map<std::string, replaced_data> replaced;
	size_t made = 0; // jobs that wrote their ciphertext
	const void *old_fit = fit_file.data();
	const int old_images = fdt_path_offset(old_fit, "/images");
	for (auto &[name, job] : jobs) {
		fit_data_location loc;
		const char *problem = nullptr;
		const int node = fdt_subnode_offset(old_fit, old_images, name.c_str());
		if (node < 0 ||
		    fit_image_find_data(old_fit, node, old_fit, fit_file.size(), &loc, &problem) ||
		    loc.size != image_cipher_job_plain_size(job.get())) {
			complain("%s: image '%s': cannot find the data to encipher\n",
				 fit_path.c_str(), name.c_str());
			return exit_failed;
		}
		image_cipher_job *planned = job.get();
		const int source = fit_file.fd();
		const uint64_t from = loc.start;
		std::vector<cipher_hash> *image_hashes = &hashes[name];
		replaced[name] = {nullptr, image_cipher_job_cipher_size(planned),
				  [planned, source, from, image_hashes, &made,
				   &meter](int fd, uint64_t at, std::string &error) {
					  const bool ok =
						  encipher_into(planned, source, from, fd, at,
								*image_hashes, meter, error);
					  made += ok ? 1 : 0;
					  return ok;
				  }};
	}

	staged_file fit_stage(out_path), keys_stage(*keys);
	if (!keys_stage.stage_bytes(key_tree.data(), fdt_totalsize(key_tree.data())) ||
	    !fit_stage.stage_with([&](int fd, std::string &error) {
		    if (!write_fit_layout(fd, 0, fit_tree, fit_file, replaced, error))
			    return false;
		    // The room left for inline ciphertext holds stale bytes of
		    // the tree, the plain data among them: a job not run is a
		    // FIT that must not be written.
		    if (made != jobs.size()) {
			    error = "not every image's ciphertext was written";
			    return false;
		    }
		    return write_hash_values(fd, fit_tree.data(), hashes, error);
	    }))
		return exit_failed;
	if (!commit_together({&keys_stage, &fit_stage}))
		return exit_failed;
	if (count == 0)
		status("%s: no images with a cipher node\n", fit_path.c_str());
	else
		status("%d image%s enciphered in '%s', keys written to '%s'\n", count,
		       count == 1 ? "" : "s", out_path.c_str(), keys->c_str());
	return exit_ok;
}

const command_info fit_decrypt_info = {
	"fit",
	"decrypt",
	"write the deciphered data of one image of a FIT",
	decrypt_options,
	decrypt_operands,
	"  Deciphers the data of image NAME of FIT with its key in CONTROL.dtb and\n"
	"  writes the plain data to OUT, once the image passes verification against\n"
	"  the keys CONTROL.dtb requires, or, when it requires none, a sha1, sha256,\n"
	"  sha384 or sha512 hash node of the image matches the stored data.\n"
	"  Nothing is written when that fails.\n",
	"bootwright fit decrypt --keys control.dtb --image kernel-1 -o Image image.itb\n",
};

int fit_decrypt_command(const std::vector<std::string> &args)
{
	decrypt_args a;
	if (const auto done = parse_command(fit_decrypt_info, args, a))
		return *done;
	const auto &keys_path = a.keys, &image = a.image, &out_path = a.output;
	const std::string &fit_path = a.fit;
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
	if (fit_image_find_data(fit, node, fit, fit_file.size(), &loc, &problem)) {
		complain("%s: image '%s': %s\n", fit_path.c_str(), image->c_str(), problem);
		return exit_failed;
	}
	// Plain data is written only of what a loader would take.
	if (!image_trusted({fit_path, fit, fit_file.size(), keys.data(), keys.size(), *image, node,
			    a.unverified, "not deciphered"}))
		return exit_failed;
	// Changed ciphertext deciphers to changed plaintext without a word:
	// the hash nodes, taken over the stored data, say whether it is intact
	// (those not yet filled by signing say nothing). They are taken as the
	// data is deciphered, and the output is kept only when they all match.
	char why[256];
	hash_stream_ptr hashes(fit_hash_stream_begin(fit, node, loc.size, 1));
	if (!hashes) {
		// A hash node that fails whatever the data: the whole check says
		// why. Should it pass (memory ran short), the data is checked.
		int crypto = 0;
		if (fit_image_check_hashes(fit, node, loc.data, loc.size, 1, &crypto, why,
					   sizeof(why)) < 0) {
			complain("%s: image '%s': %s; not deciphered\n", fit_path.c_str(),
				 image->c_str(), why);
			return exit_failed;
		}
	}

	decrypt_pass pass(loc, hashes.get());
	progress meter("deciphering " + fit_path, loc.size);
	pass.meter = &meter;
	uint64_t plain_size = 0;
	bool hashes_failed = false, decrypt_failed = false;
	staged_file out(*out_path);
	const bool staged = out.stage_with([&](int fd, std::string &error) {
		pass.fd = fd;
		pass.disk = writeback(fd, 0);
		void *plain = nullptr;
		const int ret =
			fit_image_decrypt_with(fit, node, cipher, keys.data(), loc.data, loc.size,
					       take_plain_piece, &pass, &plain, &plain_size);
		std::unique_ptr<void, free_deleter> plain_owner(plain);
		std::fflush(stdout);
		// A decrypt operation that knows no sink returns the data whole.
		if (ret == 0 && plain && !write_all(fd, plain, plain_size))
			pass.error = std::strerror(errno);
		// Whatever deciphering left unread is hashed too: changed data
		// is reported before anything else, as when it was checked first.
		pass.take_rest();
		int crypto = 0;
		hashes_failed =
			hashes && fit_hash_stream_end(hashes.get(), &crypto, why, sizeof(why)) < 0;
		decrypt_failed = ret != 0;
		if (!hashes_failed && !pass.error.empty()) {
			error = pass.error;
			return false;
		}
		// A refusal is no write error: the staged file is emptied, so
		// that it is not made durable for nothing, and discarded below.
		if ((hashes_failed || decrypt_failed) && ftruncate(fd, 0) != 0) {
			error = std::strerror(errno);
			return false;
		}
		return true;
	});
	if (!staged)
		return exit_usage;
	if (hashes_failed || decrypt_failed) {
		out.discard();
		if (hashes_failed)
			complain("%s: image '%s': %s; not deciphered\n", fit_path.c_str(),
				 image->c_str(), why);
		else
			complain("%s: image '%s' was not deciphered\n", fit_path.c_str(),
				 image->c_str());
		return exit_failed;
	}
	if (!out.commit())
		return exit_usage;
	status("image '%s': %llu bytes deciphered into '%s'\n", image->c_str(),
	       (unsigned long long)plain_size, out_path->c_str());
	return exit_ok;
}

} // namespace bw::tool
