// SPDX-License-Identifier: BSD-2-Clause
// bootwright key new, add, list and export: making private keys, publishing
// public keys into a control tree, and reading them back out of it.
#include "args.h"
#include "commands.h"
#include "file_io.h"
#include "hex_text.h"
#include "json_text.h"
#include "key_session.h"
#include "staged_file.h"

#include "imagelib.h"
#include "crypto/crypto.h"

#include <libfdt.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

// Parses each command's arguments into a struct through an option table, then checks names and
// paths before any key or tree is handled. A new key is encoded in memory and handed to
// create_new_file, while adding a key runs as a callback inside edit_control_tree, which owns the
// buffer and the writing back. Listing and exporting map the tree and rebuild a key from its node
// with image_key_node_public_key; a node that yields no key ends in exit_failed. Where a
// passphrase may be needed, the key_session has to start before the key is read or written.
struct new_args {
	std::optional<std::string> algo, output, pass;
};

constexpr option new_options[] = {
	opt<&new_args::algo>("algo", "ALGO")
		.one_of("rsa2048|rsa3072|rsa4096|ecdsa256|ecdsa384")
		.required()
		.help("the key: rsa2048, rsa3072, rsa4096, ecdsa256 or ecdsa384"),
	opt<&new_args::output>("output", "KEY.pem")
		.file()
		.required()
		.help("the new file to write the key to"),
	opt<&new_args::pass>("pass", "SRC")
		.choices("pass:|env:|file:|fd:|stdin")
		.help("encipher the key under the passphrase that SRC gives"),
};

// An option that was not given stays an empty optional, which key_add_command turns into a null
// pointer for require and into an untouched tree property for required_mode.
struct add_args {
	std::optional<std::string> keys, name, algo, require, required_mode, pass;
	bool replace = false;
	std::string key;
};

constexpr option add_options[] = {
	opt<&add_args::keys>("keys", "CONTROL.dtb")
		.file()
		.required()
		.help("the control tree to publish the key into"),
	opt<&add_args::name>("name", "NAME")
		.required()
		.help("the name of the key node, its key-name-hint"),
	opt<&add_args::algo>("algo", "HASH,CRYPTO")
		.choices("sha1,rsa2048|sha256,rsa2048|sha256,rsa3072|sha256,rsa4096|"
			 "sha384,rsa3072|sha384,rsa4096|sha512,rsa4096|sha256,ecdsa256|"
			 "sha384,ecdsa384")
		.required()
		.help("the algorithm the node names, e.g. sha256,rsa2048"),
	opt<&add_args::require>("require")
		.one_of("conf|image")
		.help("what the key is required for"),
	opt<&add_args::required_mode>("required-mode")
		.one_of("any|all")
		.help("whether any one or all required keys must verify"),
	opt<&add_args::replace>("replace").help("replace a different key already under that name"),
	opt<&add_args::pass>("pass", "SRC")
		.choices("pass:|env:|file:|fd:|stdin")
		.help("where the passphrase or PIN comes from"),
};
constexpr option add_operands[] = {
	operand<&add_args::key>("KEY").help("a public or private PEM file, or a pkcs11: URI"),
};

struct list_args {
	bool json = false;
	std::string keys;
};

constexpr option list_options[] = {
	opt<&list_args::json>("json").help("print one JSON document instead of text"),
};
constexpr option list_operands[] = {
	operand<&list_args::keys>("CONTROL.dtb").help("the control tree to list"),
};

struct export_args {
	std::optional<std::string> name, output;
	std::string keys;
};

constexpr option export_options[] = {
	opt<&export_args::name>("name", "NAME").required().help("the key node, NAME or key-NAME"),
	opt<&export_args::output>("output", "PUB.pem")
		.file()
		.required()
		.help("the file to write the public key to"),
};
constexpr option export_operands[] = {
	operand<&export_args::keys>("CONTROL.dtb").help("the control tree that holds the key"),
};

// Spare bytes that edit_control_tree adds to the size of the tree, growing fourfold per try: 64
// KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB. That makes at most five tries before it gives up.
constexpr uint64_t first_room = 64 * 1024;
constexpr uint64_t most_room = 16 * 1024 * 1024;

using pkey_ptr = bw::evp_pkey_ptr;
using bio_ptr = std::unique_ptr<BIO, bw::deleter<BIO_free>>;

