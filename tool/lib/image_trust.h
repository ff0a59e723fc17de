/* SPDX-License-Identifier: BSD-2-Clause */
// Whether the data of one image may be written out: fit decrypt and fit
// extract write only what a loader would accept.
#ifndef BOOTWRIGHT_TOOL_IMAGE_TRUST_H
#define BOOTWRIGHT_TOOL_IMAGE_TRUST_H

#include <cstdint>
#include <string>

namespace bw::tool {

struct trust_request {
	const std::string &fit_path;
	const void *fit;
	uint64_t fit_size; // the tree and the data after it
	const void *keys;  // the control tree, or null
	uint64_t keys_size;
	const std::string &image;
	int node;            // the image's node
	bool unverified;     // the user takes data that nothing authenticates
	const char *refusal; // ends a refusal: "not deciphered", "nothing written"
};

// When the control tree requires keys, the image must pass the loader's
// verdict: that of a configuration naming it when configuration keys are
// required, else its own. Otherwise its stored data must have a sha1,
// sha256, sha384 or sha512 hash value (whether it matches is the caller's
// check), unless `unverified`. False after saying why.
bool image_trusted(const trust_request &req);

} // namespace bw::tool

#endif
