/* SPDX-License-Identifier: BSD-2-Clause */
// Small helpers shared by the host test suites.
#ifndef BOOTWRIGHT_TEST_UTIL_H
#define BOOTWRIGHT_TEST_UTIL_H

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bw::test {

inline std::string fixture_path(const std::string &name)
{
	return std::string(BW_FIXTURE_DIR) + "/" + name;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << "cannot read " << path;
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A fixture tree, with `extra` bytes of room so a test can edit it.
inline std::vector<uint8_t> load_tree(const std::string &name, size_t extra = 0)
{
	std::vector<uint8_t> raw = read_file(fixture_path(name));
	if (extra == 0 || raw.empty())
		return raw;
	std::vector<uint8_t> tree(raw.size() + extra);
	EXPECT_EQ(fdt_open_into(raw.data(), tree.data(), int(tree.size())), 0);
	return tree;
}

inline int node_at(const std::vector<uint8_t> &tree, const char *path)
{
	const int node = fdt_path_offset(tree.data(), path);
	EXPECT_GE(node, 0) << path;
	return node;
}

inline std::string path_of(const std::vector<uint8_t> &tree, int node)
{
	char buf[512];
	EXPECT_EQ(fdt_get_path(tree.data(), node, buf, sizeof(buf)), 0);
	return buf;
}

// The bytes of a property, writable in place.
inline uint8_t *prop_bytes(std::vector<uint8_t> &tree, const char *path, const char *name,
			   int *len = nullptr)
{
	int l = 0;
	void *p = fdt_getprop_w(tree.data(), node_at(tree, path), name, &l);
	EXPECT_NE(p, nullptr) << path << ":" << name;
	if (len)
		*len = l;
	return static_cast<uint8_t *>(p);
}

// Runs `fn` and returns what it printed on standard output.
template <typename Fn>
std::string stdout_of(Fn &&fn)
{
	testing::internal::CaptureStdout();
	fn();
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

} // namespace bw::test

#endif
