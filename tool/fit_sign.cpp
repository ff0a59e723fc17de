// SPDX-License-Identifier: BSD-2-Clause
// bootwright fit sign: signs a FIT and publishes the public keys into a
// control tree.
//
// Both trees are signed in memory and written beside their targets, which
// they replace only when everything succeeded, so a failure leaves neither a
// half-signed FIT nor a damaged control tree. Image data after the tree is
// read where it lies and written once, after the signed tree.
#include "args.h"
#include "commands.h"
#include "fast_io.h"
#include "file_io.h"
#include "fit_layout.h"
#include "key_session.h"
#include "outside_sign.h"
#include "staged_file.h"

#include "blobtools.h"
#include "hex_text.h"
#include "imagelib.h"

#include <libfdt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bw::tool {
namespace {

struct sign_args {
	std::optional<std::string> key_dir, key_file, signer, export_tbs, import_signatures, pubkey,
		pass, keys, require, required_mode, output;
	std::string fit;
};

// The synopsis lines: private keys at hand, a signing command, and the two
// steps of signing offline.
constexpr unsigned by_key = 1, by_signer = 2, exporting = 4, importing = 8;
constexpr unsigned publishing = by_key | by_signer | importing;

constexpr option sign_options[] = {
	opt<&sign_args::key_dir>("key-dir", "DIR")
		.dir()
		.alt("key")
		.required()
		.form(by_key)
		.help("the keys: <key-name-hint>.pem or .uri"),
	opt<&sign_args::key_file>("key-file", "KEY")
		.file()
		.alt("key")
		.required()
		.form(by_key)
		.help("one private key for every node: a file or a URI"),
	opt<&sign_args::signer>("signer", "COMMAND")
		.required()
		.form(by_signer)
		.help("make each signature with this command"),
	opt<&sign_args::export_tbs>("export-tbs", "DIR")
		.dir()
		.required()
		.form(exporting)
		.help("write what each node must sign into DIR"),
	opt<&sign_args::import_signatures>("import-signatures", "DIR")
		.dir()
		.required()
		.form(importing)
		.help("put the .sig files of DIR into the FIT"),
	opt<&sign_args::pubkey>("pubkey", "PUB.pem")
		.file()
		.form(by_signer | importing)
		.help("the public key each signature must verify with"),
	opt<&sign_args::pass>("pass", "SRC")
		.choices("pass:|env:|file:|fd:|stdin")
		.form(by_key)
		.help("where the passphrase or PIN comes from"),
	opt<&sign_args::keys>("keys", "CONTROL.dtb")
		.file()
		.form(publishing)
		.help("the control tree to publish the keys into"),
	opt<&sign_args::require>("require")
		.one_of("conf|image")
		.needs("keys")
		.form(publishing)
		.help("what the keys published are required for"),
	opt<&sign_args::required_mode>("required-mode")
		.one_of("any|all")
		.needs("keys")
		.form(publishing)
		.help("whether any one or all required keys must verify"),
	opt<&sign_args::output>("output", "OUT")
		.file()
		.help("write the signed FIT to OUT, not over FIT"),
};
constexpr option sign_operands[] = {operand<&sign_args::fit>("FIT").help("the FIT to sign")};

constexpr uint64_t first_room = 64 * 1024;
// Growing four times over from what was counted reaches 256 times that.
constexpr int max_tries = 5;

struct made_signature {
	std::string path, algo, key_name, key_node;
};

void note_signature(void *arg, const char *path, const char *algo, const char *key_name,
		    const char *key_node)
{
	static_cast<std::vector<made_signature> *>(arg)->push_back(
		{path, algo, key_name ? key_name : "", key_node});
}

bool set_required_mode(std::vector<uint8_t> &keys, const std::string &mode)
{
	keys.resize(keys.size() + 256);
	if (fdt_open_into(keys.data(), keys.data(), int(keys.size())))
		return false;
	int sig = fdt_subnode_offset(keys.data(), 0, "signature");
	if (sig == -FDT_ERR_NOTFOUND)
		sig = fdt_add_subnode(keys.data(), 0, "signature");
	return sig >= 0 && fdt_setprop_string(keys.data(), sig, "required-mode", mode.c_str()) == 0;
}

// Warns of what verification will refuse: a configuration (or image) that a
// key the control tree requires for it has not signed.
void warn_unsigned(const void *fit, const void *keys, const std::vector<made_signature> &made)
{
	const int sig = fdt_subnode_offset(keys, 0, "signature");
	if (sig < 0)
		return;
	int mode_len = 0;
	const char *mode =
		static_cast<const char *>(fdt_getprop(keys, sig, "required-mode", &mode_len));
	const bool any_mode = mode && mode_len == 4 && std::memcmp(mode, "any", 4) == 0;
	std::map<std::string, std::set<std::string>> required; // "conf"/"image" -> key nodes
	int key;
	fdt_for_each_subnode (key, keys, sig) {
		int len = 0;
		const char *req =
			static_cast<const char *>(fdt_getprop(keys, key, "required", &len));
		if (req && len > 0 && req[len - 1] == '\0')
			required[req].insert(fdt_get_name(keys, key, nullptr));
	}
	struct kind {
		const char *parent, *what, *required;
	};
	for (const kind &k : {kind{"/configurations", "configuration", "conf"},
			      kind{"/images", "image", "image"}}) {
		const std::set<std::string> &want = required[k.required];
		const int parent = fdt_path_offset(fit, k.parent);
		if (want.empty() || parent < 0)
			continue;
		int node;
		fdt_for_each_subnode (node, fit, parent) {
			const std::string name = fdt_get_name(fit, node, nullptr);
			const std::string prefix = std::string(k.parent) + "/" + name + "/";
			std::set<std::string> by;
			for (const made_signature &m : made)
				if (m.path.compare(0, prefix.size(), prefix) == 0)
					by.insert(m.key_node);
			std::vector<std::string> missing;
			for (const std::string &w : want)
				if (!by.count(w))
					missing.push_back(w);
			const bool any_mode_conf = any_mode && std::strcmp(k.required, "conf") == 0;
			if (missing.empty() || (any_mode_conf && missing.size() < want.size()))
				continue;
			for (const std::string &w : missing)
				complain("warning: %s '%s' is not signed by required key '%s': "
					 "verification will refuse it%s\n",
					 k.what, name.c_str(), w.c_str(),
					 any_mode_conf || std::strcmp(k.required, "conf") != 0
						 ? ""
						 : " (unless --required-mode any)");
		}
	}
}

// What an export leaves beside the files to sign: the digest of the FIT it
// wrote, and per node the file, the digest of what it must sign and how.
constexpr const char manifest_name[] = "manifest";
constexpr const char manifest_magic[] = "bootwright-tbs 1";

std::string tbs_stem(const char *node_path)
{
	return escape_name(node_path[0] == '/' ? node_path + 1 : node_path);
}

// Refuses a file name that the directory cannot hold: escaping keeps every
// name one plain component, but not short enough for any node path.
bool stem_fits(const std::string &stem, const char *node_path)
{
	if (stem.size() + 4 <= NAME_MAX)
		return true;
	complain("'%s': the node path is too long for a file name\n", node_path);
	return false;
}

// A file of the export may not be a symbolic link: replacing it would
// write what is to be signed wherever the link points.
bool not_a_link(const std::string &path)
{
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
		return true;
	complain("%s: a symbolic link, which the export does not replace\n", path.c_str());
	return false;
}

uint8_t *malloc_copy(const std::vector<uint8_t> &bytes)
{
	auto *p = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
	if (p && !bytes.empty())
		std::memcpy(p, bytes.data(), bytes.size());
	return p;
}

// Hands the library the signature in the FIT's form, or says why not.
int hand_over(const char *path, const char *algo, const std::vector<uint8_t> &got, const char *from,
	      uint8_t **sig, uint32_t *sig_len)
{
	std::vector<uint8_t> value;
	std::string error;
	if (!fit_signature_form(algo, got, value, error)) {
		complain("The signature of '%s' from %s: %s: refused\n", path, from, error.c_str());
		return -FIT_ERR_INVALID;
	}
	*sig = malloc_copy(value);
	if (!*sig)
		return -FIT_ERR_NO_MEMORY;
	*sig_len = uint32_t(value.size());
	return 0;
}

int sign_with_command(void *arg, const char *path, const char *algo, const char *padding,
		      const char *key_name, const data_region *regions, int count, uint8_t **sig,
		      uint32_t *sig_len)
{
	const std::string &command = *static_cast<const std::string *>(arg);
	std::vector<uint8_t> got;
	std::string error;
	if (!run_signer(command, algo, key_name, padding, regions, count, got, error)) {
		complain("Cannot sign '%s': %s\n", path, error.c_str());
		return -FIT_ERR_IO;
	}
	return hand_over(path, algo, got, "the signer", sig, sig_len);
}

struct export_state {
	std::string dir;
	std::vector<std::unique_ptr<staged_file>> files;
	std::string nodes;                                     // the manifest's node lines
	std::vector<std::pair<std::string, std::string>> made; // file, node line to show
};

int export_node(void *arg, const char *path, const char *algo, const char *padding,
		const char *key_name, const data_region *regions, int count, uint8_t **, uint32_t *)
{
	auto &st = *static_cast<export_state *>(arg);
	const std::string stem = tbs_stem(path);
	if (!stem_fits(stem, path))
		return -FIT_ERR_INVALID;
	const std::string digest = sha256_hex(regions, count);
	if (digest.empty())
		return -FIT_ERR_IO;
	const std::string target = st.dir + "/" + stem + ".tbs";
	if (!not_a_link(target))
		return -FIT_ERR_INVALID;
	auto file = std::make_unique<staged_file>(target, 0644);
	if (!file->stage_with([&](int fd, std::string &error) {
		    for (int i = 0; i < count; i++)
			    if (!write_all(fd, regions[i].data, size_t(regions[i].size))) {
				    error = std::strerror(errno);
				    return false;
			    }
		    return true;
	    }))
		return -FIT_ERR_IO;
	st.files.push_back(std::move(file));
	const std::string key = key_name ? escape_name(key_name) : "%";
	st.nodes += "node " + stem + " " + digest + " " + escape_name(algo) + " " + padding + " " +
		    key + "\n";
	st.made.emplace_back(st.dir + "/" + stem + ".tbs",
			     std::string(path) + "' (" + algo + ", padding " + padding + ", key '" +
				     (key_name ? key_name : "") + "')");
	return FIT_SIGN_PLACEHOLDER;
}

struct import_state {
	std::string dir;
	std::map<std::string, std::string> want; // file stem -> digest of what it signs
	std::set<std::string> done;
};

// A signature is at most 512 bytes, as openssl writes it a few more.
constexpr size_t max_signature_file = 64 * 1024;
// A manifest line per signature node: far more nodes than a FIT is signed with.
constexpr size_t max_manifest = 64 * 1024 * 1024;

bool read_small_file(const std::string &path, size_t limit, std::vector<uint8_t> &bytes,
		     std::string &error)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = std::strerror(errno);
		return false;
	}
	bytes.clear();
	uint8_t buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0 && bytes.size() <= limit)
		bytes.insert(bytes.end(), buf, buf + n);
	const int saved = errno;
	close(fd);
	if (n < 0) {
		error = std::strerror(saved);
		return false;
	}
	if (bytes.size() > limit) {
		error = "larger than " + std::to_string(limit) + " bytes";
		return false;
	}
	return true;
}

