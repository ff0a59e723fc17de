// SPDX-License-Identifier: BSD-2-Clause
// Output paths under faults: a full disk, failing fsync and rename, a
// directory where nothing can be created, and signals at chosen moments.
// Whatever happens, the FIT and the control tree stay byte for byte as they
// were and no staged file is left behind (or, after SIGKILL, the next run
// removes it). And inputs that shrink while a command reads them.
#include "fit_layouts.h"
#include "run_tool.h"
#include "sfp_reference.h"

#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bw::test;

struct fault {
	const char *what;
	std::vector<std::string> env;
	bool killed; // the process dies without a chance to clean up
};

const fault sign_faults[] = {
	{"no space at all", {"BW_FAULT_SPACE=0"}, false},
	{"no space after 1000 bytes", {"BW_FAULT_SPACE=1000"}, false},
	{"no space in the second file", {"BW_FAULT_SPACE=4000"}, false},
	{"the first fsync fails", {"BW_FAULT_FSYNC=1"}, false},
	{"the second fsync fails", {"BW_FAULT_FSYNC=2"}, false},
	{"the first rename fails", {"BW_FAULT_RENAME=1"}, false},
	{"the second rename fails", {"BW_FAULT_RENAME=2"}, false},
	{"nothing can be created beside the files", {"BW_FAULT_CREATE=30"}, false},
	{"SIGINT while writing", {"BW_FAULT_SIGNAL=2:2"}, false},
	{"SIGTERM while writing", {"BW_FAULT_SIGNAL=1:15"}, false},
	{"SIGKILL while writing", {"BW_FAULT_SIGNAL=2:9"}, true},
};

// Deciphering writes one file, its plain data (3000 bytes) in one write.
const fault decrypt_faults[] = {
	{"no space at all", {"BW_FAULT_SPACE=0"}, false},
	{"no space after 1000 bytes", {"BW_FAULT_SPACE=1000"}, false},
	{"the fsync fails", {"BW_FAULT_FSYNC=1"}, false},
	{"the rename fails", {"BW_FAULT_RENAME=1"}, false},
	{"nothing can be created beside the file", {"BW_FAULT_CREATE=30"}, false},
	{"SIGINT while writing", {"BW_FAULT_SIGNAL=1:2"}, false},
	{"SIGKILL while writing", {"BW_FAULT_SIGNAL=1:9"}, true},
};

struct command_case {
	const char *what;
	std::vector<std::string> args; // {FIT}, {KEYS} and {OUT} stand for the files
	const char *fixture, *keys_fixture;
	const fault *faults;
	size_t fault_count;
	// The files of the directory after a success.
	std::vector<std::string> after;
};

const command_case commands[] = {
	{"fit sign",
	 {"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", "{KEYS}", "--require", "conf",
	  "{FIT}"},
	 "roundtrip.dtb",
	 "keys-one.dtb",
	 sign_faults,
	 std::size(sign_faults),
	 {"fit.itb", "keys.dtb"}},
	{"fit encrypt",
	 {"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", "{KEYS}", "{FIT}"},
	 "cipher-plain.dtb",
	 "keys-one.dtb",
	 sign_faults,
	 std::size(sign_faults),
	 {"fit.itb", "keys.dtb"}},
	{"fit decrypt",
	 {"fit", "decrypt", "--unverified", "--keys", "{KEYS}", "--image", "aes128", "-o", "{OUT}",
	  "{FIT}"},
	 "cipher-fit.dtb",
	 "cipher-keys.dtb",
	 decrypt_faults,
	 std::size(decrypt_faults),
	 {"fit.itb", "keys.dtb", "out.bin"}},
};

std::vector<std::string> with_files(const std::vector<std::string> &args, const std::string &fit,
				    const std::string &keys, const std::string &out)
{
	std::vector<std::string> res;
	for (const std::string &a : args)
		res.push_back(a == "{FIT}" ? fit : a == "{KEYS}" ? keys : a == "{OUT}" ? out : a);
	return res;
}