// The curve decides how the key is made: null means an RSA key of `bits` bits, otherwise an EC key
// on that curve, for which bits stays 0. The names must match the --algo choices in new_options.
struct new_algo {
	const char *name;
	const char *type;
	unsigned bits;     // RSA
	const char *curve; // ECDSA
};

constexpr new_algo new_algos[] = {
	{"rsa2048", "RSA", 2048, nullptr}, {"rsa3072", "RSA", 3072, nullptr},
	{"rsa4096", "RSA", 4096, nullptr}, {"ecdsa256", "EC", 0, "P-256"},
	{"ecdsa384", "EC", 0, "P-384"},
};

// Writes `size` bytes into a new file `path` of mode 0600 that appears only
// complete, and never in place of an existing one: the bytes go into a
// scratch file beside it, which is then hard-linked to the name.
bool create_new_file(const std::string &path, const char *data, size_t size)
{
	// The scratch file shares the target's directory because a hard link cannot cross file
	// systems. mkstemp replaces the XXXXXX in place, so tmpl holds the real name from here on.
	std::string tmpl = path + ".tmp-XXXXXX";
	const int fd = mkstemp(tmpl.data()); // mode 0600
	if (fd < 0) {
		complain("%s: cannot create a file beside it: %s\n", path.c_str(),
			 std::strerror(errno));
		return false;
	}
	// The data is flushed to disk before the name is linked, so that a crash does not leave the
	// final name on a half-written key.
	bool ok = write_all(fd, data, size) && fsync(fd) == 0;
	// close comes first in the expression so that the descriptor is released even after a failed
	// write; its own error counts as a failure too.
	ok = close(fd) == 0 && ok;
	if (!ok) {
		// link, unlike rename, fails with EEXIST when the name is taken. The test and the creation
		// are therefore one step, and a file that turns up at the last moment is kept.
		complain("%s: cannot write: %s\n", tmpl.c_str(), std::strerror(errno));
	} else if (link(tmpl.c_str(), path.c_str()) != 0) {
		complain("%s: %s\n", path.c_str(),
			 errno == EEXIST ? "exists already; a key is never written over a file"
					 : std::strerror(errno));
		ok = false;
	}
	// Runs on success and on failure alike. After a successful link this drops just the second
	// name, and the key lives on under `path`.
	unlink(tmpl.c_str());
	return ok;
}

// SHA-256 of the DER SubjectPublicKeyInfo, in the hex of sha256sum.
std::string fingerprint(EVP_PKEY *key)
{
	// With a null pointer i2d_PUBKEY allocates the buffer itself, which is why it is released with
	// OPENSSL_free below. A key that cannot be encoded gives an empty fingerprint.
	unsigned char *der = nullptr;
	const int len = i2d_PUBKEY(key, &der);
	if (len <= 0)
		return {};
	unsigned char digest[SHA256_DIGEST_LENGTH];
	SHA256(der, size_t(len), digest);
	OPENSSL_free(der);
	return hex_text(digest, sizeof(digest));
}

using bw::fdt_string_prop;

// A loader requires a key only for "required" exactly "conf" or "image";
// any other value (a typo such as "config" or "conf ") leaves the key that
// was meant to be required not required at all. Why, or empty.
std::string required_problem(const void *blob, int node)
{
	int len = 0;
	const auto *value = static_cast<const char *>(fdt_getprop(blob, node, "required", &len));
	// The lengths count the terminating NUL, 4 + 1 for conf and 5 + 1 for image, and are tested
	// before memcmp so that it does not read past the property. A node without the property is no
	// problem: its key is simply not required.
	if (!value || (len == 5 && std::memcmp(value, "conf", 5) == 0) ||
	    (len == 6 && std::memcmp(value, "image", 6) == 0))
		return {};
	// The value as it stands, a final NUL aside, with what is not plain
	// text (a space at its end, too) shown as \xNN.
	std::string shown;
	const int end = len > 0 && value[len - 1] == '\0' ? len - 1 : len;
	// The value \"conf \" with its NUL is 6 bytes long, so end is 5 and the text becomes conf\x20.
	// Quotes and backslashes are escaped as well, so the value cannot close the quotes around it
	// or imitate an escape. The unsigned cast keeps bytes from 0x80 up at two hex digits.
	for (int i = 0; i < end; i++) {
		const auto c = static_cast<unsigned char>(value[i]);
		char hex[8];
		std::snprintf(hex, sizeof(hex), "\\x%02x", c);
		const bool plain = c > ' ' && c < 0x7f && c != '\'' && c != '\\';
		shown += plain ? std::string(1, char(c)) : hex;
	}
	return "required is '" + shown +
	       "', which a loader does not take: it requires a key "
	       "only for conf or image";
}

