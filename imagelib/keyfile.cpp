// Private keys of the signing side, read from PEM files.
#include "imagelib_internal.h"

#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

namespace bw {

// key_file wins over key_dir with key_name; null is returned only after a message.
evp_pkey_ptr load_private_key(const sign_context *info)
{
	std::string path;
	if (info->key_file) {
		path = info->key_file;
	} else if (info->key_dir && info->key_name) {
		// key_dir "keys" and key_name "dev" give "keys/dev.pem".
		path = std::string(info->key_dir) + "/" + info->key_name + ".pem";
	} else {
		complain("no key file, key directory or key-name-hint\n");
		return nullptr;
	}
	std::unique_ptr<FILE, deleter<std::fclose>> file(std::fopen(path.c_str(), "r"));
	if (!file) {
		complain("Can not open key file '%s'\n", path.c_str());
		return nullptr;
	}
	// With neither callback nor passphrase given, OpenSSL's default callback asks on the terminal
	// when the key is encrypted.
	evp_pkey_ptr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
	if (!key)
		complain("Can not read private key from '%s'\n", path.c_str());
	return key;
}

} // namespace bw
