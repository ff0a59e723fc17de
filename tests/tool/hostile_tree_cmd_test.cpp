// SPDX-License-Identifier: BSD-2-Clause
// Trees built to lead a tree walker astray, run through every fit command
// both as the FIT and as the control tree: each ends with a message naming
// the file, never a crash or a hang.
#include "run_tool.h"

#include "fit_verdict.h"
#include "imagelib.h"

#include <string>
#include <vector>

namespace {

using namespace bw::test;

const std::string hostile_dir = std::string(BW_SOURCE_DIR) + "/fuzz/regress/tree";

std::vector<std::vector<std::string>> commands_on(const std::string &fit, const std::string &keys,
						  const scratch_dir &dir)
{
	const std::string key_dir = std::string(BW_FIXTURE_DIR);
	return {
		{"fit", "verify", "--keys", keys, fit},
		{"fit", "verify", "--keys", keys, "--config", "conf-1", fit},
		{"fit", "decrypt", "--keys", keys, "--image", "kernel", "--output",
		 dir.file("plain"), fit},
		{"fit", "sign", "--key-dir", key_dir, "--keys", keys, "--output",
		 dir.file("signed"), fit},
		{"fit", "encrypt", "--key-dir", key_dir, "--keys", keys, "--output",
		 dir.file("enc"), fit},
	};
}

TEST(hostile_tree, every_fit_command_refuses_it_with_a_message)
{
	const auto names = files_in(hostile_dir);
	ASSERT_FALSE(names.empty());
	for (const std::string &name : names) {
		// Copies: a command that wrongly accepted the tree would write
		// keys into it.
		scratch_dir dir;
		const std::string path = dir.file(name);
		write_file(path, read_file(hostile_dir + "/" + name));
		const std::string good = dir.file("good.itb");
		write_file(good, read_file(fixture_path("roundtrip.dtb")));
		const std::string good_keys = dir.file("good-keys.dtb");
		write_file(good_keys, read_file(fixture_path("keys-one.dtb")));
		scratch_dir out;
		for (const bool as_fit : {true, false}) {
			const std::string fit = as_fit ? path : good;
			const std::string keys = as_fit ? good_keys : path;
			for (const auto &args : commands_on(fit, keys, out)) {
				const tool_result r = run_tool(args);
				EXPECT_EQ(r.status, 2) << name << " " << args[1] << "\n"
						       << r.out << r.err;
				EXPECT_NE(r.err.find(path + ": "), std::string::npos)
					<< name << " " << args[1] << r.err;
			}
		}
		// The check's own verdict: not a usable FIT.
		const tool_result r = run_tool({"fit", "check", path});
		EXPECT_EQ(r.status, 1) << name << r.out << r.err;
		EXPECT_EQ(r.out.rfind("error: /: ", 0), 0u) << r.out;
		EXPECT_NE(r.out.find("\n" + path + ": not a usable FIT (1 error)\n"),
			  std::string::npos)
			<< r.out;
		EXPECT_TRUE(files_in(out.path()).empty()) << name;
		EXPECT_EQ(read_file(path), read_file(hostile_dir + "/" + name)) << name;
	}
}

TEST(hostile_tree, the_library_checks_refuse_it)
{
	for (const std::string &name : files_in(hostile_dir)) {
		const auto blob = read_file(hostile_dir + "/" + name);
		EXPECT_LT(fdt_check_sound(blob.data(), blob.size()), 0) << name;
		EXPECT_LT(fit_check_format(blob.data(), blob.size()), 0) << name;
		tree_region regions[8];
		char path[64];
		char root[] = "/";
		char *inc[] = {root};
		EXPECT_LT(fdt_find_regions(blob.data(), inc, 1, nullptr, 0, regions, 8, path,
					   sizeof(path), 1),
			  0)
			<< name;
		const auto keys = read_file(fixture_path("keys-one.dtb"));
		const auto fit = read_file(fixture_path("roundtrip.dtb"));
		EXPECT_EQ(fit_loader_verify(blob.data(), blob.size(), keys.data(), keys.size(),
					    nullptr, nullptr, nullptr),
			  -ENOEXEC)
			<< name;
		EXPECT_EQ(fit_loader_verify(fit.data(), fit.size(), blob.data(), blob.size(),
					    nullptr, nullptr, nullptr),
			  -EINVAL)
			<< name;
	}
}

TEST(hostile_tree, a_blob_shorter_than_a_header_is_not_read_as_one)
{
	// A sound tree whose caller says fewer bytes than a header are at hand:
	// refused on the size alone (ASan sees any read past the copy).
	const auto fit = read_file(fixture_path("roundtrip.dtb"));
	for (size_t size : {size_t(0), size_t(1), size_t(39)}) {
		std::vector<uint8_t> head(fit.begin(), fit.begin() + long(size));
		EXPECT_EQ(fit_check_format(head.data(), size), -ENOEXEC) << size;
		EXPECT_LT(fdt_check_sound(head.data(), size), 0) << size;
	}
}

} // namespace