int import_node(void *arg, const char *path, const char *algo, const char *, const char *,
		const data_region *regions, int count, uint8_t **sig, uint32_t *sig_len)
{
	auto &st = *static_cast<import_state *>(arg);
	const std::string stem = tbs_stem(path);
	const auto it = st.want.find(stem);
	if (it == st.want.end()) {
		complain("'%s' was not exported to '%s'\n", path, st.dir.c_str());
		return -FIT_ERR_INVALID;
	}
	// The FIT is the one exported, byte for byte; what the node signs is
	// worked out again and must be what went into its file.
	if (sha256_hex(regions, count) != it->second) {
		complain("'%s': what it signs is not what was exported: refused\n", path);
		return -FIT_ERR_MISMATCH;
	}
	const std::string file = st.dir + "/" + stem + ".sig";
	std::vector<uint8_t> got;
	std::string error;
	if (!read_small_file(file, max_signature_file, got, error)) {
		complain("%s: %s (the signature of '%s')\n", file.c_str(), error.c_str(), path);
		return -FIT_ERR_NOT_FOUND;
	}
	st.done.insert(stem);
	return hand_over(path, algo, got, ("'" + file + "'").c_str(), sig, sig_len);
}

// The SHA-256 of `size` bytes of `fd` in hex, or empty.
std::string file_digest(int fd, uint64_t size)
{
	uint8_t digest[64];
	if (hash_calculate_file("sha256", fd, 0, size, digest) != 32)
		return {};
	return hex_text(digest, 32);
}

