// SPDX-License-Identifier: BSD-2-Clause
// AES-CBC for ciphered images: the operations behind every row of the cipher
// table, the cipher properties of FIT nodes, and the walk that enciphers the
// images of a FIT.
//
// Key bytes are secrets: no message shows them, and every copy this file
// makes is wiped before it is released.
#include "crypto/aes.h"
#include "fit/fit.h"
#include "fit/fit_decrypt.h"

#include <libfdt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bw::complain;

using bw::aes_block;
using bw::aes_stream;
// Decryption builds the key node path in a buffer of 128 bytes and looks up a
// longer one cut short, so a longer path would make a key nobody finds.
constexpr size_t key_path_max = 127;
// A key or IV file is a handful of bytes; anything far larger is not one.
constexpr off_t key_file_max = 1024;

// Bytes that are wiped when released.
class secret_bytes {
public:
	secret_bytes() = default;
	secret_bytes(const secret_bytes &) = delete;
	secret_bytes &operator=(const secret_bytes &) = delete;
	~secret_bytes()
	{
		wipe();
	}

	void wipe()
	{
		if (!bytes_.empty())
			OPENSSL_cleanse(bytes_.data(), bytes_.size());
		bytes_.clear();
	}
	std::vector<uint8_t> &bytes()
	{
		return bytes_;
	}

private:
	std::vector<uint8_t> bytes_;
};

struct free_deleter {
	void operator()(void *p) const
	{
		std::free(p);
	}
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// Checks that the request carries a row, a key at least as long as the row
// asks for and an IV of just its length, so that OpenSSL never reads past
// them.
bool request_usable(const cipher_context *info)
{
	const cipher_method *row = info->cipher;
	const char *key_name = info->key_name ? info->key_name : "(unnamed)";
	if (!row) {
		complain(info->messages, "AES: no cipher chosen for key '%s'\n", key_name);
		return false;
	}
	if (!info->key || info->key_len < row->key_len) {
		complain(info->messages, "AES: key '%s' has %d bytes, %s needs %d\n", key_name,
			 info->key ? info->key_len : 0, row->name, row->key_len);
		return false;
	}
	// An IV of another length is no IV of this cipher: taking part of it,
	// or reading past it, would decipher with bytes nobody chose.
	if (!info->iv || info->iv_len != row->iv_len) {
		complain(info->messages, "AES: IV for key '%s' has %d bytes, %s needs %d\n",
			 key_name, info->iv ? info->iv_len : 0, row->name, row->iv_len);
		return false;
	}
	return true;
}

// The key node of a request: "key-<algo>-<key name>[-<iv name>]", the path
// under which decryption looks for it.
std::string key_node_name(const cipher_context *info)
{
	std::string name = std::string("key-") + info->algo_name + "-" + info->key_name;
	if (info->iv_name)
		name += std::string("-") + info->iv_name;
	return name;
}

// Reads a key or IV file of exactly `want` bytes.
bool read_key_file(const std::string &path, int32_t want, const char *row_name, secret_bytes &out,
		   const fit_messages *msgs)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		complain(msgs, "Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
		return false;
	}
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= key_file_max;
	if (ok) {
		out.bytes().resize(size_t(st.st_size));
		size_t got = 0;
		while (ok && got < out.bytes().size()) {
			const ssize_t n =
				read(fd, out.bytes().data() + got, out.bytes().size() - got);
			ok = n > 0;
			got += ok ? size_t(n) : 0;
		}
	}
	close(fd);
	if (!ok) {
		complain(msgs, "Cannot read %s\n", path.c_str());
		return false;
	}
	if (out.bytes().size() != size_t(want)) {
		complain(msgs, "%s has %zu bytes, %s needs %d\n", path.c_str(), out.bytes().size(),
			 row_name, want);
		return false;
	}
	return true;
}

std::optional<std::string> string_copy(const void *blob, int node, const char *name)
{
	const char *value = bw::fdt_string_prop(blob, node, name);
	if (!value)
		return std::nullopt;
	return std::string(value);
}

// A name that becomes part of a node name and of a file name under the key
// directory: a slash would make a key node that no path reaches.
bool plain_name(const std::string &name)
{
	return !name.empty() && name.find('/') == std::string::npos;
}