// Edits a copy of the control tree (an empty one when the file is missing),
// with more room until `edit` fits, and puts it in place. `edit` returns 0,
// -FIT_ERR_NO_ROOM or another negative fit_error.
template <typename Edit>
int edit_control_tree(const std::string &keys_path, Edit edit)
{
	// "-": the tree comes on standard input and goes out on standard output.
	const bool exists = keys_path == "-" || access(keys_path.c_str(), F_OK) == 0;
	// The mapping must outlive the loop, since each try copies the tree from it afresh.
	mapped_file file;
	if (exists && !open_tree_file(keys_path, file))
		return -EINVAL;
	std::vector<uint8_t> tree;
	int ret = -FIT_ERR_NO_ROOM;
	// ret starts as -FIT_ERR_NO_ROOM just to enter the loop. Every try begins again from the
	// original tree, so what a failed edit left half done is thrown away. In return `edit` may run
	// several times and must give the same result each time, without relying on offsets from an
	// earlier run.
	for (uint64_t room = first_room; ret == -FIT_ERR_NO_ROOM && room <= most_room; room *= 4) {
		tree.assign(size_t(room) + (exists ? file.size() : 0), 0);
		ret = exists ? fdt_open_into(file.data(), tree.data(), int(tree.size()))
			     : fdt_create_empty_tree(tree.data(), int(tree.size()));
		if (ret) {
			complain("%s: cannot open the tree: %s\n", keys_path.c_str(),
				 fdt_strerror(ret));
			return -EINVAL;
		}
		ret = edit(tree.data());
	}
	// Any failed edit leaves before the staged file exists, so the control tree on disk stays as
	// it was. Running out of tries returns -FIT_ERR_NO_ROOM.
	if (ret)
		return ret;
	staged_file stage(keys_path);
	// Packing drops the spare room and lowers the total size in the header, so fdt_totalsize has
	// to be read after it. For a small tree that means a few KiB are written, not the 64 KiB or
	// more of the buffer.
	if (fdt_pack(tree.data()) != 0 ||
	    !stage.stage_bytes(tree.data(), fdt_totalsize(tree.data())) || !stage.commit())
		return -EIO;
	return 0;
}

} // namespace

const command_info key_new_info = {
	"key",
	"new",
	"make a private key",
	new_options,
	{},
	"  Makes a private key, ALGO one of rsa2048, rsa3072, rsa4096 (e = 65537),\n"
	"  ecdsa256 (P-256) or ecdsa384 (P-384), and writes it as PEM (PKCS#8) to a\n"
	"  new file of mode 0600; an existing file is never replaced. With --pass the\n"
	"  key is encrypted (AES-256) under the passphrase that SRC gives: pass:TEXT,\n"
	"  env:VAR, file:PATH, fd:N or stdin.\n",
	"bootwright key new --algo rsa2048 -o keys/dev.pem\n"
	"bootwright key new --algo ecdsa256 --pass env:KEY_PASS -o dev.pem\n",
};

// Refuses bad arguments and an existing output before spending time on key generation, then builds
// the whole PEM text in memory, so that an encoding failure creates no file.
int key_new_command(const std::vector<std::string> &args)
{
	new_args a;
	if (const auto done = parse_command(key_new_info, args, a))
		return *done;
	const auto &output = a.output;
	const new_algo *row = nullptr;
	for (const new_algo &algo : new_algos)
		if (*a.algo == algo.name)
			row = &algo;
	if (!row)
		return usage_error(key_new_info, "--algo '%s' is not made here", a.algo->c_str());
	// A private key goes only into a file of its own that nobody else can
	// read, not into a pipe or a terminal's scrollback.
	if (*output == "-")
		return usage_error(key_new_info,
				   "a private key is written only to a new file of mode 0600, "
				   "not to standard output");
	key_session key_use;
	if (!key_use.start(a.pass))
		return exit_usage;
	// An early test that spares the passphrase holder a useless key generation. It does not settle
	// the matter, as the file may appear afterwards; the link in create_new_file does.
	if (access(output->c_str(), F_OK) == 0 || errno != ENOENT) {
		complain("%s: exists already; a key is never written over a file\n",
			 output->c_str());
		return exit_usage;
	}

	// EVP_PKEY_Q_keygen takes its last argument as a variadic one: a size_t for RSA, a curve name
	// for EC. No conversion happens there, so the cast to size_t is needed; a plain unsigned would
	// have the wrong width on 64-bit platforms.
	pkey_ptr key(row->curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", row->curve)
				: EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(row->bits)));
	// Secure memory: the PEM text is wiped when the BIO is freed.
	bio_ptr pem(BIO_new(BIO_s_secmem()));
	if (!key || !pem) {
		complain("cannot make a %s key\n", row->name);
		return exit_failed;
	}
	// Both calls produce PKCS#8. Without a passphrase no cipher is passed, and the file mode is
	// then the key's only protection.
	const bool written = image_key_pass_given()
				     ? PEM_write_bio_PKCS8PrivateKey(
					       pem.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
					       image_key_pass_callback, nullptr)
				     : PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr,
								nullptr, 0, nullptr, nullptr);
	// The pointer leads into the BIO's own buffer, so pem has to stay alive until create_new_file
	// has returned.
	char *text = nullptr;
	const long len = BIO_get_mem_data(pem.get(), &text);
	if (!written || len <= 0) {
		complain("cannot encode the %s key\n", row->name);
		return exit_failed;
	}
	if (!create_new_file(*output, text, size_t(len)))
		return exit_usage;
	status("%s key written to '%s'%s\n", row->name, output->c_str(),
	       image_key_pass_given() ? " (encrypted)" : "");
	return exit_ok;
}

