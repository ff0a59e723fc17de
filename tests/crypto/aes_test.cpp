// SPDX-License-Identifier: BSD-2-Clause
// The image library's AES services on their own: round trips, and refusals
// of keys, IVs and data that do not fit the row, with every buffer exactly
// as long as its content so that a read past it is caught under ASan.
#include "payloadcrypt.h"
#include "crypto/aes.h"
#include "test_util.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

namespace {

using namespace bw::test;

// A heap copy of exactly `n` bytes.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t> &bytes)
{
	auto p = std::make_unique<uint8_t[]>(bytes.size());
	if (!bytes.empty())
		std::memcpy(p.get(), bytes.data(), bytes.size());
	return p;
}

std::vector<uint8_t> counting(size_t n, uint8_t start)
{
	std::vector<uint8_t> v(n);
	std::iota(v.begin(), v.end(), start);
	return v;
}

// A request with a sink that keeps the complaints it is told, as an owner
// that shows them would. Not to be moved: the context points at the sink.
struct request {
	std::unique_ptr<uint8_t[]> key, iv;
	std::string complaints;
	fit_messages sink{[](void *arg, int stream, const char *text) {
				  if (stream == 2)
					  *static_cast<std::string *>(arg) += text;
			  },
			  &complaints};
	cipher_context info{};

	request(const cipher_method &row, size_t key_len, size_t iv_len)
		: key(exact(counting(key_len, 1))), iv(exact(counting(iv_len, 101)))
	{
		info.messages = &sink;
		info.key_name = "test";
		info.algo_name = row.name;
		info.cipher = &row;
		info.key = key.get();
		info.key_len = int32_t(key_len);
		info.iv = iv.get();
		info.iv_len = int32_t(iv_len);
	}
};

// Pieces of any size make the bytes one piece makes, both ways: the jobs
// and the plain sink stream what the whole-buffer operations do at once.
TEST(aes_stream, pieces_give_what_the_whole_gives)
{
	const auto key = counting(32, 1), iv = counting(16, 101), plain = counting(1000, 7);
	const auto whole = [&](bw::aes_stream::direction dir, const std::vector<uint8_t> &in) {
		bw::aes_stream s;
		EXPECT_EQ(s.init(EVP_aes_256_cbc(), key.data(), iv.data(), dir), 0);
		std::vector<uint8_t> out(in.size() + 16);
		uint64_t n = 0, last = 0;
		EXPECT_TRUE(s.update(in.data(), in.size(), out.data(), &n));
		EXPECT_TRUE(s.final(out.data() + n, &last));
		out.resize(n + last);
		return out;
	};
	const std::vector<uint8_t> cipher = whole(bw::aes_stream::encipher, plain);
	ASSERT_EQ(cipher.size(), 1008u) << "PKCS#7 pads 1000 bytes to 63 blocks";
	for (const auto dir : {bw::aes_stream::encipher, bw::aes_stream::decipher}) {
		const std::vector<uint8_t> &in = dir == bw::aes_stream::encipher ? plain : cipher;
		bw::aes_stream s;
		ASSERT_EQ(s.init(EVP_aes_256_cbc(), key.data(), iv.data(), dir), 0);
		std::vector<uint8_t> out(in.size() + 16);
		uint64_t at = 0, made = 0;
		for (const uint64_t piece : {1, 15, 16, 17, 100, 1000}) {
			const uint64_t n = std::min<uint64_t>(piece, in.size() - at);
			uint64_t done = 0;
			ASSERT_TRUE(s.update(in.data() + at, n, out.data() + made, &done));
			at += n;
			made += done;
		}
		uint64_t last = 0;
		ASSERT_TRUE(s.final(out.data() + made, &last));
		out.resize(made + last);
		if (dir == bw::aes_stream::encipher) {
			EXPECT_EQ(out, cipher);
		} else {
			// The padding comes out with the data, for the caller to check.
			ASSERT_EQ(out.size(), 1008u);
			EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
			EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(),
						[](uint8_t b) { return b == 8; }));
		}
	}
}