TEST(output_faults, leave_the_files_as_they_were)
{
	const std::string shim = "LD_PRELOAD=" BW_FAULT_SHIM;
	// A preloaded library would come before the sanitizer's runtime.
	const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
	for (const command_case &c : commands) {
		for (const fault &f : std::vector<fault>(c.faults, c.faults + c.fault_count)) {
			SCOPED_TRACE(std::string(c.what) + ", " + f.what);
			scratch_dir dir;
			const std::string fit = dir.file("fit.itb"), keys = dir.file("keys.dtb");
			const auto args = with_files(c.args, fit, keys, dir.file("out.bin"));
			const tree fit_before = read_file(fixture_path(c.fixture));
			const tree keys_before = read_file(fixture_path(c.keys_fixture));
			write_file(fit, fit_before);
			write_file(keys, keys_before);
			std::vector<std::string> env = f.env;
			env.push_back(shim);
			env.push_back(asan);
			const tool_result r = run_tool(args, env);
			EXPECT_NE(r.status, 0) << r.out << r.err;
			EXPECT_TRUE(read_file(fit) == fit_before);
			EXPECT_TRUE(read_file(keys) == keys_before);
			if (!f.killed) {
				EXPECT_EQ(files_in(dir.path()),
					  (std::vector<std::string>{"fit.itb", "keys.dtb"}));
				if (r.signal == 0) {
					EXPECT_NE(r.err, "") << "a failure says why";
				}
				continue;
			}
			EXPECT_EQ(r.signal, SIGKILL);
			EXPECT_GT(files_in(dir.path()).size(), 2u)
				<< "SIGKILL left its staged files";
			// The next run removes what the killed one left, and succeeds.
			const tool_result again = run_tool(args);
			EXPECT_EQ(again.status, 0) << again.err;
			EXPECT_EQ(files_in(dir.path()), c.after);
		}
	}
}

// The environment that preloads the fault shim, with `asan` added to the
// sanitizer's options.
std::vector<std::string> shim_env(std::vector<std::string> env, const std::string &asan = "")
{
	env.push_back("LD_PRELOAD=" BW_FAULT_SHIM);
	// A preloaded library would come before the sanitizer's runtime.
	env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0" + asan);
	return env;
}

// The files that the input cases read, made once: a signed FIT with its data
// after the tree and one with its data inside, the control trees they verify
// against, the FIT they were made from and its kernel, the cipher fixtures
// and a preloader image, each larger than a page but the control trees.
class shrink_inputs {
public:
	shrink_inputs()
	{
		std::vector<uint8_t> kernel(40000);
		for (size_t i = 0; i < kernel.size(); i++)
			kernel[i] = uint8_t(i * 7 + i / 251);
		write_file(dir_.file("kernel.bin"), kernel);
		made_ok_ = run_tool({"fit", "create", "-o", dir_.file("made.itb"), "--kernel",
				     dir_.file("kernel.bin"), "--sign", "sha256,rsa2048:rsa2048",
				     "--external"})
					   .status == 0 &&
			   run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys",
				     dir_.file("ctl.dtb"), "--require", "conf", "-o",
				     dir_.file("fit.itb"), dir_.file("made.itb")})
					   .status == 0;
		write_file(dir_.file("inline.itb"), read_file(fixture_path("roundtrip.dtb")));
		made_ok_ = made_ok_ && run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR,
						 "--keys", dir_.file("ctl-inline.dtb"), "--require",
						 "conf", dir_.file("inline.itb")})
						       .status == 0;
		write_file(dir_.file("cipher.itb"), read_file(fixture_path("cipher-fit.dtb")));
		write_file(dir_.file("plain.itb"), read_file(fixture_path("cipher-plain.dtb")));
		write_file(dir_.file("cipher-keys.dtb"),
			   read_file(fixture_path("cipher-keys.dtb")));
		write_file(dir_.file("preloader.img"),
			   sfp::expected_image(sfp::sample_program(20000), 1));
	}
	bool ok() const
	{
		return made_ok_;
	}
	// Copies every file into `to`.
	void copy_to(const scratch_dir &to) const
	{
		for (const std::string &name : files_in(dir_.path()))
			write_file(to.file(name), read_file(dir_.file(name)));
	}