const command_info key_add_info = {
	"key",
	"add",
	"publish a public key into a control tree",
	add_options,
	add_operands,
	"  Writes the public key of KEY (a public or private PEM file, or a pkcs11:\n"
	"  URI) into CONTROL.dtb (created when missing) as fit sign does:\n"
	"  /signature/key-NAME for RSA, /signature/NAME for ECDSA, with algo\n"
	"  HASH,CRYPTO (e.g. sha256,rsa2048) and marked as required with --require.\n"
	"  A different key already under that name is refused unless --replace.\n"
	"  SRC gives a passphrase or PIN: pass:TEXT, env:VAR, file:PATH, fd:N or\n"
	"  stdin.\n",
	"bootwright key add --keys control.dtb --name dev --algo sha256,rsa2048 "
	"--require conf keys/dev.pem\n",
};

// Publishes the key and, if asked, sets the required-mode in one edit, so that either both reach
// the file or neither does.
int key_add_command(const std::vector<std::string> &args)
{
	add_args a;
	if (const auto done = parse_command(key_add_info, args, a))
		return *done;
	const auto &keys = a.keys, &name = a.name, &algo = a.algo, &require = a.require,
		   &mode = a.required_mode;
	// The name becomes a node name under /signature, where '/' separates path components and '@'
	// starts a unit address.
	if (name->empty() || name->find_first_of("/@") != std::string::npos)
		return usage_error(key_add_info,
				   "--name must be a node name without '/' or '@', not '%s'",
				   name->c_str());
	if (!image_get_checksum_algo(algo->c_str()) || !image_get_crypto_algo(algo->c_str()))
		return usage_error(key_add_info, "--algo '%s' is not a known HASH,CRYPTO pair",
				   algo->c_str());
	key_session key_use;
	if (!key_use.start(a.pass))
		return exit_usage;
	const std::string &key_spec = a.key;
	std::string node_path;
	// May be called again with a larger buffer, so it changes nothing outside the blob but
	// node_path, which is just for the final message. A negative result goes back unchanged, since
	// edit_control_tree retries on -FIT_ERR_NO_ROOM.
	const int ret = edit_control_tree(*keys, [&](void *blob) {
		const int node =
			image_add_public_key(blob, key_spec.c_str(), name->c_str(), algo->c_str(),
					     require ? require->c_str() : nullptr, a.replace);
		if (node < 0)
			return node;
		// The path is read before required-mode is set: a property added to /signature moves the
		// nodes behind it, and `node` would no longer be the right offset.
		char path[256];
		if (fdt_get_path(blob, node, path, sizeof(path)) == 0)
			node_path = path;
		// The mode is a property of /signature itself, so it governs all required keys of the tree
		// and not just the one added here.
		if (mode) {
			const int sig = fdt_path_offset(blob, "/signature");
			return bw::from_fdt(sig < 0 ? sig
						    : fdt_setprop_string(blob, sig, "required-mode",
									 mode->c_str()));
		}
		return 0;
	});
	if (ret == -ENOKEY || ret == -EINVAL)
		return exit_usage;
	if (ret) {
		// -EEXIST and -EIO set the exit code without a further message here. -FIT_ERR_NO_ROOM
		// arrives only after the largest buffer was too small as well.
		if (ret != -EEXIST && ret != -EIO)
			complain("%s: cannot add the key: %s\n", keys->c_str(),
				 ret == -FIT_ERR_NO_ROOM ? "the tree grew too large"
							 : fit_strerror(ret));
		return exit_failed;
	}
	status("Public key written to '%s', node '%s'\n", keys->c_str(), node_path.c_str());
	return exit_ok;
}

