// SPDX-License-Identifier: BSD-2-Clause
// The command in pipelines: "-" for standard input and output gives the
// bytes the file forms give, status lines keep out of the data, and the
// progress line shows on a terminal only.
#include "run_tool.h"

#include <pty.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bw::test;

struct shell_result {
	int status = -1;
	std::string out, err;
};

// Runs `cmd` under sh, with BW standing for the command.
shell_result shell(const scratch_dir &dir, const std::string &cmd)
{
	const std::string out = dir.file("sh.out"), err = dir.file("sh.err");
	const std::string full = "BW='" BW_TOOL_PATH "'; export SOURCE_DATE_EPOCH=1; cd '" +
				 dir.path() + "' && { " + cmd + "; } >'" + out + "' 2>'" + err +
				 "' </dev/null";
	shell_result r;
	const int wstatus = std::system(full.c_str());
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

// A signed FIT with a kernel and a device tree, its control tree, and an
// enciphered FIT with the control tree of its key.
struct pipeline_files {
	scratch_dir dir;

	pipeline_files()
	{
		const shell_result r = shell(
			dir, "head -c 300000 /dev/urandom > kernel && "
			     "printf '/dts-v1/; / { model = \"m\"; };' | dtc -O dtb -o fdt.dtb && "
			     "$BW key new --algo rsa2048 -o dev.pem && "
			     "$BW key new --algo ecdsa256 -o e1.pem && "
			     "$BW fit create -o signed.fit --kernel kernel --fdt fdt.dtb "
			     "--sign sha256,rsa2048:dev && "
			     "$BW key add --keys ctl.dtb --name dev --algo sha256,rsa2048 "
			     "--require conf dev.pem && "
			     "cp signed.fit unsigned.fit && "
			     "$BW fit sign --key-dir . --keys ctl.dtb signed.fit && "
			     "head -c 32 /dev/urandom > aes.bin && "
			     "printf '/dts-v1/; / { images { k { type = \"kernel\"; "
			     "data = /incbin/(\"kernel\"); compression = \"none\"; "
			     "cipher { algo = \"aes256\"; key-name-hint = \"aes\"; "
			     "iv = [00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f]; }; "
			     "hash { algo = \"sha256\"; }; }; }; };' > plain.its && "
			     "dtc -O dtb -o plain.fit plain.its && "
			     "$BW fit encrypt --key-dir . --keys aes-ctl.dtb -o enc.fit plain.fit");
		EXPECT_EQ(r.status, 0) << r.err;
	}
};

// Each command that reads or writes one file once: its file form, which
// leaves its output in "want" (or on standard output), and its "-" form,
// whose standard output must hold the same bytes.
TEST(stdio_streams, dash_gives_the_bytes_of_the_file_forms)
{
	pipeline_files f;
	struct row {
		const char *what, *file_form, *dash_form;
		bool output_in_want;
	};
	const row rows[] = {
		{"fit list", "$BW fit list signed.fit", "cat signed.fit | $BW fit list -", false},
		{"fit list --json", "$BW fit list --json signed.fit",
		 "$BW fit list --json - < signed.fit", false},
		{"fit verify", "$BW fit verify --keys ctl.dtb signed.fit",
		 "cat signed.fit | $BW fit verify --keys ctl.dtb -", false},
		{"control tree on stdin", "$BW fit verify --keys ctl.dtb signed.fit",
		 "cat ctl.dtb | $BW fit verify --keys - signed.fit", false},
		{"fit check", "$BW fit check --json signed.fit | grep -v '\"file\"'",
		 "cat signed.fit | $BW fit check --json - | grep -v '\"file\"'", false},
		{"fit extract",
		 "$BW fit extract --keys ctl.dtb --image kernel-1 -o want signed.fit",
		 "cat signed.fit | $BW fit extract --keys ctl.dtb --image kernel-1 -o - -", true},
		{"fit decrypt", "$BW fit decrypt --keys aes-ctl.dtb --image k -o want enc.fit",
		 "$BW fit decrypt --keys aes-ctl.dtb --image k -o - enc.fit", true},
		{"key export", "$BW key export --name dev -o want ctl.dtb",
		 "$BW key export --name dev -o - ctl.dtb", true},
		// The image is described by its file's name, "stdin" for both.
		{"fit create",
		 "$BW fit create -o want --kernel /dev/stdin --fdt fdt.dtb --external < kernel",
		 "cat kernel | $BW fit create -o - --kernel - --fdt fdt.dtb --external", true},
		{"fit sign as a filter",
		 "cp unsigned.fit want && $BW fit sign --key-dir . --keys ctl.dtb want",
		 "cat unsigned.fit | $BW fit sign --key-dir . --keys ctl.dtb -", true},
		{"key add as a filter",
		 "cp ctl.dtb want && $BW key add --keys want --name e1 --algo sha256,ecdsa256 "
		 "e1.pem",
		 "cat ctl.dtb | $BW key add --keys - --name e1 --algo sha256,ecdsa256 e1.pem",
		 true},
		{"sfp list",
		 "head -c 30000 kernel > program && $BW sfp create program pre.sfp >/dev/null && "
		 "$BW sfp list pre.sfp",
		 "cat pre.sfp | $BW sfp list -", false},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		shell(f.dir, "rm -f want");
		const shell_result file = shell(f.dir, c.file_form);
		ASSERT_EQ(file.status, 0) << file.err;
		const std::string want = c.output_in_want ? slurp(f.dir.file("want")) : file.out;
		ASSERT_FALSE(want.empty());
		const shell_result dash = shell(f.dir, c.dash_form);
		ASSERT_EQ(dash.status, 0) << dash.err;
		EXPECT_TRUE(dash.out == want) << dash.out.size() << " bytes, not " << want.size();
		EXPECT_EQ(access(f.dir.file("-").c_str(), F_OK), -1) << "a file named '-'";
	}
}

// Standard input read twice, standard output written twice, and a refusal
// that must leave standard output empty.
TEST(stdio_streams, refusals)
{
	pipeline_files f;
	// A byte of the kernel's data changed.
	shell(f.dir, "cp signed.fit bad.fit && printf x | dd of=bad.fit bs=1 seek=100000 "
		     "conv=notrunc 2>/dev/null");
	struct row {
		const char *what, *cmd, *message;
		int status;
	};
	const row rows[] = {
		{"two inputs on stdin", "$BW fit verify --keys - - < signed.fit",
		 "standard input can be read only once", 2},
		{"two images on stdin", "$BW fit create -o - --kernel - --ramdisk - < kernel",
		 "read only once", 2},
		{"a control tree rewritten through the streams",
		 "$BW fit encrypt --key-dir . --keys - -o - plain.fit < aes-ctl.dtb",
		 "the control tree is rewritten, so it cannot be standard input or output", 2},
		{"a private key", "$BW key new --algo ecdsa256 -o -",
		 "a private key is written only to a new file", 2},
		{"a changed image", "$BW fit extract --image kernel-1 -o - - < bad.fit", "kernel-1",
		 1},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		const shell_result r = shell(f.dir, c.cmd);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
	}
}

// An output that is no regular file (a FIFO here, /dev/null elsewhere) is
// written to, not replaced by a regular file of the same name.
TEST(stdio_streams, a_fifo_output_stays_a_fifo)
{
	pipeline_files f;
	const shell_result r =
		shell(f.dir, "mkfifo fifo || exit 2; cat fifo > got & reader=$!; "
			     "$BW fit extract --keys ctl.dtb --image kernel-1 -o fifo signed.fit; "
			     "made=$?; if ! test -p fifo; then kill $reader; exit 3; fi; "
			     "wait $reader && cmp got kernel && exit $made");
	EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Status lines are silenced by -q, and go to standard error when standard
// output carries data.
TEST(stdio_streams, status_lines)
{
	pipeline_files f;
	shell_result r =
		shell(f.dir, "$BW fit extract --keys ctl.dtb --image kernel-1 -o k signed.fit");
	EXPECT_EQ(r.out, "image 'kernel-1': 300000 bytes written to 'k'\n");
	r = shell(f.dir, "$BW fit extract -q --keys ctl.dtb --image kernel-1 -o k signed.fit");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out + r.err, "");
	r = shell(f.dir, "$BW fit extract --keys ctl.dtb --image kernel-1 -o - signed.fit");
	EXPECT_EQ(r.out.size(), 300000u);
	EXPECT_EQ(r.err, "image 'kernel-1': 300000 bytes written to '-'\n");
	r = shell(f.dir, "$BW fit verify --quiet --keys ctl.dtb signed.fit");
	EXPECT_NE(r.out.find("signature verified"), std::string::npos) << "a verdict is output";
}

// What a command wrote to a terminal on standard error.
std::string stderr_on_terminal(const scratch_dir &dir, const std::vector<std::string> &args)
{
	std::vector<std::string> argv_s = {BW_TOOL_PATH};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	int master = -1;
	const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	if (pid == 0) {
		// Standard output to a file: only standard error is the terminal.
		const std::string out = dir.file("pty.out");
		if (!freopen(out.c_str(), "w", stdout) || chdir(dir.path().c_str()) != 0)
			_exit(127);
		std::vector<char *> argv;
		for (auto &a : argv_s)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	std::string text;
	char buf[4096];
	for (;;) {
		const ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break; // EIO once the command has ended
		text.append(buf, size_t(n));
	}
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	close(master);
	EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << text;
	return text;
}

// A gzip at its highest level of 48 MiB that does not compress takes some
// seconds: long enough for the line to show, on any machine.
TEST(progress_line, on_a_terminal_only)
{
	scratch_dir dir;
	shell(dir, "head -c 50331648 /dev/urandom > big");
	const std::vector<std::string> create = {"fit",      "create", "-o",         "big.fit",
						 "--kernel", "big",    "--compress", "gzip",
						 "--level",  "9",      "--external"};
	const std::string shown = stderr_on_terminal(dir, create);
	EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << shown;
	EXPECT_NE(shown.find("MiB of 48 MiB ("), std::string::npos) << shown;
	// Erased at the end: nothing of it is left on the last line.
	EXPECT_EQ(shown.substr(shown.rfind('\r')), "\r\033[K") << shown;

	std::vector<std::string> quiet = create;
	quiet.push_back("-q");
	EXPECT_EQ(stderr_on_terminal(dir, quiet), "");

	const shell_result piped = shell(dir, "$BW fit create -o big.fit --kernel big --compress "
					      "gzip --level 9 --external");
	EXPECT_EQ(piped.status, 0);
	EXPECT_EQ(piped.err, "");
}

} // namespace