private:
	scratch_dir dir_;
	bool made_ok_ = false;
};

// A file cut short while a command reads it (a copy still in progress):
// the fault shim cuts the input right after the command maps it, to nothing
// or to its first page, so the pages the command reads next are gone from
// the mapping. Every command ends with exit status 2 and a message naming
// the file, never by SIGBUS, and writes nothing.
TEST(input_faults, a_file_that_shrinks_while_it_is_read_is_named)
{
	const shrink_inputs inputs;
	ASSERT_TRUE(inputs.ok());
	struct row {
		std::vector<std::string> args; // names of the files above, and {DIR}
		const char *shrinks;
		std::vector<long> cuts;
	};
	const std::string key_dir = BW_FIXTURE_DIR;
	const row rows[] = {
		{{"fit", "verify", "--keys", "ctl.dtb", "fit.itb"}, "fit.itb", {0, 4096}},
		{{"fit", "verify", "--keys", "ctl-inline.dtb", "inline.itb"},
		 "inline.itb",
		 {0, 4096}},
		{{"fit", "verify", "--keys", "ctl.dtb", "fit.itb"}, "ctl.dtb", {0}},
		{{"fit", "check", "fit.itb"}, "fit.itb", {0, 4096}},
		{{"fit", "check", "inline.itb"}, "inline.itb", {4096}},
		{{"fit", "list", "fit.itb"}, "fit.itb", {0, 4096}},
		{{"fit", "list", "--json", "inline.itb"}, "inline.itb", {4096}},
		{{"fit", "extract", "--image", "kernel-1", "-o", "out.bin", "fit.itb"},
		 "fit.itb",
		 {0, 4096}},
		{{"fit", "sign", "--key-dir", key_dir, "--keys", "ctl.dtb", "-o", "out.itb",
		  "made.itb"},
		 "made.itb",
		 {0, 4096}},
		{{"fit", "sign", "--key-dir", key_dir, "--keys", "ctl-inline.dtb", "inline.itb"},
		 "inline.itb",
		 {0, 4096}},
		{{"fit", "encrypt", "--key-dir", key_dir, "--keys", "cipher-keys.dtb", "plain.itb"},
		 "plain.itb",
		 {0, 4096}},
		{{"fit", "decrypt", "--keys", "cipher-keys.dtb", "--image", "aes256", "-o",
		  "out.bin", "cipher.itb"},
		 "cipher.itb",
		 {0, 4096}},
		{{"fit", "create", "-o", "out.itb", "--kernel", "kernel.bin"},
		 "kernel.bin",
		 {0, 4096}},
		{{"key", "list", "ctl.dtb"}, "ctl.dtb", {0}},
		{{"key", "export", "--name", "rsa2048", "--output", "out.pem", "ctl.dtb"},
		 "ctl.dtb",
		 {0}},
		{{"sfp", "check", "preloader.img"}, "preloader.img", {0, 4096}},
		{{"sfp", "list", "preloader.img"}, "preloader.img", {0, 4096}},
		{{"sfp", "list", "--json", "preloader.img"}, "preloader.img", {4096}},
	};
	for (const row &r : rows) {
		for (const long cut : r.cuts) {
			SCOPED_TRACE(r.args[0] + " " + r.args[1] + ": " + r.shrinks + " cut to " +
				     std::to_string(cut));
			scratch_dir dir;
			inputs.copy_to(dir);
			const auto before = files_in(dir.path());
			ASSERT_GT(std::filesystem::file_size(dir.file(r.shrinks)), uintmax_t(cut));
			std::vector<std::string> args;
			for (const std::string &a : r.args)
				args.push_back(a.find('.') != std::string::npos && a[0] != '/'
						       ? dir.file(a)
						       : a);
			const tool_result t =
				run_tool(args, shim_env({std::string("BW_FAULT_SHRINK=") +
							 r.shrinks + ":" + std::to_string(cut)}));
			EXPECT_EQ(t.signal, 0);
			EXPECT_EQ(t.status, 2) << t.out << t.err;
			EXPECT_EQ(t.err, "bootwright: " + dir.file(r.shrinks) +
						 ": the file shrank while it was read\n")
				<< t.out;
			EXPECT_EQ(std::filesystem::file_size(dir.file(r.shrinks)), uintmax_t(cut))
				<< "the shim cut it";
			EXPECT_EQ(files_in(dir.path()), before) << "nothing written, nothing left";
		}
	}
}