TEST(image_aes, encipher_then_decipher_every_size_and_row)
{
	for (const cipher_method &row : cipher_algos) {
		for (size_t size : {0, 1, 15, 16, 17, 31, 32, 4101}) {
			request r(row, size_t(row.key_len), size_t(row.iv_len));
			const auto plain = counting(size, 7);
			const auto plain_copy = exact(plain);
			void *cipher = nullptr;
			uint64_t cipher_size = 0;
			ASSERT_EQ(image_aes_encrypt(&r.info, plain_copy.get(), size, &cipher,
						    &cipher_size),
				  0);
			// PKCS#7: always a block of padding, partial or whole.
			EXPECT_EQ(cipher_size, (size / 16 + 1) * 16) << row.name << " " << size;
			std::unique_ptr<void, decltype(&std::free)> owned(cipher, std::free);
			if (size) {
				EXPECT_NE(std::memcmp(cipher, plain.data(),
						      std::min<size_t>(size, 16)),
					  0);
			}

			r.info.size_unciphered = size;
			void *back = nullptr;
			uint64_t back_size = 1;
			ASSERT_EQ(
				image_aes_decrypt(&r.info, cipher, cipher_size, &back, &back_size),
				0);
			EXPECT_EQ(back_size, size);
			EXPECT_TRUE(std::equal(plain.begin(), plain.end(),
					       static_cast<uint8_t *>(back)))
				<< row.name << " " << size;
			std::free(back);
		}
	}
}

TEST(image_aes, refuses_what_does_not_fit_the_row)
{
	const cipher_method &row = cipher_algos[2];
	const auto cipher = exact(counting(64, 3));
	const struct {
		const char *what;
		size_t key_len, iv_len;
		uint64_t cipher_size, plain_size;
	} cases[] = {
		{"key one byte short", 31, 16, 64, 50},
		{"empty key", 0, 16, 64, 50},
		{"IV one byte short", 32, 15, 64, 50},
		{"IV one byte long", 32, 17, 64, 50},
		{"ciphertext not whole blocks", 32, 16, 63, 50},
		{"ciphertext of one byte", 32, 16, 1, 1},
		{"plain size beyond the ciphertext", 32, 16, 48, 49},
		{"plain size more than a block short", 32, 16, 64, 47},
		{"no padding at all", 32, 16, 64, 64},
	};
	for (const auto &c : cases) {
		request r(row, c.key_len, c.iv_len);
		r.info.size_unciphered = c.plain_size;
		void *const sentinel = &r;
		void *out = sentinel;
		uint64_t size = 77;
		EXPECT_EQ(image_aes_decrypt(&r.info, cipher.get(), c.cipher_size, &out, &size),
			  -EINVAL)
			<< c.what;
		EXPECT_NE(r.complaints, "") << c.what;
		EXPECT_TRUE(out == sentinel && size == 77) << c.what;

		void *enc = sentinel;
		if (c.key_len < 32 || c.iv_len != 16) {
			EXPECT_EQ(image_aes_encrypt(&r.info, cipher.get(), 16, &enc, &size),
				  -EINVAL)
				<< c.what;
			EXPECT_EQ(enc, sentinel);
		}
	}
}

// Keys longer than the row's are used for their first bytes, as OpenSSL
// takes them; empty data enciphers to a block of padding and back, while
// empty ciphertext, which lacks it, is refused.
TEST(image_aes, longer_key_and_empty_data)
{
	const cipher_method &row = cipher_algos[0];
	request longer(row, 40, 16), exact_len(row, 16, 16);
	const auto plain = counting(100, 9);
	void *c1 = nullptr, *c2 = nullptr;
	uint64_t n1 = 0, n2 = 0;
	ASSERT_EQ(image_aes_encrypt(&longer.info, plain.data(), plain.size(), &c1, &n1), 0);
	ASSERT_EQ(image_aes_encrypt(&exact_len.info, plain.data(), plain.size(), &c2, &n2), 0);
	ASSERT_EQ(n1, n2);
	EXPECT_EQ(std::memcmp(c1, c2, n1), 0);
	std::free(c1);
	std::free(c2);

	exact_len.info.size_unciphered = 0;
	void *cipher = nullptr, *out = nullptr;
	uint64_t cipher_size = 0, size = 5;
	ASSERT_EQ(image_aes_encrypt(&exact_len.info, "", 0, &cipher, &cipher_size), 0);
	std::unique_ptr<void, decltype(&std::free)> owned(cipher, std::free);
	ASSERT_EQ(cipher_size, 16u);
	ASSERT_EQ(image_aes_decrypt(&exact_len.info, cipher, cipher_size, &out, &size), 0);
	EXPECT_EQ(size, 0u);
	EXPECT_NE(out, nullptr);
	std::free(out);

	EXPECT_EQ(image_aes_decrypt(&exact_len.info, "", 0, &out, &size), -EINVAL);
	EXPECT_NE(exact_len.complaints, "");
}

