// SPDX-License-Identifier: BSD-2-Clause
// The hash nodes of an image checked over data in pieces give the verdict,
// the count of authenticating matches and the reason that the whole-data
// check gives, or leave the verdict to it where a node fails whatever the
// data.
#include "imagelib.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct hash_spec {
	const char *name;
	const char *algo; // null: no algo property
	int value;        // 0 the digest, 1 a changed digest, 2 no value, 3 one byte short
};

// An image node with the given hash nodes over `data`, and another subnode
// that is no hash node.
bytes image_tree(const bytes &data, const std::vector<hash_spec> &hashes)
{
	bytes t(4096);
	EXPECT_EQ(fdt_create_empty_tree(t.data(), int(t.size())), 0);
	const int image = fdt_add_subnode(t.data(), 0, "kernel");
	EXPECT_GE(fdt_add_subnode(t.data(), image, "cipher"), 0);
	for (const hash_spec &h : hashes) {
		const int node = fdt_add_subnode(t.data(), image, h.name);
		EXPECT_GE(node, 0);
		if (h.algo) {
			EXPECT_EQ(fdt_setprop_string(t.data(), node, "algo", h.algo), 0);
		}
		uint8_t digest[64] = {};
		int len = h.algo ? fit_hash_digest(h.algo, data.data(), data.size(), digest) : 4;
		len = len < 0 ? 4 : len;
		if (h.value == 1)
			digest[len - 1] ^= 1;
		if (h.value == 3)
			len--;
		if (h.value != 2) {
			EXPECT_EQ(fdt_setprop(t.data(), node, "value", digest, len), 0);
		}
	}
	return t;
}

struct verdict {
	int result, crypto;
	std::string reason;
};

verdict whole_check(const bytes &t, const bytes &data, bool skip_unfilled)
{
	verdict v{};
	char reason[256] = "";
	v.result = fit_image_check_hashes(t.data(), fdt_path_offset(t.data(), "/kernel"),
					  data.data(), data.size(), skip_unfilled, &v.crypto,
					  reason, sizeof(reason));
	v.reason = v.result < 0 ? reason : "";
	return v;
}

// The stream over `data` cut at `cuts`; result -2 when begin gave up.
verdict streamed_check(const bytes &t, const bytes &data, bool skip_unfilled,
		       const std::vector<size_t> &cuts, size_t leave_out = 0)
{
	verdict v{};
	fit_hash_stream *s = fit_hash_stream_begin(t.data(), fdt_path_offset(t.data(), "/kernel"),
						   data.size(), skip_unfilled);
	if (!s)
		return {-2, 0, ""};
	size_t at = 0;
	for (size_t cut : cuts) {
		EXPECT_EQ(fit_hash_stream_update(s, data.data() + at, cut - at), 0);
		at = cut;
	}
	EXPECT_EQ(fit_hash_stream_update(s, data.data() + at, data.size() - at - leave_out), 0);
	char reason[256] = "";
	v.result = fit_hash_stream_end(s, &v.crypto, reason, sizeof(reason));
	v.reason = v.result < 0 ? reason : "";
	fit_hash_stream_free(s);
	return v;
}

TEST(fit_hash_stream, agrees_with_the_whole_data_check)
{
	bytes data(5000);
	std::iota(data.begin(), data.end(), uint8_t(11));
	const struct {
		const char *what;
		std::vector<hash_spec> hashes;
		bool skip_unfilled;
		bool gives_up;   // some node fails whatever the data
		int refused = 0; // what the whole check then says
	} cases[] = {
		{"no hash nodes", {}, true, false},
		{"every algorithm matching",
		 {{"hash-1", "sha256", 0},
		  {"hash-2", "crc32", 0},
		  {"hash-3", "md5", 0},
		  {"hash-4", "sha1", 0},
		  {"hash-5", "sha384", 0},
		  {"hash-6", "sha512", 0}},
		 true,
		 false},
		{"crc32 changed after a match",
		 {{"hash-1", "sha256", 0}, {"hash-2", "crc32", 1}},
		 true,
		 false},
		{"the first of two changed is reported",
		 {{"hash-1", "md5", 1}, {"hash-2", "sha512", 1}},
		 true,
		 false},
		{"value one byte short", {{"hash", "sha1", 3}}, true, false},
		{"an unfilled node skipped",
		 {{"hash-1", "sha256", 2}, {"hash-2", "crc32", 0}},
		 true,
		 false},
		{"an unfilled node counted",
		 {{"hash-1", "sha256", 2}},
		 false,
		 true,
		 -FIT_ERR_INVALID},
		{"unknown algorithm",
		 {{"hash-1", "sha256", 0}, {"hash-2", "sha3", 0}},
		 true,
		 true,
		 -FIT_ERR_INVALID},
		{"no algorithm", {{"hash-1", nullptr, 0}}, true, true, -FIT_ERR_INVALID},
		{"unit address", {{"hash@1", "sha256", 0}}, true, true, -FIT_ERR_UNIT_ADDRESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const bytes t = image_tree(data, c.hashes);
		const verdict whole = whole_check(t, data, c.skip_unfilled);
		const verdict streamed = streamed_check(t, data, c.skip_unfilled, {1, 64, 4097});
		if (c.gives_up) {
			EXPECT_EQ(streamed.result, -2);
			EXPECT_EQ(whole.result, c.refused) << "the whole check must then refuse";
			continue;
		}
		EXPECT_EQ(streamed.result, whole.result);
		EXPECT_EQ(streamed.crypto, whole.crypto);
		EXPECT_EQ(streamed.reason, whole.reason);
	}
	// A changed value is told apart from a node that cannot be checked.
	EXPECT_EQ(whole_check(image_tree(data, {{"hash-1", "sha256", 1}}), data, true).result,
		  -FIT_ERR_MISMATCH);
	// The ones that match must say so, or the comparison proves little.
	const bytes all = image_tree(data, {{"hash-1", "sha256", 0}, {"hash-2", "crc32", 0}});
	EXPECT_EQ(streamed_check(all, data, true, {}).result, 2);
	EXPECT_EQ(streamed_check(all, data, true, {}).crypto, 1);
}

TEST(fit_hash_stream, data_that_stops_short_fails)
{
	bytes data(300, 7);
	const bytes t = image_tree(data, {{"hash-1", "crc32", 0}});
	const verdict v = streamed_check(t, data, true, {100}, 1);
	EXPECT_EQ(v.result, -FIT_ERR_IO);
	EXPECT_NE(v.reason.find("hash node 'hash-1' (crc32)"), std::string::npos) << v.reason;
}

} // namespace