// Without the shrinking the same commands succeed: the shim alone changes
// nothing, and SIGBUS sent from outside still ends a command as it did.
TEST(input_faults, other_sigbus_keeps_its_meaning)
{
	const shrink_inputs inputs;
	ASSERT_TRUE(inputs.ok());
	scratch_dir dir;
	inputs.copy_to(dir);
	tool_result t =
		run_tool({"fit", "verify", "--keys", dir.file("ctl.dtb"), dir.file("fit.itb")},
			 shim_env({"BW_FAULT_SHRINK=other.itb:0"}));
	EXPECT_EQ(t.status, 0) << t.out << t.err;
	t = run_tool(
		{"fit", "verify", "--keys", dir.file("ctl-inline.dtb"), dir.file("inline.itb")},
		shim_env({}));
	EXPECT_EQ(t.status, 0) << t.out << t.err;
	t = run_tool({"sfp", "check", dir.file("preloader.img")}, shim_env({}));
	EXPECT_EQ(t.status, 0) << t.err;
	t = run_tool({"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("ctl.dtb"),
		      "-o", dir.file("out.itb"), dir.file("made.itb")},
		     // The sanitizer's runtime would report the signal as its own.
		     shim_env({"BW_FAULT_SIGNAL=1:" + std::to_string(SIGBUS)}, ":handle_sigbus=0"));
	EXPECT_EQ(t.signal, SIGBUS) << t.err;
	EXPECT_EQ(t.err.find("shrank"), std::string::npos) << t.err;
}

TEST(output_faults, one_file_in_two_roles_is_refused_before_anything_is_written)
{
	scratch_dir dir;
	const std::string fit = dir.file("fit.itb"), keys = dir.file("keys.dtb");
	const tree fit_before = read_file(fixture_path("roundtrip.dtb"));
	write_file(fit, fit_before);
	write_file(keys, read_file(fixture_path("keys-one.dtb")));
	ASSERT_EQ(symlink(fit.c_str(), dir.file("link.itb").c_str()), 0);
	const std::vector<std::vector<std::string>> refused = {
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", fit, fit},
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("link.itb"), fit},
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", keys, "-o", keys, fit},
		{"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", fit, fit},
		{"fit", "decrypt", "--keys", keys, "--image", "kernel", "-o", fit, fit},
		{"fit", "decrypt", "--keys", keys, "--image", "kernel", "-o", keys, fit},
	};
	for (const auto &args : refused) {
		SCOPED_TRACE(args[1] + " " + args[5] + " " + args[args.size() - 2]);
		const tool_result r = run_tool(args);
		EXPECT_EQ(r.status, 2) << r.out << r.err;
		EXPECT_NE(r.err.find("are one file"), std::string::npos) << r.err;
		EXPECT_TRUE(read_file(fit) == fit_before);
	}
}