// What a plain sink was handed, joined, with the checks of its contract:
// consecutive pieces of ciphertext, none over the piece size.
struct sink_record {
	const uint8_t *cipher_start = nullptr;
	std::vector<uint8_t> plain;
	uint64_t cipher_seen = 0;
	int calls = 0, fail_at = -1;
	bool in_order = true;
};

int record_piece(void *arg, const void *cipher, uint64_t cipher_size, const void *plain,
		 uint64_t plain_size)
{
	auto &r = *static_cast<sink_record *>(arg);
	if (++r.calls == r.fail_at)
		return -ENOSPC;
	r.in_order = r.in_order && cipher == r.cipher_start + r.cipher_seen &&
		     cipher_size <= IMAGE_PLAIN_PIECE && plain_size <= cipher_size;
	r.cipher_seen += cipher_size;
	const auto *p = static_cast<const uint8_t *>(plain);
	r.plain.insert(r.plain.end(), p, p + plain_size);
	return 0;
}

// Deciphering into a sink gives the bytes that the buffer holds otherwise,
// for sizes around a block and around a piece. Data that goes on after the
// stated plain size is refused by both: by its size before a piece is
// handed over, or, within the last block, by its padding once the sink has
// had every piece.
TEST(image_aes, a_sink_is_handed_what_the_buffer_would_hold)
{
	const cipher_method &row = cipher_algos[2];
	const uint64_t piece = IMAGE_PLAIN_PIECE;
	const struct {
		uint64_t plain, more; // `more` bytes enciphered after the plain data
		int ret;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 0},
		{15, 0, 0},
		{16, 0, 0},
		{17, 0, 0},
		{piece - 16, 0, 0},
		{piece, 0, 0},
		{piece + 1, 0, 0},
		{100, 3 * 16 + 5, -EINVAL},
		{0, 40, -EINVAL},
		{2 * piece + 17, piece, -EINVAL},
		{piece + 1, 2, -EBADMSG},
		{piece - 16, 15, -EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.plain) + " + " + std::to_string(c.more));
		request r(row, size_t(row.key_len), size_t(row.iv_len));
		const auto whole = counting(size_t(c.plain + c.more), 3);
		void *cipher = nullptr;
		uint64_t cipher_size = 0;
		ASSERT_EQ(image_aes_encrypt(&r.info, whole.data(), whole.size(), &cipher,
					    &cipher_size),
			  0);
		std::unique_ptr<void, decltype(&std::free)> owned(cipher, std::free);
		const auto stored =
			exact(std::vector<uint8_t>(static_cast<uint8_t *>(cipher),
						   static_cast<uint8_t *>(cipher) + cipher_size));
		r.info.size_unciphered = c.plain;

		sink_record rec;
		rec.cipher_start = stored.get();
		r.info.plain_sink = record_piece;
		r.info.plain_sink_arg = &rec;
		void *out = &rec;
		uint64_t out_size = 0;
		int ret = image_aes_decrypt(&r.info, stored.get(), cipher_size, &out, &out_size);
		r.info.plain_sink = nullptr;
		EXPECT_EQ(r.complaints != "", c.ret != 0);
		ASSERT_EQ(ret, c.ret);
		EXPECT_TRUE(rec.in_order);
		EXPECT_EQ(rec.cipher_seen, c.ret == -EINVAL ? 0 : cipher_size);
		void *buffer = nullptr;
		ret = image_aes_decrypt(&r.info, stored.get(), cipher_size, &buffer, &out_size);
		EXPECT_EQ(ret, c.ret);
		if (c.ret) {
			EXPECT_EQ(buffer, nullptr);
			continue;
		}
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(out_size, c.plain);
		EXPECT_TRUE(std::equal(rec.plain.begin(), rec.plain.end(), whole.begin(),
				       whole.begin() + long(c.plain)) &&
			    rec.plain.size() == c.plain);
		EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + long(c.plain),
				       static_cast<uint8_t *>(buffer)));
		std::free(buffer);
	}
}

TEST(image_aes, a_failing_sink_stops_deciphering_with_its_error)
{
	const cipher_method &row = cipher_algos[0];
	request r(row, size_t(row.key_len), size_t(row.iv_len));
	const auto plain = counting(3 * IMAGE_PLAIN_PIECE, 1);
	void *cipher = nullptr;
	uint64_t cipher_size = 0;
	ASSERT_EQ(image_aes_encrypt(&r.info, plain.data(), plain.size(), &cipher, &cipher_size), 0);
	std::unique_ptr<void, decltype(&std::free)> owned(cipher, std::free);
	r.info.size_unciphered = plain.size();
	sink_record rec;
	rec.cipher_start = static_cast<uint8_t *>(cipher);
	rec.fail_at = 2;
	r.info.plain_sink = record_piece;
	r.info.plain_sink_arg = &rec;
	void *out = &rec;
	uint64_t out_size = 7;
	EXPECT_EQ(image_aes_decrypt(&r.info, cipher, cipher_size, &out, &out_size), -ENOSPC);
	EXPECT_EQ(rec.calls, 2);
	EXPECT_TRUE(out == &rec && out_size == 7);
}

