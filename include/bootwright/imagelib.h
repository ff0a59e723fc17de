/* SPDX-License-Identifier: BSD-2-Clause */
/* The image library: algorithm records, request records and the services
 * that the host modules call. Plain C declarations so that C programs can
 * use the library as well as the C++ code that implements it. */
#ifndef BOOTWRIGHT_IMAGELIB_H
#define BOOTWRIGHT_IMAGELIB_H

#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bignum_st; /* OpenSSL's BIGNUM */

/* The one space of the library's failures, returned negated where a result
 * is an int: each is the errno value of that name, so strerror() also
 * applies, and fit_strerror() says it as the library means it. The tree
 * library's own codes (which share numbers with errno values: -3 is both
 * "no space" and ESRCH) never leave the call that got them. The modules'
 * entry points, and the operations of the algorithm tables that stand in
 * for them, keep their own fixed conventions. */
enum fit_error {
	FIT_ERR_NOT_FOUND = ENOENT,  /* a node, image or file named is not there */
	FIT_ERR_IO = EIO,            /* OpenSSL or the system failed */
	FIT_ERR_NOT_A_FIT = ENOEXEC, /* no FIT: no /images node */
	FIT_ERR_NO_MEMORY = ENOMEM,
	FIT_ERR_EXISTS = EEXIST,              /* the name is taken by something else */
	FIT_ERR_INVALID = EINVAL,             /* a request, input or key that is refused */
	FIT_ERR_TOO_LARGE = EFBIG,            /* more than the format or a limit allows */
	FIT_ERR_NO_ROOM = ENOSPC,             /* a tree needs more room: grow it, call again */
	FIT_ERR_MISMATCH = EBADMSG,           /* data that is not what the tree says: a
					       * hash value, deciphered padding */
	FIT_ERR_UNIT_ADDRESS = EADDRNOTAVAIL, /* node names carry unit addresses */
	FIT_ERR_BAD_TREE = EUCLEAN,           /* a tree is damaged or breaks the format */
	FIT_ERR_NO_KEY = ENOKEY,              /* a key cannot be opened or none is required */
	FIT_ERR_KEY_REJECTED = EKEYREJECTED,  /* a key or key node that is refused */
};

/* What a failure of the library means, for a message: `err` negated or not;
 * a value outside the enumeration is named as strerror() names it. */
const char *fit_strerror(int err);

/* The largest tree (header, structure and strings, not the data after it)
 * whose signatures are verified: 256 MiB. Larger image data belongs after
 * the tree. */
#define FIT_MAX_VERIFIED_TREE 0x10000000u

/* Where a signing step put the signature and the public key (blobtools
 * shows it). */
typedef struct signing_summary {
	int32_t signature_written;
	char signature_node[84];
	char public_key_node[84];
} signing_summary;

/* One stretch of bytes to hash; arrays are hashed in order. */
typedef struct data_region {
	const void *data;
	int32_t size;
} data_region;

/* One stretch of a tree blob: offset from the blob's start and size. */
typedef struct tree_region {
	int32_t offset;
	uint32_t size;
} tree_region;

typedef struct sign_context sign_context;

/* Where the library's messages go. `say` is handed each piece of text in
 * order, with the stream it belongs on (1: the progress lines of a check,
 * 2: complaints and warnings) and `arg`; a piece may end inside a line. A
 * request without a sink (a null pointer or a null `say`) keeps its
 * messages to itself. The C entry points that describe a message "on
 * standard output" or "on standard error" and take no request record write
 * to the process's streams, as those sentences say. */
typedef struct fit_messages {
	void (*say)(void *arg, int stream, const char *text);
	void *arg;
} fit_messages;

/* One row of the hash table (sha1, sha256, sha384, sha512), found by
 * image_get_checksum_algo. */
typedef struct hash_method {
	const char *name;
	int32_t digest_len;
	/* DER prefix of the DigestInfo that PKCS#1 v1.5 wraps around a digest. */
	const uint8_t *der_prefix;
	int32_t der_len;
	/* Hashes the regions in order into `checksum` (digest_len bytes). */
	int (*calculate)(const char *name, const data_region *region, int region_count,
			 uint8_t *checksum);
} hash_method;