// Where the images to encipher are read from and their ciphertext goes.
struct cipher_request {
	const char *keydir;
	void *keydest;
	void *fit;
	const void *data_file; // the FIT file as read, or null: all data inline
	uint64_t data_file_size;
	fit_ciphered_fn placed;
	void *arg;
	image_cipher_plan_fn planner;
	void *planner_arg;
	const fit_messages *msgs;
};

// Enciphers one image node whose cipher subnode is `cipher_node`.
int cipher_image(const cipher_request &req, int image, int cipher_node)
{
	const char *keydir = req.keydir;
	void *keydest = req.keydest;
	void *fit = req.fit;
	const std::string image_name = fdt_get_name(fit, image, nullptr);
	if (fdt_getprop(fit, image, "data-size-unciphered", nullptr)) {
		// Enciphering twice would leave data that no key deciphers.
		complain(req.msgs, "Image '%s' is already ciphered\n", image_name.c_str());
		return -FIT_ERR_INVALID;
	}
	fit_data_location loc;
	const char *problem = nullptr;
	const bool found = req.data_file
				   ? fit_image_find_data(fit, image, req.data_file,
							 req.data_file_size, &loc, &problem) == 0
				   : fit_image_find_data(fit, image, fit, fdt_totalsize(fit), &loc,
							 &problem) == 0 &&
					     loc.kind == FIT_DATA_INLINE;
	if (!found || (loc.kind != FIT_DATA_INLINE && !req.placed)) {
		complain(req.msgs, "Image '%s' has no data to encipher%s%s\n", image_name.c_str(),
			 problem ? ": " : " in the tree", problem ? problem : "");
		return -FIT_ERR_INVALID;
	}
	const bool external = loc.kind != FIT_DATA_INLINE;
	const void *data = loc.data;
	const uint64_t data_len = loc.size;
	const char *algo_prop = nullptr;
	if (fit_payloadcrypt_get_algo(fit, cipher_node, &algo_prop)) {
		complain(req.msgs, "Image '%s': cipher node has no algo\n", image_name.c_str());
		return -FIT_ERR_INVALID;
	}
	const std::string algo = algo_prop;
	const cipher_method *row = bw::cipher_row(algo.c_str());
	if (!row) {
		complain(req.msgs, "Image '%s': unknown cipher '%s'\n", image_name.c_str(),
			 algo.c_str());
		return -FIT_ERR_INVALID;
	}
	const auto key_name = string_copy(fit, cipher_node, "key-name-hint");
	const auto iv_name = string_copy(fit, cipher_node, "iv-name-hint");
	if (!key_name || !plain_name(*key_name) || (iv_name && !plain_name(*iv_name))) {
		complain(req.msgs,
			 "Image '%s': cipher node needs a key-name-hint (and IV name) "
			 "without '/'\n",
			 image_name.c_str());
		return -FIT_ERR_INVALID;
	}
	int iv_prop_len = 0;
	const void *iv_prop = fdt_getprop(fit, cipher_node, "iv", &iv_prop_len);
	if (!iv_prop && !iv_name) {
		complain(req.msgs, "Image '%s': cipher node has neither iv nor iv-name-hint\n",
			 image_name.c_str());
		return -FIT_ERR_INVALID;
	}

	cipher_context info;
	std::memset(&info, 0, sizeof(info));
	info.keydir = keydir;
	info.key_name = key_name->c_str();
	info.iv_name = iv_name ? iv_name->c_str() : nullptr;
	info.blob = fit;
	info.node = image;
	info.algo_name = algo.c_str();
	info.cipher = row;
	info.size_unciphered = data_len;
	info.planner = req.planner;
	info.planner_arg = req.planner_arg;
	info.messages = req.msgs;

	const std::string path = "/cipher/" + key_node_name(&info);
	if (path.size() > key_path_max) {
		complain(req.msgs, "Image '%s': key node path %s is longer than %zu characters\n",
			 image_name.c_str(), path.c_str(), key_path_max);
		return -FIT_ERR_INVALID;
	}

	const std::string dir = keydir ? keydir : ".";
	secret_bytes key, iv;
	if (!read_key_file(dir + "/" + *key_name + ".bin", row->key_len, row->name, key, req.msgs))
		return -FIT_ERR_NO_KEY;
	std::string iv_path;
	if (iv_prop) {
		// The cipher node's IV is preferred, as decryption prefers it; it is
		// copied since rewriting "data" moves the cipher node.
		iv.bytes().assign(static_cast<const uint8_t *>(iv_prop),
				  static_cast<const uint8_t *>(iv_prop) + iv_prop_len);
	} else {
		iv_path = dir + "/" + *iv_name + ".bin";
		if (!read_key_file(iv_path, row->iv_len, row->name, iv, req.msgs))
			return -FIT_ERR_NO_KEY;
		info.iv_file = iv_path.c_str();
	}
	info.key = key.bytes().data();
	info.key_len = int32_t(key.bytes().size());
	info.iv = iv.bytes().data();
	info.iv_len = int32_t(iv.bytes().size());

	void *ciphered = nullptr;
	uint64_t ciphered_size = 0;
	int ret = row->encrypt(&info, data, data_len, &ciphered, &ciphered_size);
	if (ret)
		return ret < 0 ? ret : -FIT_ERR_IO;
	heap_bytes ciphered_owner(static_cast<uint8_t *>(ciphered));
	ret = row->add_cipher_data(&info, keydest, fit, image, ciphered, ciphered_size);
	if (ret)
		return ret < 0 ? ret : -FIT_ERR_IO;
	// Data after the tree is the caller's to place.
	if (external &&
	    req.placed(req.arg, image_name.c_str(), ciphered_owner.release(), ciphered_size))
		return -FIT_ERR_IO;
	return 0;
}