TEST(output_faults, a_replaced_file_keeps_its_mode_and_a_link_keeps_pointing)
{
	scratch_dir dir;
	const std::string fit = dir.file("fit.itb"), link = dir.file("link.itb");
	write_file(fit, read_file(fixture_path("roundtrip.dtb")));
	ASSERT_EQ(chmod(fit.c_str(), 0640), 0);
	ASSERT_EQ(symlink("fit.itb", link.c_str()), 0);
	const tool_result r = run_tool(
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", dir.file("keys.dtb"), link});
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(fit.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_FALSE(read_file(fit) == read_file(fixture_path("roundtrip.dtb")));
	// A new file: 0666 less the umask (the test's is 022 or tighter).
	ASSERT_EQ(stat(dir.file("keys.dtb").c_str(), &st), 0);
	const mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// The plain I/O paths (BOOTWRIGHT_PLAIN_IO) write the bytes that the fast
// ones write, and never reach copy_file_range or sync_file_range: the shim
// aborts a command that does, as it aborts the fast paths themselves. The
// kernel is over a megabyte, so that its digests are read ahead, and lies
// after the tree, so that signing copies it.
TEST(plain_io, writes_what_the_fast_paths_write_without_them)
{
	scratch_dir src;
	std::vector<uint8_t> kernel(3 << 19);
	for (size_t i = 0; i < kernel.size(); i++)
		kernel[i] = uint8_t(i * 13 + i / 4093);
	write_file(src.file("kernel.bin"), kernel);
	ASSERT_EQ(
		run_tool({"fit", "create", "-o", src.file("made.itb"), "--kernel",
			  src.file("kernel.bin"), "--sign", "sha256,rsa2048:rsa2048", "--external"})
			.status,
		0);
	const std::vector<std::pair<const char *, const char *>> fixtures = {
		{"cipher-plain.dtb", "plain.itb"},
		{"cipher-fit.dtb", "cipher.itb"},
		{"cipher-keys.dtb", "cipher-keys.dtb"},
		{"keys-one.dtb", "ctl-enc.dtb"}};
	const std::vector<std::vector<std::string>> runs = {
		{"fit", "sign", "--key-dir", BW_FIXTURE_DIR, "--keys", "ctl.dtb", "--require",
		 "conf", "-o", "signed.itb", "made.itb"},
		{"fit", "verify", "--keys", "ctl.dtb", "signed.itb"},
		{"fit", "encrypt", "--key-dir", BW_FIXTURE_DIR, "--keys", "ctl-enc.dtb", "-o",
		 "enc.itb", "plain.itb"},
		{"fit", "decrypt", "--unverified", "--keys", "cipher-keys.dtb", "--image", "aes128",
		 "-o", "out.bin", "cipher.itb"},
	};
	// Runs every command in a fresh directory under `env`; the directory.
	auto run_all = [&](const std::vector<std::string> &env, int &signal) {
		auto dir = std::make_unique<scratch_dir>();
		write_file(dir->file("made.itb"), read_file(src.file("made.itb")));
		for (const auto &[from, to] : fixtures)
			write_file(dir->file(to), read_file(fixture_path(from)));
		signal = 0;
		for (std::vector<std::string> args : runs) {
			for (std::string &a : args)
				if (a.find('.') != std::string::npos &&
				    a.find('/') == std::string::npos)
					a = dir->file(a);
			const tool_result r = run_tool(args, env);
			SCOPED_TRACE(args[1]);
			if (r.signal) {
				signal = r.signal;
				break;
			}
			EXPECT_EQ(r.status, 0) << r.err;
		}
		return dir;
	};
	int signal = 0;
	const auto fast = run_all({}, signal);
	ASSERT_EQ(signal, 0);
	const auto guarded = run_all(shim_env({"BW_FAULT_NO_FAST_IO=1"}), signal);
	EXPECT_EQ(signal, SIGABRT) << "the fast paths ran without reaching the shim";
	const auto plain =
		run_all(shim_env({"BW_FAULT_NO_FAST_IO=1", "BOOTWRIGHT_PLAIN_IO=1"}), signal);
	EXPECT_EQ(signal, 0);
	const auto names = files_in(fast->path());
	EXPECT_EQ(files_in(plain->path()), names);
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		EXPECT_TRUE(read_file(plain->file(name)) == read_file(fast->file(name)));
	}
}

} // namespace