/* One row of the signature table (rsa2048, rsa3072, rsa4096, ecdsa256,
 * ecdsa384), found by image_get_crypto_algo. sign and verify keep the
 * modules' convention (0, 1 for a signature that is not valid, or a
 * negative errno); add_verify_data writes the public key node into a
 * control tree and returns its offset. */
typedef struct sig_method {
	const char *name;
	int32_t key_len; /* bytes of a signature (RSA) or of r and of s (ECDSA) */
	int (*sign)(sign_context *info, const data_region *region, int region_count, uint8_t **sigp,
		    uint32_t *sig_len);
	int (*add_verify_data)(sign_context *info, void *keydest);
	int (*verify)(sign_context *info, const data_region *region, int region_count,
		      const uint8_t *sig, uint32_t sig_len);
} sig_method;

/* An RSA padding ("pkcs-1.5" or "pss"), found by image_get_padding_algo. */
typedef struct pad_method {
	const char *name;
} pad_method;

/* One signing or verification request; owns nothing. */
struct sign_context {
	const char *key_dir;
	const char *key_name;
	const char *key_file;
	const void *blob;
	int32_t node;
	const char *algo_name;
	const hash_method *hash_algo;
	const pad_method *pad_algo;
	const sig_method *sig_algo;
	const void *key_blob;
	int32_t key_node;
	/* Signing side only: the "required" value ("conf" or "image") that
	 * add_verify_data gives a key node it writes, or null for none. */
	const char *require_keys;
	/* Digests that the request's owner worked out or knows for the bytes
	 * it hashes, consulted before reading them again; null hashes every
	 * time. Only the C++ library makes one. */
	struct fit_digest_cache *digests;
	/* The key session that opens the request's key (its passphrase, the
	 * keys opened so far); null: the platform's, which image_set_key_pass
	 * and image_release_keys manage. */
	struct fit_key_session *keys;
	/* Where the request's messages go. The operations of the algorithm
	 * tables drop them without one; the modules' entry points write them
	 * to the process's streams. */
	const fit_messages *messages;
};

/* Algorithm look-ups. The full name "<hash>,<crypto>" is accepted by the
 * checksum and crypto look-ups; each takes its own half. */
const hash_method *image_get_checksum_algo(const char *full_name);
const sig_method *image_get_crypto_algo(const char *full_name);
const pad_method *image_get_padding_algo(const char *name);

/* Signature node properties: "algo" and "value". 0 on success. */
int fit_image_hash_get_algo(const void *fit, int noffset, const char **algo);
int fit_image_hash_get_value(const void *fit, int noffset, const uint8_t **value, int *value_len);

/* The control tree that verification uses; set by the image tool. */
const void *image_get_host_blob(void);
void image_set_host_blob(const void *blob);

/* Where the passphrase of an encrypted private key, or the PIN of a PKCS#11
 * token, comes from: openssl's "pass:TEXT", "env:VAR", "file:PATH" or
 * "fd:N" (the first line), read at once; with null a key that needs one asks
 * once on a terminal, and fails without one. 0, or -EINVAL after a message
 * that does not repeat the secret. */
int image_set_key_pass(const char *source);
/* OpenSSL's pem_password_cb with the passphrase of image_set_key_pass, or
 * -1 when none was given; image_key_pass_given says whether one was. */
int image_key_pass_callback(char *buf, int size, int rwflag, void *userdata);
int image_key_pass_given(void);
/* Whether a key could not be opened (missing, not a key, wrong passphrase
 * or PIN) since image_set_key_pass. */
int image_keys_failed(void);
/* Releases the keys opened so far and wipes the passphrase or PIN. */
void image_release_keys(void);

struct evp_pkey_st; /* OpenSSL's EVP_PKEY */

/* The public key of a control-tree key node (RSA or ECDSA), once it is one
 * that verification uses: its numbers agree with each other (R^2 mod n and
 * the n0-inverse with the modulus, the point with the curve), an RSA
 * exponent is odd and at least 3, an ECDSA curve is prime256v1 or secp384r1.
 * A fresh key for EVP_PKEY_free, or null with what is wrong written into
 * `why` (`why_len` bytes, cut short if need be; may be null). */