// Enciphering padded the data as PKCS#7 does: the ciphertext is the plain
// data rounded down to whole blocks and one block more. A plain size that
// does not fit it would cut the data short or pass padding off as data.
bool fits_padding(uint64_t plain_size, uint64_t cipher_size)
{
	return cipher_size == plain_size / aes_block * aes_block + aes_block;
}

// Folds into a byte the difference from the padding of every byte past the
// plain data among the `n` deciphered bytes at offset `at`: zero when each
// holds the padding's length.
uint8_t padding_mismatch(const uint8_t *plain, uint64_t at, uint64_t n, uint64_t plain_size,
			 uint64_t cipher_size)
{
	const uint8_t pad = uint8_t(cipher_size - plain_size);
	uint8_t bad = 0;
	for (uint64_t i = at < plain_size ? plain_size - at : 0; i < n; i++)
		bad |= plain[i] ^ pad;
	return bad;
}

int refuse_padding(const fit_messages *msgs, uint64_t plain_size)
{
	complain(msgs, "AES: the deciphered padding does not fit a plain size of %llu bytes\n",
		 (unsigned long long)plain_size);
	return -FIT_ERR_MISMATCH;
}

// Keys the stream `aes` for the request; null when its buffer could not be
// had. 0; -FIT_ERR_NO_MEMORY after saying so; -FIT_ERR_IO, left to the
// caller's words.
int key_stream(const cipher_context *info, aes_stream *aes, aes_stream::direction dir)
{
	const int keyed = aes ? aes->init(info->cipher->get_cipher(), info->key, info->iv, dir)
			      : -FIT_ERR_NO_MEMORY;
	if (keyed == -FIT_ERR_NO_MEMORY)
		complain(info->messages, "AES: out of memory\n");
	return keyed;
}

// image_aes_decrypt into the sink: the plain data never exists whole, only a
// piece at a time in one buffer. The request and the sizes have been
// checked; the padding is checked as it goes by, and the sink has had every
// piece by the time it is found wrong, so its owner must keep nothing of a
// failed result.
int decrypt_to_sink(const cipher_context *info, const uint8_t *in, uint64_t cipher_size,
		    void **data, uint64_t *size)
{
	const uint64_t plain_size = info->size_unciphered;
	const uint64_t room = cipher_size < IMAGE_PLAIN_PIECE ? cipher_size : IMAGE_PLAIN_PIECE;
	heap_bytes piece(static_cast<uint8_t *>(std::malloc(room)));
	aes_stream aes;
	const int keyed = key_stream(info, piece ? &aes : nullptr, aes_stream::decipher);
	if (keyed == -FIT_ERR_NO_MEMORY)
		return keyed;
	if (keyed) {
		complain(info->messages, "AES: deciphering with key '%s' failed\n",
			 info->key_name ? info->key_name : "(unnamed)");
		return keyed;
	}
	int ret = 0;
	uint8_t bad = 0;
	for (uint64_t at = 0; at < cipher_size && !ret;) {
		const uint64_t n =
			cipher_size - at < IMAGE_PLAIN_PIECE ? cipher_size - at : IMAGE_PLAIN_PIECE;
		uint64_t done = 0;
		if (!aes.update(in + at, n, piece.get(), &done) || done != n) {
			complain(info->messages, "AES: deciphering with key '%s' failed\n",
				 info->key_name ? info->key_name : "(unnamed)");
			ret = -EIO;
			break;
		}
		bad |= padding_mismatch(piece.get(), at, n, plain_size, cipher_size);
		const uint64_t plain_n = at >= plain_size      ? 0
					 : plain_size - at < n ? plain_size - at
							       : n;
		ret = info->plain_sink(info->plain_sink_arg, in + at, n, piece.get(), plain_n);
		at += n;
	}
	OPENSSL_cleanse(piece.get(), room);
	if (ret)
		return ret < 0 ? ret : -EIO;
	if (bad)
		return refuse_padding(info->messages, plain_size);
	*data = nullptr;
	*size = plain_size;
	return 0;
}