// Reads the manifest of an export for the FIT read from `fit_fd`; false
// after a message when there is none or the FIT is not the one exported.
bool read_manifest(const std::string &fit_path, int fit_fd, uint64_t fit_size, import_state &st)
{
	const std::string path = st.dir + "/" + manifest_name;
	std::vector<uint8_t> bytes;
	std::string error;
	if (!read_small_file(path, max_manifest, bytes, error)) {
		complain("%s: %s (made by fit sign --export-tbs)\n", path.c_str(), error.c_str());
		return false;
	}
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	std::string line, fit_digest;
	bool magic = false;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string kind, a, b;
		words >> kind >> a >> b;
		if (line == manifest_magic)
			magic = true;
		else if (kind == "fit")
			fit_digest = a;
		else if (kind == "node" && !a.empty() && b.size() == 64)
			st.want[a] = b;
	}
	if (!magic || fit_digest.size() != 64) {
		complain("%s: not a manifest of fit sign --export-tbs\n", path.c_str());
		return false;
	}
	// Anything changed since the export, anywhere in the file (a byte of
	// image data, a property no signature covers, the layout), refuses the
	// import: the signatures were made for that FIT alone.
	if (file_digest(fit_fd, fit_size) != fit_digest) {
		complain("%s: not the FIT that was exported to '%s': it changed since, or is "
			 "another one: refused\n",
			 fit_path.c_str(), st.dir.c_str());
		return false;
	}
	return true;
}

} // namespace