struct evp_pkey_st *image_key_node_public_key(const void *blob, int node, char *why,
					      uint32_t why_len);

/* Writes the public key of `key_spec` (a public or private PEM file, or a
 * "pkcs11:" URI) into `keydest` as the signer would, through the export of
 * the row of `algo` ("<hash>,<crypto>"; with null, a row that fits the key
 * and no "algo" property): /signature/key-<name> for RSA, /signature/<name>
 * for ECDSA, "required" = `require` (may be null). A node of that name that
 * holds another key is refused (-FIT_ERR_EXISTS) unless `replace`. Returns
 * the node's offset, -FIT_ERR_NO_ROOM when the tree needs more room,
 * -FIT_ERR_NO_KEY when the key cannot be opened, or another negative
 * fit_error after a message on standard error. */
int image_add_public_key(void *keydest, const char *key_spec, const char *name, const char *algo,
			 const char *require, int replace);

/* Makes in `blob` (`size` bytes) a control tree that holds only the public
 * key of `key_spec`, as node `name`, required for `require` ("conf" or
 * "image"): what verification against one public key uses. 0, or a negative
 * fit_error after a message on standard error (-FIT_ERR_NO_KEY when the key
 * cannot be opened). */
int image_public_key_tree(void *blob, int size, const char *key_spec, const char *name,
			  const char *require);

/* Writes `bits`/8 bytes: the unsigned big-endian number, zero-padded on the
 * left. 0 on success, negative when the number is wider than `bits`, when
 * `bits` is not a positive multiple of 32, or when the tree refuses. */
int fdt_add_bignum(void *blob, int noffset, const char *prop_name, const struct bignum_st *num,
		   int num_bits);

/* CRC over `len` bytes: generator 0x04C11DB7, most significant bit first,
 * the register starting at ~seed, no final complement. Callers store and
 * compare the complement of the result; with seed 0 that is CRC-32/BZIP2.
 * Continuing a CRC: pbl_crc32(~pbl_crc32(0, a, n), b, m) equals the CRC of
 * a followed by b. */
uint32_t pbl_crc32(uint32_t seed, const void *buf, uint32_t len);

/* The regions of `fdt` that the nodes listed in `inc` cover, less the
 * properties named in `exc_prop`: a listed node gives its begin tag, its
 * properties, NOPs and end tag; an unlisted child of a listed node gives its
 * begin and end tags only; the END tag is always covered. Adjacent stretches
 * merge. Returns the number of regions, which may exceed `max_regions` (only
 * that many are written), or a negative libfdt error; -FDT_ERR_NOSPACE when
 * a path does not fit `path_len` bytes. With `add_string_tab` the strings
 * block is added as a last region. */
int fdt_find_regions(const void *fdt, char *const inc[], int inc_count, char *const exc_prop[],
		     int exc_prop_count, tree_region region[], int max_regions, char *path,
		     int path_len, int add_string_tab);

/* 0 when the tree in the `size` bytes at `fdt` can be walked safely: a
 * header of version 16 or 17 whose blocks lie inside the tree, a tree that
 * fits `size`, a structure block whose every tag, name and property length
 * stays inside it, nodes nested at most 64 deep whose names keep the
 * devicetree grammar (letters, digits and ",._+-", then at most one '@'
 * and a unit address; never empty, never '/'), and libfdt's full check
 * passed. Otherwise a negative libfdt error
 * (-FDT_ERR_BADSTRUCTURE for a name). Readers of trees from outside call
 * it before any walk. */
int fdt_check_sound(const void *fdt, uint64_t size);

/* What the image library learns of the tree `blob` (its soundness, its
 * region index), kept for the next question by the calls below that take
 * the scope, so that checking many configurations or signatures costs one
 * walk of the tree rather than one each. The caller owns the scope and
 * passes it; the calls without one answer the same, walking the tree each
 * time. Only for a tree that does not change while the scope lasts.
 * fit_tree_scope_begin returns null when memory runs short; the scope calls
 * then walk as the others do. */
typedef struct fit_tree_scope fit_tree_scope;
fit_tree_scope *fit_tree_scope_begin(const void *blob);
void fit_tree_scope_end(fit_tree_scope *scope);

/* fit_image_lookup, fit_config_check_coverage and fit_config_sig_regions,
 * answered from `scope` when it is one of `fit` (null is none). */