const command_info key_list_info = {
	"key",
	"list",
	"list the keys of a control tree",
	list_options,
	list_operands,
	"  Lists the key nodes of CONTROL.dtb: name, algorithm, size or curve, what\n"
	"  they are required for and the SHA-256 fingerprint of the public key's DER\n"
	"  SubjectPublicKeyInfo. A node whose numbers disagree is reported (exit 1).\n",
	"bootwright key list control.dtb\n",
};

// Goes on past a bad node, so that one listing shows them all, and remembers it in all_sound for
// the exit code. Text is printed node by node, JSON as one document at the end.
int key_list_command(const std::vector<std::string> &args)
{
	list_args a;
	if (const auto done = parse_command(key_list_info, args, a))
		return *done;
	const std::string &keys_path = a.keys;
	mapped_file file;
	if (!open_tree_file(keys_path, file))
		return exit_usage;
	const void *blob = file.data();
	const bool json = a.json;
	nlohmann::json doc = {{"file", keys_path}, {"keys", nlohmann::json::array()}};
	const int sig = fdt_subnode_offset(blob, 0, "signature");
	if (const char *mode = sig >= 0 ? fdt_string_prop(blob, sig, "required-mode") : nullptr)
		doc["required_mode"] = mode;
	bool all_sound = true;
	// Starting from sig carries a failed lookup of /signature to the check after the loop, where
	// it is judged like an error of the walk itself.
	int node = sig;
	if (sig >= 0)
		fdt_for_each_subnode (node, blob, sig) {
			const char *name = fdt_get_name(blob, node, nullptr);
			const char *required = fdt_string_prop(blob, node, "required");
			char refusal[4096];
			pkey_ptr key(
				image_key_node_public_key(blob, node, refusal, sizeof refusal));
			const char *why = refusal[0] ? refusal : nullptr;
			nlohmann::json entry = {
				{"name", name ? name : ""},
				{"required", required ? nlohmann::json(required) : nullptr}};
			if (const char *hint = fdt_string_prop(blob, node, "key-name-hint"))
				entry["key_name_hint"] = hint;
			const std::string required_why = required_problem(blob, node);
			// A good key with an unusable \"required\" is dropped here so that the branch below
			// reports it like an unreadable one. With required = \"config\" the node is listed
			// with an error and the command exits with exit_failed. `why` points into
			// required_why, which lives until the end of this pass.
			if (key && !required_why.empty()) {
				key.reset();
				why = required_why.c_str();
			}
			if (!key) {
				all_sound = false;
				entry["error"] = why ? why : "unreadable";
				if (json)
					doc["keys"].push_back(entry);
				else
					say("%s: not a sound key node: %s\n", name ? name : "?",
					    why ? why : "");
				continue;
			}
			const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
			const int bits = EVP_PKEY_get_bits(key.get());
			const char *algo = fdt_string_prop(blob, node, "algo");
			// Stands in when the node has no algo property: a 2048-bit RSA key gives rsa2048, a
			// P-256 key ecdsa256. It names no hash, unlike a real algo value such as
			// sha256,rsa2048.
			const std::string crypto = (rsa ? "rsa" : "ecdsa") + std::to_string(bits);
			entry["algo"] = algo ? algo : crypto;
			entry["bits"] = bits;
			if (!rsa)
				entry["curve"] = fdt_string_prop(blob, node, "ecdsa,curve");
			entry["fingerprint"] = fingerprint(key.get());
			if (json) {
				doc["keys"].push_back(entry);
				continue;
			}
			const std::string size =
				rsa ? std::to_string(bits) + " bits"
				    : std::string(fdt_string_prop(blob, node, "ecdsa,curve"));
			say("%s: %s, %s, required %s, sha256 %s\n", name ? name : "?",
			    entry["algo"].get<std::string>().c_str(), size.c_str(),
			    required ? required : "-",
			    entry["fingerprint"].get<std::string>().c_str());
		}
	// A completed walk leaves -FDT_ERR_NOTFOUND in node, and so does a tree without /signature,
	// which therefore lists no keys and succeeds. Any other negative value means the walk broke
	// off, and then no JSON document is printed.
	if (node < 0 && node != -FDT_ERR_NOTFOUND) {
		complain("%s: damaged tree: %s\n", keys_path.c_str(), fdt_strerror(node));
		return exit_usage;
	}
	if (json)
		say("%s\n", json_text(doc, 2).c_str());
	return all_sound ? exit_ok : exit_failed;
}