const command_info fit_sign_info = {
	"fit",
	"sign",
	"sign the images and configurations of a FIT, publishing the keys",
	sign_options,
	sign_operands,
	"  Fills the hash values and signs every signature node of FIT (or of OUT, a\n"
	"  copy of FIT), with <DIR>/<key-name-hint>.pem (or the pkcs11: URI in\n"
	"  <DIR>/<key-name-hint>.uri) or KEY, a key file or a URI that OpenSSL's store\n"
	"  opens (a TPM's handle:, pkcs11:); image data after the tree is signed where\n"
	"  it lies. SRC gives the passphrase or PIN: pass:TEXT, env:VAR, file:PATH,\n"
	"  fd:N or stdin. With --keys, each public key is added\n"
	"  to CONTROL.dtb (created when missing), marked as required for\n"
	"  configurations or images with --require; --required-mode sets whether any\n"
	"  one required configuration key suffices or all are needed.\n"
	"\n"
	"  --signer COMMAND signs with a key that only a program reaches: for each\n"
	"  signature, /bin/sh -c 'COMMAND \"$@\"' sh ALGO KEY-NAME PADDING runs with\n"
	"  the signed data itself on standard input (an image's data, or what a\n"
	"  configuration signature covers, not a digest; ALGO is the node's algo, e.g.\n"
	"  sha256,rsa2048, PADDING pkcs-1.5, pss or none for ECDSA) and writes the\n"
	"  signature on standard output: RSA as openssl dgst -sign makes it, ECDSA as\n"
	"  DER or as r and s. Each signature is written only once it verifies with\n"
	"  PUB.pem (--pubkey, then published into CONTROL.dtb) or with the key node\n"
	"  of its key-name-hint in CONTROL.dtb; without either it is refused.\n"
	"\n"
	"  --export-tbs DIR writes FIT (or OUT) with room for the signatures and, in\n"
	"  DIR, one file per signature node, named after its path ('/' as %2F) with\n"
	"  .tbs, holding what it must sign, and a manifest. Sign each into <name>.sig\n"
	"  (e.g. openssl dgst -sha256 -sign KEY.pem -out <name>.sig <name>.tbs), then\n"
	"  --import-signatures DIR puts them into that FIT, which must not have\n"
	"  changed in any byte, checking each as --signer does.\n",
	"bootwright fit sign --key-dir keys --keys control.dtb --require conf image.itb\n"
	"bootwright fit sign --signer ./sign-with-kms --pubkey dev.pub.pem image.itb\n"
	"bootwright fit sign --export-tbs tbs image.itb\n"
	"bootwright fit sign --import-signatures tbs --pubkey dev.pub.pem image.itb\n",
};