int fit_scope_image_lookup(fit_tree_scope *scope, const void *fit, int images, const char *name);
int fit_scope_check_coverage(fit_tree_scope *scope, const void *fit, int conf, char *const paths[],
			     int count, char *missing, int missing_len);
int fit_scope_sig_regions(fit_tree_scope *scope, const void *fit, int sig, tree_region *regions,
			  int max);

/* fdt_check_sound for a FIT or a control tree: also no two siblings of one
 * name, and no unit address on /images, /configurations or any node under
 * them, since a look-up of "images" finds "images@0" too. 0, or a negative
 * fit_error (-FIT_ERR_BAD_TREE for a tree that breaks a rule), with the
 * reason written into `why` (`why_len` bytes): the node and the rule it
 * breaks, else the tree library's text for the error. */
int fit_check_tree(const void *fdt, uint64_t size, char *why, uint32_t why_len);

/* 0 for a usable FIT; -EADDRNOTAVAIL (-99) when node names carry unit
 * addresses; another negative errno for a malformed FIT. `size` bounds the
 * blob, or is all one bits when the caller knows no size. */
int fit_check_format(const void *fit, uint64_t size);

/* Signs `fit` in place: fills the "value" of every hash node of every image,
 * signs every signature node of every image (over its "data") and of every
 * configuration (over the nodes it names), with the key
 * `<key_dir>/<key-name-hint>.pem` or `key_file`, and writes each public key
 * into `keydest` (may be null) with "required" = `require_keys` (may be
 * null). Keys may also be "pkcs11:" URIs (`key_file`, or the one line of
 * `<key_dir>/<key-name-hint>.uri`). Returns 0, -FIT_ERR_NO_ROOM when a
 * tree needs more room, or another negative error after a message on
 * standard error (image_keys_failed tells when a key could not be opened). */
int fit_add_verification_data(const char *key_dir, const char *key_file, void *keydest, void *fit,
			      const char *require_keys, struct signing_summary *summary);

/* The image node called exactly `name` under the node `images`: unlike
 * fdt_subnode_offset, "kernel" never answers for "kernel@1". The offset, or
 * -FIT_ERR_NOT_FOUND (-FIT_ERR_BAD_TREE for a damaged tree). */
int fit_image_lookup(const void *fit, int images, const char *name);

/* 1 when image node `image` has a "hash..." subnode whose "algo" is sha1,
 * sha256, sha384 or sha512: what binds its data to a configuration
 * signature, which covers the image node without its data; else 0. */
int fit_image_has_crypto_hash(const void *fit, int image);

/* Whether the "hashed-nodes" paths of a configuration signature bind to
 * what a loader booting configuration `conf` reads. Every path must be
 * canonical and name, by the loader's own look-up from the root, the very
 * node whose bytes the region finder signs; the nodes so named must
 * include the root, the configuration as a loader finds it at
 * /configurations/<name>, and every image that a string property of the
 * configuration names, as found under /images, with each of its "hash..."
 * and "cipher" subnodes. 0 when they do; 1 when a node is left out, 2
 * when a path does not bind, the reason written into `missing`
 * (`missing_len` bytes, cut short if need be) to follow a signature's name
 * ("does not cover /images/kernel-1", "lists '/a//b', which is no
 * canonical path"); a negative fit_error for a tree the region finder
 * refuses. */
int fit_config_check_coverage(const void *fit, int conf, char *const paths[], int count,
			      char *missing, int missing_len);

/* Checks every "hash..." subnode of image node `node` against the image's
 * data (`size` bytes at `data`, as stored: ciphertext for a ciphered image):
 * sha1, sha256, sha384 and sha512, and crc32 and md5 for integrity. Returns
 * the number of hash nodes checked (0 when there are none), each of them
 * matching; or, with the reason written into `reason` (`reason_len`
 * bytes), -FIT_ERR_MISMATCH when one does not match, -FIT_ERR_INVALID when
 * one has an unknown or missing algorithm or value, -FIT_ERR_UNIT_ADDRESS
 * when one carries a unit address, -FIT_ERR_IO when a digest cannot be
 * computed, -FIT_ERR_BAD_TREE for a damaged tree. With `skip_unfilled`, a node without
 * a value (not yet signed) is passed over instead. *crypto_matched is the
 * number of sha... nodes that matched: only those bind the data to a
 * signature. */