// Reports a tree write that failed; running out of room is left to the
// caller, which grows the tree and tries again.
int tree_failed(const fit_messages *msgs, int ret, const char *what)
{
	if (ret && ret != -FDT_ERR_NOSPACE)
		complain(msgs, "Cannot write %s: %s\n", what, fdt_strerror(ret));
	return bw::from_fdt(ret);
}

} // namespace

// A cipher context keyed for one image's data, and how far it has got.
struct image_cipher_job {
	std::string image;
	aes_stream aes;
	uint64_t plain_size = 0, cipher_size = 0;
	uint64_t taken = 0, made = 0;
	bool finished = false;
	const fit_messages *msgs = nullptr; // the planning request's
};

namespace {

// image_aes_encrypt for a planner: the key schedule is made now, while the
// request's key is at hand, and kept only inside the OpenSSL context (which
// wipes it when freed).
int plan_encrypt(const cipher_context *info, uint64_t size, void **cipher, uint64_t *cipher_size)
{
	std::unique_ptr<image_cipher_job> job(new (std::nothrow) image_cipher_job);
	const int keyed = key_stream(info, job ? &job->aes : nullptr, aes_stream::encipher);
	if (keyed) {
		if (keyed != -FIT_ERR_NO_MEMORY)
			complain(info->messages, "AES: enciphering failed\n");
		return keyed;
	}
	const char *name = info->blob ? fdt_get_name(info->blob, info->node, nullptr) : nullptr;
	job->image = name ? name : "";
	job->msgs = info->messages;
	job->plain_size = size;
	// PKCS#7 padding adds 1 to 16 bytes: the size is known before a byte
	// is enciphered.
	job->cipher_size = size / aes_block * aes_block + aes_block;
	const uint64_t planned = job->cipher_size;
	const int ret = info->planner(info->planner_arg, job.release());
	if (ret)
		return ret < 0 ? ret : -EIO;
	*cipher = nullptr;
	*cipher_size = planned;
	return 0;
}

const char *job_name(const image_cipher_job *job)
{
	return job->image.empty() ? "(unnamed)" : job->image.c_str();
}

} // namespace