int fit_sign_command(const std::vector<std::string> &args)
{
	sign_args a;
	if (const auto done = parse_command(fit_sign_info, args, a))
		return *done;
	const auto &key_dir = a.key_dir, &keys = a.keys, &require = a.require,
		   &mode = a.required_mode;
	// An outside signer names the public key that checks its signatures
	// where a private key would be named.
	const auto &key_file = a.key_file ? a.key_file : a.pubkey;
	const bool outside = a.signer || a.import_signatures;
	if (outside && !a.pubkey && !keys)
		return usage_error(fit_sign_info,
				   "every signature is checked before it is written: give the "
				   "public key (--pubkey PUB.pem) or a control tree that holds it "
				   "(--keys CONTROL.dtb)");
	key_session key_use;
	if (!key_use.start(a.pass))
		return exit_usage;
	const std::string fit_path = a.fit;
	const std::string out_path = a.output.value_or(fit_path);
	// The FIT may be signed in place, but no other two of these may be one
	// file: the keys would be lost in the FIT, or the FIT in the keys.
	// The control tree is read and written back: as "-" it would take the
	// stream that the FIT needs.
	if (keys && *keys == "-")
		return usage_error(fit_sign_info, "--keys: the control tree is rewritten, so it "
						  "cannot be standard input or output");
	if (!distinct_files({{"FIT", fit_path}, {"control tree", keys.value_or("")}}) ||
	    !distinct_files({{"control tree", keys.value_or("")}, {"output", out_path}}))
		return exit_usage;
	// Unreadable input is refused with its name before anything is staged.
	const bool keys_exist = keys && access(keys->c_str(), F_OK) == 0;
	mapped_file fit_file, keys_file;
	if (!open_tree_file(fit_path, fit_file) ||
	    (keys_exist && !open_tree_file(*keys, keys_file)))
		return exit_usage;

	// The staged FIT starts as a copy of the FIT, which the disk takes
	// while the data is hashed; only what signing changes is written after.
	staged_file fit_stage(out_path);
	fit_stage.preload(fit_file.fd(), fit_file.size());

	const std::vector<fit_known_digest> known = digests_ahead(fit_file, "signing " + fit_path);

	export_state exported;
	import_state imported;
	if (a.export_tbs) {
		exported.dir = *a.export_tbs;
		if (mkdir(exported.dir.c_str(), 0777) != 0 && errno != EEXIST) {
			complain("%s: %s\n", exported.dir.c_str(), std::strerror(errno));
			return exit_usage;
		}
	}
	if (a.import_signatures) {
		imported.dir = *a.import_signatures;
		if (!read_manifest(fit_path, fit_file.fd(), fit_file.size(), imported))
			return exit_failed;
	}

	tree_buffer fit_tree;
	std::vector<uint8_t> key_tree;
	std::vector<made_signature> made;
	signing_summary summary{};
	int ret = -FIT_ERR_NO_ROOM;
	// The room the signatures need is counted in advance; should a tree
	// still run out, it grows and signing starts again from fresh copies.
	const signing_room need = room_to_sign(fit_file.data());
	uint64_t fit_room = first_room + need.fit, key_room = first_room + need.keys;
	if (a.signer)
		explain("signatures made by '%s'\n", a.signer->c_str());
	else if (key_file && !a.import_signatures)
		explain("private key '%s'\n", key_file->c_str());
	else if (key_dir)
		explain("private keys '%s/<key-name-hint>.pem'\n", key_dir->c_str());
	for (int tries = 0; ret == -FIT_ERR_NO_ROOM && tries < max_tries;
	     tries++, fit_room *= 4, key_room *= 4) {
		if (!fit_tree.open(fit_file, fit_room) ||
		    (keys && !open_tree_copy(keys_exist ? keys_file.data() : nullptr, key_room,
					     key_tree))) {
			complain("%s: too large to sign\n", fit_path.c_str());
			return exit_failed;
		}
		made.clear();
		exported.files.clear();
		exported.nodes.clear();
		exported.made.clear();
		imported.done.clear();
		fit_sign_request req{};
		req.key_dir = key_dir ? key_dir->c_str() : nullptr;
		req.key_file = key_file ? key_file->c_str() : nullptr;
		req.keydest = keys ? key_tree.data() : nullptr;
		req.fit = fit_tree.data();
		req.require_keys = require ? require->c_str() : nullptr;
		req.summary = &summary;
		req.data_file = fit_file.data();
		req.data_file_size = fit_file.size();
		req.signed_node = note_signature;
		req.arg = &made;
		req.known_digests = known.data();
		req.known_digest_count = int32_t(known.size());
		if (a.signer) {
			req.sign_external = sign_with_command;
			req.sign_external_arg = &*a.signer;
		} else if (a.export_tbs) {
			req.sign_external = export_node;
			req.sign_external_arg = &exported;
		} else if (a.import_signatures) {
			req.sign_external = import_node;
			req.sign_external_arg = &imported;
		}
		ret = fit_sign(&req);
	}
	if (ret) {
		complain("%s: signing failed%s\n", fit_path.c_str(),
			 ret == -FIT_ERR_NO_ROOM ? " (the trees grew too large)" : "");
		return image_keys_failed() ? exit_usage : exit_failed;
	}
	if (a.import_signatures && imported.done.size() != imported.want.size()) {
		complain("%s: the FIT holds fewer signature nodes than were exported\n",
			 fit_path.c_str());
		return exit_failed;
	}
	if (keys && mode && !set_required_mode(key_tree, *mode)) {
		complain("%s: cannot write required-mode\n", keys->c_str());
		return exit_failed;
	}
	if (fdt_pack(fit_tree.data()) || (keys && fdt_pack(key_tree.data()))) {
		complain("%s: cannot pack the signed trees\n", out_path.c_str());
		return exit_failed;
	}
	if (fdt_totalsize(fit_tree.data()) > uint64_t(FIT_MAX_VERIFIED_TREE)) {
		complain("%s: the signed tree takes %u bytes, more than the 256 MiB that "
			 "verification accepts; keep the image data after the tree (data-offset)\n",
			 fit_path.c_str(), fdt_totalsize(fit_tree.data()));
		return exit_failed;
	}

	std::optional<staged_file> keys_stage;
	if (keys) {
		keys_stage.emplace(*keys);
		if (!keys_stage->stage_bytes(key_tree.data(), fdt_totalsize(key_tree.data())))
			return exit_failed;
	}
	std::string fit_digest;
	if (!fit_stage.stage_with([&](int fd, std::string &error) {
		    if (!write_fit_layout(fd, fit_stage.preloaded(), fit_tree, fit_file, {}, error))
			    return false;
		    struct stat st {};
		    if (a.export_tbs &&
			(fstat(fd, &st) != 0 ||
			 (fit_digest = file_digest(fd, uint64_t(st.st_size))).empty())) {
			    error = "cannot read back what was written";
			    return false;
		    }
		    return true;
	    }))
		return exit_failed;
	std::vector<staged_file *> outputs;
	std::optional<staged_file> manifest;
	if (a.export_tbs) {
		// The import takes this FIT only as it is now, byte for byte.
		const std::string text =
			std::string(manifest_magic) + "\nfit " + fit_digest + "\n" + exported.nodes;
		if (!not_a_link(exported.dir + "/" + manifest_name))
			return exit_failed;
		manifest.emplace(exported.dir + "/" + manifest_name, 0644);
		if (!manifest->stage_bytes(text.data(), text.size()))
			return exit_failed;
		for (const auto &f : exported.files)
			outputs.push_back(f.get());
		outputs.push_back(&*manifest);
	}
	if (keys_stage)
		outputs.push_back(&*keys_stage);
	outputs.push_back(&fit_stage);
	if (!commit_together(outputs))
		return exit_failed;

	if (a.export_tbs) {
		for (const auto &[file, what] : exported.made)
			status("Wrote '%s' for '%s\n", file.c_str(), what.c_str());
		if (exported.made.empty())
			status("%s: no signature nodes to sign\n", fit_path.c_str());
		return exit_ok;
	}

	for (const made_signature &m : made)
		status("Signed '%s' with %s, key '%s'\n", m.path.c_str(), m.algo.c_str(),
		       m.key_name.empty() ? m.key_node.c_str() : m.key_name.c_str());
	if (!summary.signature_written)
		status("%s: no signature nodes to sign\n", fit_path.c_str());
	status_by(
		[&] { summary_show(&summary, out_path.c_str(), keys ? keys->c_str() : nullptr); });
	if (keys)
		warn_unsigned(fit_tree.data(), key_tree.data(), made);
	return exit_ok;
}

} // namespace bw::tool