int fit_image_check_hashes(const void *fit, int node, const void *data, uint64_t size,
			   int skip_unfilled, int *crypto_matched, char *reason, int reason_len);

/* The value a hash node of algorithm `algo` holds for `size` bytes of data
 * (sha1, sha256, sha384, sha512, md5, crc32), written into `digest` (room
 * for 64 bytes). Its length, -ENOENT for an algorithm a hash node may not
 * name, or another negative errno when it cannot be computed. */
int fit_hash_digest(const char *algo, const void *data, uint64_t size, uint8_t *digest);

/* The stretches of `fit` that configuration signature node `sig` covers, as
 * verification hashes them: the regions of the nodes its "hashed-nodes"
 * lists less the image data properties, then the stretch of the strings
 * block that "hashed-strings" names. Writes at most `max` and returns how
 * many there are; a negative fit_error (-FIT_ERR_INVALID for a malformed
 * list). */
int fit_config_sig_regions(const void *fit, int sig, tree_region *regions, int max);

/* fit_image_check_hashes over data that arrives in pieces. begin prepares
 * the check of `size` bytes to come, or returns null when some hash node
 * fails whatever the data (no algo or value, an unknown algo, a unit
 * address, data too large for its algorithm, a damaged tree) or memory runs
 * short: fit_image_check_hashes then gives the verdict and its reason. end
 * gives what fit_image_check_hashes would for the bytes passed to update
 * (all `size` of them, or it fails); free releases the check (null is
 * fine). */
typedef struct fit_hash_stream fit_hash_stream;
fit_hash_stream *fit_hash_stream_begin(const void *fit, int node, uint64_t size, int skip_unfilled);
int fit_hash_stream_update(fit_hash_stream *stream, const void *data, uint64_t size);
int fit_hash_stream_end(fit_hash_stream *stream, int *crypto_matched, char *reason, int reason_len);
void fit_hash_stream_free(fit_hash_stream *stream);
/* How many hash nodes the check takes the data through (none: update has
 * nothing to do). */
int fit_hash_stream_nodes(const fit_hash_stream *stream);

/* Where the data of an image lies. */
enum fit_data_kind {
	FIT_DATA_INLINE = 1,   /* its "data" property */
	FIT_DATA_OFFSET = 2,   /* "data-offset" after the tree */
	FIT_DATA_POSITION = 3, /* "data-position" from the file's start */
};

typedef struct fit_data_location {
	int32_t kind;     /* enum fit_data_kind */
	const void *data; /* the first byte */
	uint64_t size;
	uint64_t start; /* offset of the first byte from the file's start */
} fit_data_location;

/* Finds the data of image node `node` of the tree `fit` as a loader finds
 * it: its "data" property, or "data-size" bytes at "data-offset" after the
 * tree (its total size rounded up to 4 bytes) or at "data-position" from the
 * start of the file. `file` is the file the FIT was read from, `file_size`
 * bytes with a tree at its start; it is `fit` itself unless the tree is
 * being rewritten elsewhere. An image with both kinds, or with external data
 * outside the file, is refused: a loader could read other bytes than a
 * verifier. 0 on success; otherwise a negative errno with the reason in
 * *problem (constant text). */
int fit_image_find_data(const void *fit, int node, const void *file, uint64_t file_size,
			fit_data_location *loc, const char **problem);

/* Told of each signature that fit_sign writes: the signature node's path,
 * its algorithm, its key-name-hint (may be null) and the name of the key's
 * node under /signature of the control tree. */
typedef void (*fit_signed_fn)(void *arg, const char *node_path, const char *algo,
			      const char *key_name, const char *key_node);