extern "C" {

int image_aes_encrypt(cipher_context *info, const void *data, uint64_t size, void **cipher,
		      uint64_t *cipher_size)
{
	if (!request_usable(info))
		return -EINVAL;
	if (info->planner)
		return plan_encrypt(info, size, cipher, cipher_size);
	// PKCS#7 padding: the same ciphertext as `openssl enc`, and at most one
	// block more than the plain data.
	const uint64_t room = size + aes_block;
	heap_bytes out(static_cast<uint8_t *>(std::malloc(room)));
	aes_stream aes;
	const int keyed = key_stream(info, out ? &aes : nullptr, aes_stream::encipher);
	if (keyed == -FIT_ERR_NO_MEMORY)
		return keyed;
	uint64_t done = 0, last = 0;
	if (keyed || !aes.update(static_cast<const uint8_t *>(data), size, out.get(), &done) ||
	    !aes.final(out.get() + done, &last)) {
		complain(info->messages, "AES: enciphering failed\n");
		return -FIT_ERR_IO;
	}
	*cipher_size = done + last;
	*cipher = out.release();
	return 0;
}

int image_aes_add_cipher_data(cipher_context *info, void *keydest, void *fit, int node_noffset,
			      const void *cipher, uint64_t cipher_size)
{
	if (!request_usable(info))
		return -EINVAL;
	if (cipher_size > uint64_t(INT_MAX) || info->size_unciphered > UINT32_MAX) {
		complain(info->messages, "AES: image too large for a tree\n");
		return -EINVAL;
	}
	// The control tree first: the request's names may point into the FIT,
	// and rewriting "data" moves them.
	if (keydest) {
		int parent = fdt_subnode_offset(keydest, 0, "cipher");
		if (parent == -FDT_ERR_NOTFOUND)
			parent = fdt_add_subnode(keydest, 0, "cipher");
		if (parent < 0)
			return tree_failed(info->messages, parent, "/cipher");
		const std::string name = key_node_name(info);
		int key_node = fdt_subnode_offset(keydest, parent, name.c_str());
		if (key_node == -FDT_ERR_NOTFOUND)
			key_node = fdt_add_subnode(keydest, parent, name.c_str());
		if (key_node < 0)
			return tree_failed(info->messages, key_node, name.c_str());
		int ret = fdt_setprop(keydest, key_node, "key", info->key, info->cipher->key_len);
		// An IV from the cipher node travels with the FIT; one from a file
		// must be kept with the key.
		if (!ret && info->iv_file)
			ret = fdt_setprop(keydest, key_node, "iv", info->iv, info->cipher->iv_len);
		if (ret)
			return tree_failed(info->messages, ret, name.c_str());
	}
	const uint32_t plain_size = uint32_t(info->size_unciphered);
	// Data after the tree stays where it lies: its owner writes the
	// ciphertext there and sets "data-size".
	const bool external = !fdt_getprop(fit, node_noffset, "data", nullptr) &&
			      (fdt_getprop(fit, node_noffset, "data-offset", nullptr) ||
			       fdt_getprop(fit, node_noffset, "data-position", nullptr));
	int ret = 0;
	if (!external && cipher)
		ret = fdt_setprop(fit, node_noffset, "data", cipher, int(cipher_size));
	else if (!external)
		// Out of the way first: a property added goes in before those
		// the node has, and would move all of the data along with it.
		ret = fdt_delprop(fit, node_noffset, "data");
	if (!ret)
		ret = fdt_setprop_u32(fit, node_noffset, "data-size-unciphered", plain_size);
	if (!ret && !external && !cipher) {
		void *room = nullptr;
		ret = fdt_setprop_placeholder(fit, node_noffset, "data", int(cipher_size), &room);
	}
	return tree_failed(info->messages, ret, "the ciphered data");
}

int image_aes_decrypt(cipher_context *info, const void *cipher, uint64_t cipher_size, void **data,
		      uint64_t *size)
{
	if (!request_usable(info))
		return -EINVAL;
	const char *key_name = info->key_name ? info->key_name : "(unnamed)";
	if (cipher_size % aes_block) {
		complain(info->messages,
			 "AES: ciphered data of %llu bytes is not a whole number of "
			 "%d-byte blocks\n",
			 (unsigned long long)cipher_size, aes_block);
		return -EINVAL;
	}
	const uint64_t plain_size = info->size_unciphered;
	if (!fits_padding(plain_size, cipher_size)) {
		complain(info->messages,
			 "AES: %llu ciphered bytes do not hold %llu plain bytes and their "
			 "padding\n",
			 (unsigned long long)cipher_size, (unsigned long long)plain_size);
		return -EINVAL;
	}
	if (info->plain_sink)
		return decrypt_to_sink(info, static_cast<const uint8_t *>(cipher), cipher_size,
				       data, size);
	heap_bytes out(static_cast<uint8_t *>(std::malloc(plain_size ? plain_size : 1)));
	aes_stream aes;
	const int keyed = key_stream(info, out ? &aes : nullptr, aes_stream::decipher);
	if (keyed == -FIT_ERR_NO_MEMORY)
		return keyed;
	// Whole blocks of plain data go straight into the result; the last
	// block, which holds the padding, through a block on the stack.
	const uint64_t whole = plain_size - plain_size % aes_block;
	const auto *in = static_cast<const uint8_t *>(cipher);
	uint64_t done = 0;
	uint8_t last[aes_block];
	bool ok = !keyed && aes.update(in, whole, out.get(), &done) && done == whole &&
		  aes.update(in + whole, aes_block, last, &done) && done == aes_block;
	const uint8_t bad =
		ok ? padding_mismatch(last, whole, aes_block, plain_size, cipher_size) : 0;
	if (ok && !bad)
		std::memcpy(out.get() + whole, last, plain_size - whole);
	OPENSSL_cleanse(last, sizeof(last));
	if (!ok) {
		OPENSSL_cleanse(out.get(), plain_size);
		complain(info->messages, "AES: deciphering with key '%s' failed\n", key_name);
		return -EIO;
	}
	if (bad) {
		OPENSSL_cleanse(out.get(), plain_size);
		return refuse_padding(info->messages, plain_size);
	}
	*data = out.release();
	*size = plain_size;
	return 0;
}

const char *image_cipher_job_image(const image_cipher_job *job)
{
	return job->image.c_str();
}

uint64_t image_cipher_job_plain_size(const image_cipher_job *job)
{
	return job->plain_size;
}

uint64_t image_cipher_job_cipher_size(const image_cipher_job *job)
{
	return job->cipher_size;
}

int image_cipher_job_update(image_cipher_job *job, const void *plain, uint64_t size, void *out,
			    uint64_t *out_size)
{
	*out_size = 0;
	if (job->finished || size > job->plain_size - job->taken) {
		complain(job->msgs, "AES: image '%s': more data than the %llu bytes planned\n",
			 job_name(job), (unsigned long long)job->plain_size);
		return -EINVAL;
	}
	uint64_t done = 0;
	if (!job->aes.update(static_cast<const uint8_t *>(plain), size, static_cast<uint8_t *>(out),
			     &done)) {
		complain(job->msgs, "AES: enciphering failed\n");
		return -EIO;
	}
	job->taken += size;
	job->made += done;
	*out_size = done;
	return 0;
}

int image_cipher_job_final(image_cipher_job *job, void *out, uint64_t *out_size)
{
	*out_size = 0;
	if (job->finished || job->taken != job->plain_size) {
		complain(job->msgs, "AES: image '%s': %llu bytes enciphered of the %llu planned\n",
			 job_name(job), (unsigned long long)job->taken,
			 (unsigned long long)job->plain_size);
		return -EINVAL;
	}
	job->finished = true;
	uint64_t last = 0;
	if (!job->aes.final(static_cast<uint8_t *>(out), &last) ||
	    job->made + last != job->cipher_size) {
		complain(job->msgs, "AES: enciphering failed\n");
		return -FIT_ERR_IO;
	}
	job->made += last;
	*out_size = last;
	return 0;
}

void image_cipher_job_free(image_cipher_job *job)
{
	delete job;
}

int fit_payloadcrypt_get_algo(const void *fit, int noffset, const char **algo)
{
	const char *name = bw::fdt_string_prop(fit, noffset, "algo");
	if (!name)
		return -FIT_ERR_NOT_FOUND;
	*algo = name;
	return 0;
}

int fit_image_get_data_size_unciphered(const void *fit, int noffset, uint64_t *size)
{
	int len = 0;
	const void *prop = fdt_getprop(fit, noffset, "data-size-unciphered", &len);
	if (!prop || len != int(sizeof(fdt32_t)))
		return prop ? -FIT_ERR_INVALID : -FIT_ERR_NOT_FOUND;
	*size = fdt32_ld(static_cast<const fdt32_t *>(prop));
	return 0;
}

} // extern "C"