const command_info key_export_info = {
	"key",
	"export",
	"write the public key of a control-tree node as PEM",
	export_options,
	export_operands,
	"  Writes the public key of node NAME (key-NAME also found by NAME) as PEM.\n"
	"  A node whose numbers disagree is reported and not exported (exit 1).\n",
	"bootwright key export --name dev -o dev.pub.pem control.dtb\n",
};

// Finds the node, rebuilds its key and encodes it before the output is staged, so a refused node
// leaves an existing output file alone.
int key_export_command(const std::vector<std::string> &args)
{
	export_args a;
	if (const auto done = parse_command(key_export_info, args, a))
		return *done;
	const auto &name = a.name, &output = a.output;
	if (name->empty())
		return usage_error(key_export_info, "--name must not be empty");
	const std::string &keys_path = a.keys;
	struct stat in_st, out_st;
	// Comparing device and inode recognises the same file through another spelling, a symbolic
	// link or a hard link, where comparing the paths would not. An output that does not exist yet
	// fails stat and passes.
	if (stat(keys_path.c_str(), &in_st) == 0 && stat(output->c_str(), &out_st) == 0 &&
	    in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
		complain("%s: the output is the control tree itself\n", output->c_str());
		return exit_usage;
	}
	mapped_file file;
	if (!open_tree_file(keys_path, file))
		return exit_usage;
	const void *blob = file.data();
	const int sig = fdt_subnode_offset(blob, 0, "signature");
	int node = sig >= 0 ? fdt_subnode_offset(blob, sig, name->c_str()) : sig;
	// For the name dev this looks for key-dev beside dev; for key-dev it looks for key-key-dev,
	// which normally finds nothing and leaves the direct match. If both exist the command refuses
	// to choose. Without /signature both offsets carry its error and end in the message below.
	const int rsa_node =
		sig >= 0 ? fdt_subnode_offset(blob, sig, ("key-" + *name).c_str()) : sig;
	if (node >= 0 && rsa_node >= 0) {
		complain("%s: both '%s' and 'key-%s' are key nodes: name the one to export\n",
			 keys_path.c_str(), name->c_str(), name->c_str());
		return exit_usage;
	}
	if (node < 0)
		node = rsa_node;
	if (node < 0) {
		complain("%s: no key node '%s' under /signature\n", keys_path.c_str(),
			 name->c_str());
		return exit_usage;
	}
	char refusal[4096];
	pkey_ptr key(image_key_node_public_key(blob, node, refusal, sizeof refusal));
	const char *why = refusal[0] ? refusal : nullptr;
	if (!key) {
		complain("%s: key node '%s' not exported: %s\n", keys_path.c_str(),
			 fdt_get_name(blob, node, nullptr), why ? why : "unreadable");
		return exit_failed;
	}
	// An ordinary memory BIO is enough because the text is public. It owns the bytes that `text`
	// points to and must outlive stage_bytes.
	bio_ptr pem(BIO_new(BIO_s_mem()));
	char *text = nullptr;
	if (!pem || PEM_write_bio_PUBKEY(pem.get(), key.get()) != 1 ||
	    BIO_get_mem_data(pem.get(), &text) <= 0) {
		complain("cannot encode the public key\n");
		return exit_failed;
	}
	const long len = BIO_get_mem_data(pem.get(), &text);
	staged_file out(*output);
	// umask can be read only by setting it, so it is put back at once. The chmod gives the file
	// the mode of a normally created one, 0644 under a mask of 022 and 0600 under 077, and comes
	// before commit so that the final name appears with that mode. Streamed output has no file to
	// change.
	const mode_t mask = umask(0);
	umask(mask);
	if (!out.stage_bytes(text, size_t(len)) ||
	    (!out.streamed() && chmod(out.path().c_str(), 0644 & ~mask) != 0) || !out.commit())
		return exit_failed;
	status("Public key of '%s' written to '%s'\n", fdt_get_name(blob, node, nullptr),
	       output->c_str());
	return exit_ok;
}

} // namespace bw::tool