/* Makes the signature of one signature node outside the library: a key
 * that no key file or token reaches (a signing service), or a signature made
 * elsewhere later. Handed the node's path, its "algo" ("sha256,rsa2048"), its
 * padding ("pkcs-1.5" or "pss" for RSA, "none" for ECDSA), its
 * key-name-hint (may be null) and the regions of the signed data in order
 * (an image's data, or what a configuration signature covers): the bytes
 * themselves, not their digest. Returns 0 with a signature in the FIT's form
 * (RSA: as long as the modulus; ECDSA: r then s, each as long as the
 * curve's order) in `*sig`, `*sig_len` bytes from malloc that the signer
 * frees and checks with the public key before writing it;
 * FIT_SIGN_PLACEHOLDER to have the node get a value of zeros of the length
 * its signature will have, unchecked (a FIT prepared for signing
 * elsewhere); or a negative fit_error after a message of its own. */
typedef int (*fit_external_sign_fn)(void *arg, const char *node_path, const char *algo,
				    const char *padding, const char *key_name,
				    const data_region *regions, int region_count, uint8_t **sig,
				    uint32_t *sig_len);
#define FIT_SIGN_PLACEHOLDER 1

/* What fit_add_verification_data takes, and more. */
typedef struct fit_sign_request {
	const char *key_dir;
	const char *key_file;
	void *keydest;                   /* the control tree, or null */
	void *fit;                       /* the tree to sign, with room to grow */
	const char *require_keys;        /* "conf", "image" or null */
	struct signing_summary *summary; /* may be null */
	/* The FIT file as it was read, where data after the tree lies
	 * ("data-offset", "data-position"); null when `fit` holds all the data. */
	const void *data_file;
	uint64_t data_file_size;
	fit_signed_fn signed_node; /* may be null */
	void *arg;
	/* Digests of image data the caller worked out beforehand (reading the
	 * file in its own way), used instead of hashing the data again; the
	 * caller answers for each being the digest of that image's data. */
	const struct fit_known_digest *known_digests; /* may be null */
	int32_t known_digest_count;
	/* The key session to open keys in; null: the platform's. */
	struct fit_key_session *keys;
	/* Where messages go; null: standard error. */
	const fit_messages *messages;
	/* Signatures made by `sign_external` (with `sign_external_arg`)
	 * instead of a private key (null: by the key of `key_dir` or
	 * `key_file`). `key_dir` is then not used, and `key_file`, when given,
	 * names the public key (a PEM file) that checks every signature and
	 * goes into `keydest`. A signature is written only once it verifies
	 * with that key and with the key node of its key-name-hint in
	 * `keydest`, when there is one; with neither key it is refused. */
	fit_external_sign_fn sign_external;
	void *sign_external_arg;
} fit_sign_request;

/* The digest of the data of image `image` under the hash `algo`; `data`
 * and `size` say where that data lies in the FIT as read. */
typedef struct fit_known_digest {
	char image[64];
	char algo[16];
	const void *data;
	uint64_t size;
	uint8_t digest[64];
	int32_t digest_len;
} fit_known_digest;

/* Hashes `size` bytes of the file `fd` from `offset` with the hash `name`
 * ("sha256", ...), reading it in pieces. The digest's length, or
 * -FIT_ERR_INVALID for an unknown hash, -FIT_ERR_IO for a failed read (errno
 * tells) or hash. */
int hash_calculate_file(const char *name, int fd, uint64_t offset, uint64_t size,
			uint8_t *checksum);

/* fit_add_verification_data with images whose data lies after the tree, and
 * a report of each signature made. */
int fit_sign(const fit_sign_request *req);

struct evp_cipher_st; /* OpenSSL's EVP_CIPHER */
typedef struct cipher_context cipher_context;

/* One row of the cipher table (payloadcrypt's cipher_algos). */
typedef struct cipher_method {
	const char *name;
	int32_t key_len; /* bytes */
	int32_t iv_len;  /* bytes */
	const struct evp_cipher_st *(*get_cipher)(void);
	/* Enciphers `size` bytes into a fresh buffer that the caller frees. */
	int (*encrypt)(cipher_context *info, const void *data, uint64_t size, void **cipher,
		       uint64_t *cipher_size);
	/* Replaces the image's "data" by `cipher` (data after the tree is left
	 * to the caller), adds "data-size-unciphered" and writes the key node
	 * into `keydest`. */
	int (*add_cipher_data)(cipher_context *info, void *keydest, void *fit, int node_noffset,
			       const void *cipher, uint64_t cipher_size);
	/* Deciphers into a fresh buffer of the plain size that the caller
	 * frees, or into the request's plain sink. */
	int (*decrypt)(cipher_context *info, const void *cipher, uint64_t cipher_size, void **data,
		       uint64_t *size);
} cipher_method;