int bw::cipher_images(const fit_messages *msgs, const char *keydir, void *keydest, void *fit,
		      const void *data_file, uint64_t data_file_size, image_cipher_plan_fn planner,
		      void *planner_arg, fit_ciphered_fn placed, void *arg, int *count)
{
	const cipher_request req = {keydir, keydest, fit,     data_file,   data_file_size,
				    placed, arg,     planner, planner_arg, msgs};
	*count = 0;
	const int images = fdt_path_offset(fit, "/images");
	if (images < 0) {
		complain(msgs, "Cannot find /images: %s\n", fdt_strerror(images));
		return -FIT_ERR_NOT_A_FIT;
	}
	int image;
	fdt_for_each_subnode (image, fit, images) {
		const int cipher_node = fdt_subnode_offset(fit, image, "cipher");
		if (cipher_node == -FDT_ERR_NOTFOUND)
			continue;
		if (cipher_node < 0) {
			complain(msgs, "Cannot read the tree: %s\n", fdt_strerror(cipher_node));
			return bw::from_fdt(cipher_node);
		}
		const int ret = cipher_image(req, image, cipher_node);
		if (ret)
			return ret;
		++*count;
	}
	if (image < 0 && image != -FDT_ERR_NOTFOUND) {
		complain(msgs, "Cannot read the tree: %s\n", fdt_strerror(image));
		return bw::from_fdt(image);
	}
	return 0;
}