// The jobs a planner was handed, owned.
struct plan_record {
	std::vector<image_cipher_job *> jobs;
	int result = 0;
	~plan_record()
	{
		for (image_cipher_job *job : jobs)
			image_cipher_job_free(job);
	}
};

int record_plan(void *arg, image_cipher_job *job)
{
	auto &r = *static_cast<plan_record *>(arg);
	r.jobs.push_back(job);
	return r.result;
}

// Plans the encipherment of `size` bytes under `r`: the job, or null.
image_cipher_job *plan(request &r, plan_record &rec, size_t size, int *ret)
{
	void *cipher = &rec;
	uint64_t cipher_size = 0;
	const auto plain = counting(size, 7);
	r.info.planner = record_plan;
	r.info.planner_arg = &rec;
	*ret = image_aes_encrypt(&r.info, plain.data(), size, &cipher, &cipher_size);
	r.info.planner = nullptr;
	if (*ret)
		return nullptr;
	EXPECT_EQ(cipher, nullptr);
	EXPECT_EQ(cipher_size, (size / 16 + 1) * 16);
	return rec.jobs.empty() ? nullptr : rec.jobs.back();
}

// A planned job, fed in uneven pieces, makes the very bytes that enciphering
// at once makes, for every row and sizes around a block.
TEST(image_aes, a_planned_job_makes_what_enciphering_makes)
{
	for (const cipher_method &row : cipher_algos) {
		for (size_t size : {0, 1, 15, 16, 17, 4101}) {
			SCOPED_TRACE(std::string(row.name) + " " + std::to_string(size));
			request r(row, size_t(row.key_len), size_t(row.iv_len));
			plan_record rec;
			int ret = 0;
			image_cipher_job *job = plan(r, rec, size, &ret);
			ASSERT_EQ(ret, 0);
			ASSERT_NE(job, nullptr);
			EXPECT_EQ(image_cipher_job_plain_size(job), size);
			EXPECT_EQ(image_cipher_job_cipher_size(job), (size / 16 + 1) * 16);

			const auto plain = counting(size, 7);
			std::vector<uint8_t> made;
			size_t at = 0;
			for (size_t step : {size_t(1), size_t(7), size_t(16), size_t(3000), size}) {
				const size_t n = std::min(step, size - at);
				std::vector<uint8_t> out(n + 16);
				uint64_t got = 0;
				ASSERT_EQ(image_cipher_job_update(job, plain.data() + at, n,
								  out.data(), &got),
					  0);
				made.insert(made.end(), out.begin(), out.begin() + long(got));
				at += n;
			}
			uint8_t last[16];
			uint64_t got = 0;
			ASSERT_EQ(image_cipher_job_final(job, last, &got), 0);
			made.insert(made.end(), last, last + got);

			void *cipher = nullptr;
			uint64_t cipher_size = 0;
			ASSERT_EQ(image_aes_encrypt(&r.info, plain.data(), size, &cipher,
						    &cipher_size),
				  0);
			EXPECT_TRUE(made.size() == cipher_size &&
				    std::memcmp(made.data(), cipher, cipher_size) == 0);
			std::free(cipher);
		}
	}
}

// More data than planned, too little, a second end, and a planner that
// refuses, each fail without making a byte.
TEST(image_aes, a_job_takes_only_the_data_planned)
{
	const cipher_method &row = cipher_algos[0];
	request r(row, size_t(row.key_len), size_t(row.iv_len));
	const auto plain = counting(40, 1);
	uint8_t out[80];
	uint64_t got = 9;
	int ret = 0;

	plan_record over;
	image_cipher_job *job = plan(r, over, 32, &ret);
	ASSERT_NE(job, nullptr);
	EXPECT_EQ(image_cipher_job_update(job, plain.data(), 40, out, &got), -EINVAL);
	EXPECT_EQ(got, 0u);
	ASSERT_EQ(image_cipher_job_update(job, plain.data(), 20, out, &got), 0);
	EXPECT_EQ(got, 16u);
	EXPECT_EQ(image_cipher_job_final(job, out, &got), -EINVAL);
	ASSERT_EQ(image_cipher_job_update(job, plain.data() + 20, 12, out, &got), 0);
	ASSERT_EQ(image_cipher_job_final(job, out, &got), 0);
	EXPECT_EQ(image_cipher_job_final(job, out, &got), -EINVAL);
	EXPECT_EQ(image_cipher_job_update(job, plain.data(), 0, out, &got), -EINVAL);

	plan_record refused;
	refused.result = -ENOSPC;
	EXPECT_EQ(plan(r, refused, 32, &ret), nullptr);
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ(refused.jobs.size(), 1u); // handed over all the same, and freed
}