/* Takes deciphered data piece by piece, for data too large to hold whole.
 * `cipher` is the stretch of stored ciphertext just consumed (`cipher_size`
 * bytes; over all calls every stored byte once, in order, the blocks after
 * the plain data included) and `plain` the `plain_size` bytes deciphered from
 * it (none for those last blocks). 0 to go on; anything else stops
 * deciphering, which fails with it (a positive value as -EIO) and no message
 * of its own: the sink tells why. */
typedef int (*image_plain_sink_fn)(void *arg, const void *cipher, uint64_t cipher_size,
				   const void *plain, uint64_t plain_size);

/* At most this many bytes of ciphertext go to the sink at once. */
#define IMAGE_PLAIN_PIECE (256 * 1024)

/* Enciphering planned now and done later, for data too large to hold whole
 * and whose place in the output is known only once the tree is rewritten.
 * When a request names a planner (cipher_context.planner), the encrypt
 * operation of the cipher table (image_aes_encrypt) enciphers nothing: it hands the planner a
 * job that will, keyed with the request's key and IV, sets `*cipher` to null
 * and `*cipher_size` to the size the ciphertext will have. The planner owns
 * the job from then on, whatever it returns; 0 to go on, anything else fails
 * the operation with it (a positive value as -EIO). */
typedef struct image_cipher_job image_cipher_job;
typedef int (*image_cipher_plan_fn)(void *arg, image_cipher_job *job);

/* One enciphering or deciphering request; owns nothing. */
struct cipher_context {
	const char *keydir; /* enciphering: where <name>.bin key and IV files are */
	const char *key_name;
	const char *iv_name; /* or null */
	const void *blob;    /* the FIT */
	int32_t node;        /* the image node */
	const char *algo_name;
	const cipher_method *cipher;
	/* Enciphering: the file the IV was read from, or null when the cipher
	 * node holds it; only an IV from a file goes into the key node. */
	const char *iv_file;
	const uint8_t *key;
	const uint8_t *iv;
	uint64_t size_unciphered;
	/* Bytes that `key` and `iv` hold, so that no operation reads past the
	 * property they came from. */
	int32_t key_len;
	int32_t iv_len;
	/* Deciphering: where the plain data goes piece by piece instead of a
	 * fresh buffer, or null. */
	image_plain_sink_fn plain_sink;
	void *plain_sink_arg;
	/* Enciphering: the planner that takes the job instead, or null. */
	image_cipher_plan_fn planner;
	void *planner_arg;
	/* Where the request's messages go (a planned job keeps it); null: nowhere. */
	const fit_messages *messages;
};

/* AES-CBC operations that stand behind every row of the cipher table.
 * 0 on success; after a message to the request's sink -FIT_ERR_INVALID for a
 * request or data they refuse (a key shorter than the row asks for, an IV of
 * another length, ciphered data that is not whole blocks, a plain size that
 * does not leave it 1 to 16 bytes of padding), -FIT_ERR_MISMATCH when the
 * deciphered padding is not what PKCS#7 padding of that plain size holds,
 * -FIT_ERR_NO_MEMORY, or -FIT_ERR_IO when OpenSSL fails.
 * image_aes_add_cipher_data fails a tree write with its fit_error
 * (-FIT_ERR_NO_ROOM when a tree needs more room). A null `cipher` (a planned
 * job makes it later) leaves the bytes of the image's inline "data" for the
 * caller: the property is made `cipher_size` long, after the image's other
 * properties are written, so that the old data is never moved, and its
 * bytes are whatever the tree held there. */
int image_aes_encrypt(cipher_context *info, const void *data, uint64_t size, void **cipher,
		      uint64_t *cipher_size);
int image_aes_add_cipher_data(cipher_context *info, void *keydest, void *fit, int node_noffset,
			      const void *cipher, uint64_t cipher_size);
int image_aes_decrypt(cipher_context *info, const void *cipher, uint64_t cipher_size, void **data,
		      uint64_t *size);

