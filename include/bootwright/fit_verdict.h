/* SPDX-License-Identifier: BSD-2-Clause */
/* The verdict of a loader that boots a FIT: configuration signatures, the
 * required signatures of images, and the hash nodes that bind each image's
 * data (inline or external) to the signatures. */
#ifndef BOOTWRIGHT_FIT_VERDICT_H
#define BOOTWRIGHT_FIT_VERDICT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fit_verdict_value {
	FIT_VERDICT_VERIFIED = 0, /* a required signature verified */
	FIT_VERDICT_FAILED = 1,
	FIT_VERDICT_NOT_REQUIRED = 2, /* no key is required for it; its hashes match */
};

/* One signature node of an image or configuration, as verification left
 * it. */
typedef struct fit_signature_outcome {
	const char *node;          /* the signature node's name */
	const char *algo;          /* its "algo", or null */
	const char *key_name_hint; /* its "key-name-hint", or null */
	int32_t checked;           /* tried against a key the control tree requires */
	int32_t verified;          /* and verified by it */
	const char *key;           /* the name of that key node, or null */
	/* Verified with a hash weaker than the one its key node was published
	 * for (its "algo"): a sha1 signature over a sha256 key. */
	int32_t weaker_than_key;
	const char *key_algo; /* that key node's "algo", or null */
} fit_signature_outcome;

/* One image or configuration judged. The strings and the array live until
 * the report function returns. */
typedef struct fit_verdict {
	const char *what;   /* "image" or "configuration" */
	const char *name;   /* the node's name */
	int32_t verdict;    /* enum fit_verdict_value */
	const char *reason; /* why it failed, or what was checked; may be null */
	const fit_signature_outcome *signatures; /* its signature nodes, in tree order */
	int32_t signature_count;
} fit_verdict;

typedef void (*fit_verdict_fn)(void *arg, const fit_verdict *verdict);

/* Judges `fit` (`fit_size` bytes: the tree and any external data after it)
 * against the control tree `keys` (`keys_size` bytes), as a loader that
 * boots configuration `config` would, or every configuration when `config`
 * is null:
 * - each configuration's signatures against the keys required for "conf"
 *   (all of them, or any one with required-mode "any"), with its signed
 *   node list covering every image it names and their hash nodes;
 * - each image (those `config` names, or every image) against the keys
 *   required for "image", each key by a signature of its own;
 * - every hash node of those images over the image's data, wherever it
 *   lies; an image that a configuration needing a key names must have a
 *   sha1, sha256, sha384 or sha512 hash node (crc32 and md5 are checked but
 *   authenticate nothing);
 * - each ciphered image's cipher node: a cipher of the table named exactly,
 *   a 16-byte IV, and no IV in the FIT where the control tree's key node
 *   holds one; an image that its own signatures verify while no key is
 *   required for configurations (which would cover the cipher node) must
 *   take its IV from the control tree and decipher with the control tree's
 *   key, padding and all, to just "data-size-unciphered" bytes;
 * - node names under /images and /configurations without unit addresses.
 * `report` (may be null) is called once per image and configuration, in
 * that order. The signature checks print their progress lines on standard
 * output meanwhile, as the modules do.
 * Returns 0 when nothing failed, 1 when something did, or before anything
 * is judged: -ENOEXEC when `fit` is not a FIT, -EINVAL when `keys` is not a
 * device tree, -ENOKEY when it holds no public key or requires none (then
 * nothing would be checked), -EKEYREJECTED when a key node's "required" is
 * neither "conf" nor "image", -ENOENT when `config` is not a configuration
 * of `fit`. */
int fit_loader_verify(const void *fit, uint64_t fit_size, const void *keys, uint64_t keys_size,
		      const char *config, fit_verdict_fn report, void *arg);

/* fit_loader_verify, with digests of image data known in advance (`known`,
 * `known_count` entries; see fit_known_digest in imagelib.h): a hash of
 * exactly an entry's bytes under its algorithm is answered from it instead
 * of reading the data again. The caller answers for each being right. The
 * progress lines go to `messages` (see fit_messages in imagelib.h; null:
 * nowhere) instead of standard output. */
struct fit_known_digest;
struct fit_messages;
int fit_loader_verify_known(const void *fit, uint64_t fit_size, const void *keys,
			    uint64_t keys_size, const char *config,
			    const struct fit_known_digest *known, int32_t known_count,
			    fit_verdict_fn report, void *arg, const struct fit_messages *messages);

#ifdef __cplusplus
}
#endif

#endif