// A job planned for an image node knows its name; the tree it goes into
// gets room for the ciphertext in place of the data, and every other
// property as it was.
TEST(image_aes, planned_inline_data_leaves_room_and_keeps_the_rest)
{
	std::vector<uint8_t> fit(4096);
	ASSERT_EQ(fdt_create_empty_tree(fit.data(), int(fit.size())), 0);
	const int images = fdt_add_subnode(fit.data(), 0, "images");
	const int node = fdt_add_subnode(fit.data(), images, "kernel");
	const auto data = counting(100, 5);
	ASSERT_EQ(fdt_setprop_string(fit.data(), node, "description", "k"), 0);
	ASSERT_EQ(fdt_setprop(fit.data(), node, "data", data.data(), int(data.size())), 0);
	ASSERT_EQ(fdt_setprop_string(fit.data(), node, "type", "kernel"), 0);
	ASSERT_GE(fdt_add_subnode(fit.data(), node, "cipher"), 0);

	const cipher_method &row = cipher_algos[0];
	request r(row, size_t(row.key_len), size_t(row.iv_len));
	r.info.blob = fit.data();
	r.info.node = node;
	r.info.size_unciphered = data.size();
	plan_record rec;
	int ret = 0;
	image_cipher_job *job = plan(r, rec, data.size(), &ret);
	ASSERT_NE(job, nullptr);
	EXPECT_STREQ(image_cipher_job_image(job), "kernel");

	ASSERT_EQ(image_aes_add_cipher_data(&r.info, nullptr, fit.data(), node, nullptr,
					    image_cipher_job_cipher_size(job)),
		  0);
	ASSERT_EQ(fdt_check_full(fit.data(), fit.size()), 0);
	const int at = fdt_path_offset(fit.data(), "/images/kernel");
	int len = 0;
	EXPECT_NE(fdt_getprop(fit.data(), at, "data", &len), nullptr);
	EXPECT_EQ(len, 112);
	uint64_t plain_size = 0;
	ASSERT_EQ(fit_image_get_data_size_unciphered(fit.data(), at, &plain_size), 0);
	EXPECT_EQ(plain_size, 100u);
	EXPECT_STREQ(static_cast<const char *>(fdt_getprop(fit.data(), at, "description", nullptr)),
		     "k");
	EXPECT_STREQ(static_cast<const char *>(fdt_getprop(fit.data(), at, "type", nullptr)),
		     "kernel");
	EXPECT_GE(fdt_subnode_offset(fit.data(), at, "cipher"), 0);
}

TEST(fit_cipher_props, algo_and_plain_size_are_read_strictly)
{
	std::vector<uint8_t> t(1024);
	ASSERT_EQ(fdt_create_empty_tree(t.data(), int(t.size())), 0);
	const int n = fdt_add_subnode(t.data(), 0, "image");
	ASSERT_GE(n, 0);
	const char *algo = nullptr;
	uint64_t size = 0;
	EXPECT_NE(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	EXPECT_NE(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);

	ASSERT_EQ(fdt_setprop(t.data(), n, "algo", "aes128", 6), 0); // no NUL
	EXPECT_NE(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	ASSERT_EQ(fdt_setprop_string(t.data(), n, "algo", "aes128"), 0);
	EXPECT_EQ(fit_payloadcrypt_get_algo(t.data(), n, &algo), 0);
	EXPECT_STREQ(algo, "aes128");

	ASSERT_EQ(fdt_setprop_u64(t.data(), n, "data-size-unciphered", 5), 0);
	EXPECT_NE(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);
	ASSERT_EQ(fdt_setprop_u32(t.data(), n, "data-size-unciphered", 0xfffffff0u), 0);
	EXPECT_EQ(fit_image_get_data_size_unciphered(t.data(), n, &size), 0);
	EXPECT_EQ(size, 0xfffffff0u);
}

} // namespace