/* The name of the image node the job was planned for (when the request
 * named one), the plain bytes it takes and the ciphertext bytes it makes. */
const char *image_cipher_job_image(const image_cipher_job *job);
uint64_t image_cipher_job_plain_size(const image_cipher_job *job);
uint64_t image_cipher_job_cipher_size(const image_cipher_job *job);

/* Enciphers the next `size` plain bytes into `out`, which has room for
 * `size` + 16 bytes, and sets `*out_size` to the bytes made. The plain data
 * is handed over in order, in pieces of any size. image_cipher_job_final
 * makes the last bytes (at most 16) once all of it was handed over. 0 on
 * success, -FIT_ERR_INVALID for more or less data than planned, -FIT_ERR_IO
 * when OpenSSL fails; each after a message to the planning request's sink. */
int image_cipher_job_update(image_cipher_job *job, const void *plain, uint64_t size, void *out,
			    uint64_t *out_size);
int image_cipher_job_final(image_cipher_job *job, void *out, uint64_t *out_size);

/* Wipes the job's key and releases it. */
void image_cipher_job_free(image_cipher_job *job);

/* "algo" of a cipher node. 0 on success. */
int fit_payloadcrypt_get_algo(const void *fit, int noffset, const char **algo);
/* "data-size-unciphered" of an image node (32-bit). 0 on success. */
int fit_image_get_data_size_unciphered(const void *fit, int noffset, uint64_t *size);

/* Enciphers every image of `fit` that has a "cipher" subnode, with the key
 * `<keydir>/<key-name-hint>.bin` and the cipher node's "iv" or
 * `<keydir>/<iv-name-hint>.bin`, and writes each key node into `keydest`.
 * Returns 0, -FIT_ERR_NO_ROOM when a tree needs more room, or another
 * negative fit_error after a message on standard error (-FIT_ERR_NO_KEY for
 * a key or IV file that cannot be read). `*count` is set to the images
 * enciphered. */
int fit_cipher_data(const char *keydir, void *keydest, void *fit, int *count);

/* Handed the ciphertext of an image whose data lies after the tree, which
 * it now owns (release it with free). 0 to go on. */
typedef int (*fit_ciphered_fn)(void *arg, const char *image_name, void *cipher,
			       uint64_t cipher_size);

/* fit_cipher_data for FITs whose data may lie after the tree: `data_file`
 * (`data_file_size` bytes) is the FIT file as read. The ciphertext of such
 * an image goes to `placed`; the tree gets its "data-size-unciphered", and
 * the caller writes the ciphertext where the data lay and sets "data-size".
 */
int fit_cipher_images(const char *keydir, void *keydest, void *fit, const void *data_file,
		      uint64_t data_file_size, fit_ciphered_fn placed, void *arg, int *count);

/* fit_cipher_images with the enciphering planned by `planner` (null: done
 * now): `placed` gets a null `cipher` and the size the job will make; an
 * image with inline data gets a "data" property of that size whose bytes
 * are left for the caller to fill (see image_aes_add_cipher_data), so that
 * the data is neither read nor moved. */
int fit_cipher_images_planned(const char *keydir, void *keydest, void *fit, const void *data_file,
			      uint64_t data_file_size, image_cipher_plan_fn planner,
			      void *planner_arg, fit_ciphered_fn placed, void *arg, int *count);

/* payloadcrypt's fit_image_decrypt_data with the control tree `keys` given
 * rather than the platform's, and the plain data handed to `sink` (null:
 * returned whole in a fresh buffer). */
int fit_image_decrypt_with(const void *fit, int image_noffset, int cipher_noffset, const void *keys,
			   const void *data_ciphered, uint64_t size_ciphered,
			   image_plain_sink_fn sink, void *sink_arg, void **data_unciphered,
			   uint64_t *size_unciphered);

/* RSA operations that stand behind the rsa2048, rsa3072 and rsa4096 rows. */
int rsa_sign(sign_context *info, const data_region *region, int region_count, uint8_t **sigp,
	     uint32_t *sig_len);
int rsa_add_verify_data(sign_context *info, void *keydest);
int rsa_verify(sign_context *info, const data_region *region, int region_count, const uint8_t *sig,
	       uint32_t sig_len);

#ifdef __cplusplus
}
#endif

#endif
