// SPDX-License-Identifier: BSD-2-Clause
// rdshell end to end through typed keys against the fake firmware: the
// shell with its colour option, `load`, `save`, and the fault sweep.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_firmware.h"

using fakefw::Bytes;
using fakefw::Call;
using fakefw::Firmware;
using fakefw::Svc;

namespace {

// Runs rdshell from typed keys to its exit, with the RAM disk supplied through the initrd member
// of the Firmware object. Tests set up that object, queue keys, call run() and then compare
// console output, files and call counts; expect_released checks that nothing stays allocated or
// open. Expected lengths and checksums come from report(), which uses zlib, so the shell's result
// is checked against a separate calculation. The closing sweep takes one table of calls, first
// proves it complete against clean runs and then fails each call in turn.
const std::string help_text = "load          - show length and CRC32 of initial RAM disk\r\n"
			      "save <initrd> - save initial RAM disk to file\r\n"
			      "exit          - exit the shell\r\n";

// Bytes rise by 13 and wrap at 256: the default seed gives 1, 14, 27. Another seed shifts every
// byte, which the CRC test uses to get different checksums for the same length.
Bytes pattern(UINTN n, UINT8 seed = 1)
{
	Bytes b(n);
	for (UINTN i = 0; i < n; ++i)
		b[i] = static_cast<UINT8>(seed + i * 13);
	return b;
}

// Expected report, with the CRC from zlib rather than from the fake firmware.
std::string report(const Bytes &data)
{
	// Large enough for the longest report: 28 characters for a 16-digit length line, 19 for the
	// CRC line and the terminator make 48.
	char line[64];
	std::snprintf(line, sizeof line, "length: 0x%zx\r\ncrc32: 0x%08lx\r\n", data.size(),
		      crc32(0, data.data(), static_cast<uInt>(data.size())));
	return line;
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Unlike dtshell, no page block may outlive the session: the RAM disk is only a working copy, so
// any page still held is a leak.
void expect_released(const Firmware &fw)
{
	EXPECT_TRUE(fw.errors.empty()) << fw.errors.front();
	EXPECT_EQ(fw.held_pool(), 0u);
	EXPECT_EQ(fw.open_files(), 0u);
	EXPECT_TRUE(fw.held_pages().empty());
}

// Shell.

TEST(RdShell, StartsWithBannerAndPromptAndLeavesInLightGrey)
{
	Firmware fw;
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	// The startup order differs from dtshell: the banner is printed in white straight after the
	// clear, and the reset comes before the prompt rather than after it.
	const std::vector<std::string> expected = {
		"attr 0f", "clear",      "print INITRD Dump\r\n===========\r\n\r\n",
		"attr 09", "reset",      "print => ",
		"print e", "print x",    "print i",
		"print t", "print \r\n", "attr 07",
		"clear"};
	EXPECT_EQ(fw.console_log, expected);
}

TEST(RdShell, KeywordsAndHelp)
{
	struct Case {
		const char16_t *line;
		bool runs_load;
	};
	// `load` takes no argument, so anything after its four letters is ignored and "loadit" runs
	// it. `save` needs a blank and a name; without them the help appears.
	const Case cases[] = {
		{u"", false},   {u" \t ", false}, {u"save", false},    {u"saveit", false},
		{u"lo", false}, {u"load", true},  {u"  loadit", true}, {u"load x.img", true},
	};
	for (const Case &c : cases) {
		Firmware fw;
		// A RAM disk is present for every line, so a `load` that runs prints a report and no
		// light-red text, which separates it clearly from the help.
		fw.initrd = pattern(26);
		fw.line(c.line);
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		const std::string line = fakefw::narrow(c.line);
		if (c.runs_load) {
			EXPECT_TRUE(contains(fw.text(), "\r\n" + report(*fw.initrd))) << line;
			EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "") << line;
		} else {
			EXPECT_EQ(fw.text_in(EFI_LIGHTRED), help_text) << line;
		}
		EXPECT_TRUE(fw.boot_volume.files.empty()) << line;
		expect_released(fw);
	}
}

TEST(RdShell, EscapeMidLineAbortsWithoutRunningTheLine)
{
	Firmware fw;
	fw.initrd = pattern(26);
	fw.type(u"load");
	fw.escape();
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_TRUE(contains(fw.text(), "=> load\r\nAborted\r\n"));
	// Looking up the device path is the first call `load` makes, so a count of 0 shows that the
	// typed command never started.
	EXPECT_EQ(fw.calls(Svc::LocateDevicePath), 0u);
	ASSERT_GE(fw.console_log.size(), 2u);
	EXPECT_EQ(fw.console_log[fw.console_log.size() - 2], "attr 07");
	EXPECT_EQ(fw.console_log.back(), "clear");
}

TEST(RdShell, NocolorCountsOnlyAtTheStartOfTheOptions)
{
	struct Case {
		const char16_t *options;
		bool terminator;
		UINTN cut; // bytes dropped from the end
		bool no_color;
	};
	// Seven characters of two bytes each make the 14 bytes needed. The match is on the start of
	// the options and on exact case, with or without a terminator.
	const Case cases[] = {
		{u"nocolor", false, 0, true}, // exactly 14 bytes
		{u"nocolor", true, 0, true},
		{u"nocolorful x", true, 0, true}, // what follows does not matter
		{u"nocolor", false, 2, false},    // the size says 12 bytes
		{u"nocol", true, 0, false},
		{u" nocolor", true, 0, false},
		{u"quiet nocolor", true, 0, false},
		{u"NOCOLOR", true, 0, false},
	};
	for (const Case &c : cases) {
		Firmware fw;
		fw.set_load_options(c.options, c.terminator);
		// Builds the options again as raw bytes, low byte first, which suffices for these ASCII
		// strings. Cutting 2 of 14 bytes leaves "nocolo", so the shell must go by the given size
		// and not read on.
		if (c.cut) {
			Bytes b;
			for (char16_t u : std::u16string(c.options)) {
				b.push_back(static_cast<UINT8>(u));
				b.push_back(0);
			}
			b.resize(b.size() - c.cut);
			fw.set_load_options(b);
		}
		// This line and the next produce two messages that are normally light red, and Escape then
		// leaves by the abort path. Colours off must hold for all of them.
		fw.line(u"help me");
		fw.line(u"load"); // no initrd: an error message
		fw.type(u"x");
		fw.escape();
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		const std::string options = fakefw::narrow(c.options);
		if (c.no_color) {
			EXPECT_EQ(fw.set_attribute_calls, 0u) << options;
			EXPECT_EQ(std::count(fw.console_log.begin(), fw.console_log.end(), "clear"),
				  0)
				<< options;
			// With colours off the screen is not cleared either: a line break stands in for the
			// clear, both before the banner and after the last message.
			EXPECT_TRUE(fw.text().starts_with("\r\nINITRD Dump")) << options;
			EXPECT_TRUE(fw.text().ends_with("=> x\r\nAborted\r\n\r\n")) << options;
		} else {
			EXPECT_EQ(fw.text_in(EFI_LIGHTRED),
				  help_text + "Load File2 protocol not found\r\n")
				<< options;
			EXPECT_EQ(fw.console_log.back(), "clear") << options;
		}
	}
}

TEST(RdShell, WithoutLoadedImageTheMessageStandsAndColoursStayOn)
{
	// Also right after a start with colours off: nothing of an earlier start
	// of the image carries over to the message printed before the options
	// are read.
	for (bool after_nocolor : {false, true}) {
		if (after_nocolor) {
			// Runs to its end before the second session starts. Any setting the image kept in a
			// global would still be there in the same process.
			Firmware earlier;
			earlier.set_load_options(u"nocolor", true);
			earlier.line(u"exit");
			ASSERT_EQ(earlier.run(), EFI_SUCCESS);
			ASSERT_EQ(earlier.set_attribute_calls, 0u);
		}
		Firmware fw;
		fw.has_loaded_image = false;
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		// Guards the five entries read by index below.
		ASSERT_GE(fw.console_log.size(), 5u);
		// The message comes out in light red before the usual start, so colours must already be on
		// when the options cannot be read. The failure does not stop the shell: the normal colour
		// and clear sequence follows.
		EXPECT_EQ(fw.console_log[0], "attr 0c") << "after nocolor: " << after_nocolor;
		EXPECT_EQ(fw.console_log[1], "print Loaded image protocol not found\r\n");
		EXPECT_EQ(fw.console_log[2], "attr 09");
		EXPECT_EQ(fw.console_log[3], "attr 0f");
		EXPECT_EQ(fw.console_log[4], "clear");
	}
}

// load

TEST(RdLoad, LengthWithoutLeadingZerosAndCrcWithEightDigits)
{
	// A RAM disk of 26 bytes, and one whose CRC has a leading zero digit.
	Bytes small = pattern(26);
	Bytes leading_zero;
	// Tries seeds until the CRC is below 0x10000000, so its first hex digit is 0. Printing without
	// padding would then give seven digits or fewer.
	for (UINT8 seed = 0;; ++seed) {
		leading_zero = pattern(5000, seed);
		if (crc32(0, leading_zero.data(), 5000) < 0x10000000)
			break;
		// Stops the search at the last seed; otherwise the 8-bit counter would wrap to 0 and the
		// loop could run forever.
		ASSERT_NE(seed, 255);
	}
	for (const Bytes &data : {small, leading_zero}) {
		Firmware fw;
		fw.initrd = data;
		fw.line(u"load");
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		// The report must stand directly between the echoed command and the next prompt, so no
		// other output is allowed.
		EXPECT_TRUE(contains(fw.text(), "=> load\r\n" + report(data) + "=> ")) << fw.text();
		EXPECT_EQ(fw.attribute_of("crc32: 0x"), EFI_LIGHTBLUE);
		expect_released(fw);
	}
	// Checks the helper itself against a fixed value: 26 is 0x1a, written without leading zeros.
	EXPECT_EQ(report(small).substr(0, 14), "length: 0x1a\r\n");
}

TEST(RdLoad, NoInitrdPrintsOnlyTheMessage)
{
	Firmware fw;
	fw.line(u"load");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_TRUE(contains(fw.text(), "=> load\r\nLoad File2 protocol not found\r\n=> "));
	EXPECT_EQ(fw.attribute_of("Load File2 protocol not found"), EFI_LIGHTRED);
	expect_released(fw);
}

TEST(RdLoad, SizeQueryMustAnswerBufferTooSmall)
{
	// The first LoadFile call only asks for the size, and "buffer too small" is the one answer
	// accepted. Even success is refused, since no data can have been delivered yet.
	for (EFI_STATUS answer : {EFI_SUCCESS, EFI_UNSUPPORTED}) {
		Firmware fw;
		fw.initrd = pattern(26);
		fw.initrd_size_answer = answer;
		fw.line(u"load");
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED),
			  "Load File2 protocol does not provide file length\r\n");
		EXPECT_EQ(fw.calls(Svc::AllocatePages), 0u);
		expect_released(fw);
	}
}

TEST(RdLoad, PagesAreReleasedAsAllocatedWhateverSizeTheDataCallReports)
{
	// 5000 bytes take two pages; the data call then reports only 100.
	Firmware fw;
	fw.initrd = pattern(5000);
	fw.initrd_reported_size = 100;
	fw.line(u"load");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	// Length and CRC both follow the size reported by the data call: the first 100 bytes, not the
	// 5000 first announced.
	EXPECT_TRUE(
		contains(fw.text(), report(Bytes(fw.initrd->begin(), fw.initrd->begin() + 100))));
	// The page count must come from the allocation. Worked out from the reported 100 bytes it
	// would be one page, and the second would stay held.
	expect_released(fw);
}

TEST(RdLoad, DataCallClaimingMoreThanTheBufferIsAFailure)
{
	Firmware fw;
	fw.initrd = pattern(5000);
	// One byte more than announced. It would still fit into the two pages, 8192 bytes, but the
	// limit is the announced size and not the rounded one.
	fw.initrd_reported_size = 5001;
	fw.line(u"load");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "Load File2 protocol failed to provide file\r\n");
	EXPECT_EQ(fw.calls(Svc::CalculateCrc32), 0u);
	expect_released(fw);
}

// save

TEST(RdSave, WritesTheRamDiskToTheOwnVolume)
{
	Firmware fw;
	fw.initrd = pattern(9000);
	fw.line(u"save  initrd.img");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	// If the file was never created, operator[] adds an empty one, and the comparison fails as it
	// should.
	EXPECT_EQ(fw.boot_volume.files[u"initrd.img"], *fw.initrd);
	EXPECT_EQ(fw.attribute_of("initrd.img written\r\n"), EFI_LIGHTBLUE);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "");
	// The RAM disk is fetched into a single block of pages, which is then written out.
	EXPECT_EQ(fw.calls(Svc::AllocatePages), 1u);
	expect_released(fw);
}

TEST(RdSave, OverwriteAskedAcceptedOrDeclined)
{
	for (char16_t answer : {u'y', u'n'}) {
		Firmware fw;
		fw.initrd = pattern(100);
		// Longer than the new contents, so an accepted overwrite that left old bytes at the end
		// would not compare equal.
		const Bytes old(3000, 0xEE);
		fw.boot_volume.files[u"initrd.img"] = old;
		fw.line(u"save initrd.img");
		fw.key(0, answer);
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_TRUE(contains(fw.text(), "Overwrite existing file (y/n)? \r\n"));
		if (answer == u'y') {
			EXPECT_EQ(fw.boot_volume.files[u"initrd.img"], *fw.initrd);
			EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "");
		} else {
			EXPECT_EQ(fw.boot_volume.files[u"initrd.img"], old);
			EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "Aborted by user\r\n");
		}
		expect_released(fw);
	}
}

TEST(RdSave, LooksOnlyAtTheOwnVolume)
{
	Firmware fw;
	fw.initrd = pattern(100);
	fw.boot_has_file_system = false;
	// A usable partition is on offer, yet it must stay untouched: `save` here has no fallback like
	// the one in dtshell.
	fw.system_partitions.resize(1);
	fw.line(u"save initrd.img");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "Failed to open simple file system protocol\r\n");
	EXPECT_EQ(fw.calls(Svc::LocateHandleBuffer), 0u);
	EXPECT_TRUE(fw.system_partitions[0].files.empty());
	expect_released(fw);
}

TEST(RdSave, NameIsTheWholeRestOfTheLine)
{
	// "save " and 58 characters fill the line: the 64th key is dropped.
	const std::u16string name = u"dir name " + std::u16string(47, u'n') + u" x";
	// Guards the arithmetic of the test: 9 + 47 + 2 characters are 58, and with "save " they make
	// the 63 that a line holds. A shorter name would let the "Z" in.
	ASSERT_EQ(name.size(), 58u);
	Firmware fw;
	fw.initrd = pattern(10);
	fw.type(u"save " + name + u"Z");
	fw.enter();
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	ASSERT_EQ(fw.boot_volume.files.size(), 1u);
	// Blanks inside the name are kept, and the full length shows that no character before the
	// limit was lost.
	EXPECT_EQ(fw.boot_volume.files.begin()->first, name);
}

// The fault sweep, as for dtshell: one table, one row per firmware call of a
// clean run, each failing in turn; the RAM disk's pages are released on
// every path.

enum class Scenario { Load, SaveOverExisting };

const char *scenario_name(Scenario s)
{
	return s == Scenario::Load ? "load" : "save over existing";
}

void set_up(Scenario s, Firmware &fw)
{
	// 6000 bytes take two pages, so the release on each failing path concerns more than one page.
	fw.initrd = pattern(6000);
	if (s == Scenario::Load) {
		fw.line(u"load");
	} else {
		fw.boot_volume.files[u"rd.img"] = Bytes(9000, 1);
		fw.line(u"save rd.img");
		fw.type(u"y");
		// After an answered question this backspace meets an empty line and does nothing. If a
		// fault skipped the question, it removes the "y" from the prompt, so "exit" is read
		// intact.
		fw.backspace();
	}
	fw.line(u"exit");
}

struct SweepRow {
	Scenario scenario;
	Svc svc;
	unsigned nth;
	const char *errors;
	// The Delete row replaces this with a warning, which is not an error code but must still count
	// as a failure.
	EFI_STATUS status = EFI_DEVICE_ERROR;
};

// Rows of a scenario follow the order of calls. In `save` the loaded image is opened a second time
// to find the volume, so the file system is OpenProtocol number 3. FreePages comes last, after the
// file and volume are closed, and its failure is silent.
const SweepRow sweep_rows[] = {
	// The first OpenProtocol reads the load options at start-up.
	{Scenario::Load, Svc::OpenProtocol, 1, "Loaded image protocol not found\r\n"},
	{Scenario::Load, Svc::LocateDevicePath, 1, "Load File2 protocol not found\r\n"},
	{Scenario::Load, Svc::HandleProtocol, 1, "Load File2 protocol not found\r\n"},
	{Scenario::Load, Svc::LoadFile, 1, "Load File2 protocol does not provide file length\r\n"},
	{Scenario::Load, Svc::AllocatePages, 1, "Out of memory\r\n"},
	{Scenario::Load, Svc::LoadFile, 2, "Load File2 protocol failed to provide file\r\n"},
	{Scenario::Load, Svc::CalculateCrc32, 1, "Calculating CRC32 failed\r\n"},
	{Scenario::Load, Svc::FreePages, 1, ""},

	{Scenario::SaveOverExisting, Svc::OpenProtocol, 1, "Loaded image protocol not found\r\n"},
	{Scenario::SaveOverExisting, Svc::LocateDevicePath, 1, "Load File2 protocol not found\r\n"},
	{Scenario::SaveOverExisting, Svc::HandleProtocol, 1, "Load File2 protocol not found\r\n"},
	{Scenario::SaveOverExisting, Svc::LoadFile, 1,
	 "Load File2 protocol does not provide file length\r\n"},
	{Scenario::SaveOverExisting, Svc::AllocatePages, 1, "Out of memory\r\n"},
	{Scenario::SaveOverExisting, Svc::LoadFile, 2,
	 "Load File2 protocol failed to provide file\r\n"},
	{Scenario::SaveOverExisting, Svc::OpenProtocol, 2, "Loaded image protocol not found\r\n"},
	{Scenario::SaveOverExisting, Svc::OpenProtocol, 3,
	 "Failed to open simple file system protocol\r\n"},
	{Scenario::SaveOverExisting, Svc::OpenVolume, 1, "Failed to open volume\r\n"},
	{Scenario::SaveOverExisting, Svc::Open, 1, ""},
	{Scenario::SaveOverExisting, Svc::Close, 1, ""},
	{Scenario::SaveOverExisting, Svc::Open, 2, "Failed to open file\r\n"},
	{Scenario::SaveOverExisting, Svc::Delete, 1, "Failed to open file\r\n",
	 EFI_WARN_DELETE_FAILURE},
	{Scenario::SaveOverExisting, Svc::Open, 3, "Failed to open file\r\n"},
	{Scenario::SaveOverExisting, Svc::Write, 1, "Failed to write file\r\n"},
	{Scenario::SaveOverExisting, Svc::Close, 2, ""},
	{Scenario::SaveOverExisting, Svc::Close, 3, ""},
	{Scenario::SaveOverExisting, Svc::FreePages, 1, ""},
};

bool is_console(Svc svc)
{
	return svc == Svc::WaitForEvent || svc == Svc::ReadKeyStroke;
}

TEST(RdFaultSweep, EveryCallOfACleanRunHasARow)
{
	for (Scenario s : {Scenario::Load, Scenario::SaveOverExisting}) {
		Firmware fw;
		set_up(s, fw);
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		ASSERT_EQ(fw.text_in(EFI_LIGHTRED), "") << scenario_name(s);
		std::vector<Call> rows;
		for (const SweepRow &r : sweep_rows) {
			if (r.scenario == s)
				rows.push_back({r.svc, r.nth});
		}
		std::vector<Call> calls;
		for (const Call &c : fw.trace) {
			if (!is_console(c.svc))
				calls.push_back(c);
		}
		// Compares order as well as content, so a call added to the shell needs its row in the
		// right place and shifts the numbers of later calls to the same service.
		EXPECT_EQ(calls, rows) << scenario_name(s) << ": rows out of step with the calls";
	}
}

TEST(RdFaultSweep, EachFailingCallIsReportedAndThePagesAreReleased)
{
	for (const SweepRow &row : sweep_rows) {
		SCOPED_TRACE(std::string(scenario_name(row.scenario)) + ": " +
			     fakefw::svc_name(row.svc) + " #" + std::to_string(row.nth));
		Firmware fw;
		set_up(row.scenario, fw);
		fw.fail(row.svc, row.nth, row.status);
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED), row.errors);
		EXPECT_FALSE(fw.keys_exhausted());
		expect_released(fw);
		// Either text marks a command that ran to its end. The CRC failure message spells CRC32 in
		// capitals and so cannot match the second one.
		bool reported = contains(fw.text(), "rd.img written\r\n") ||
				contains(fw.text(), "crc32: 0x");
		// Failing the start-up look-up prints an error but only loses the options; the command
		// itself still succeeds. This is the one kind of row with both an error text and a result.
		bool start_up_only = row.svc == Svc::OpenProtocol && row.nth == 1;
		EXPECT_EQ(reported, std::string(row.errors).empty() || start_up_only);
		if (row.scenario == Scenario::SaveOverExisting && reported) {
			// The new contents are 6000 bytes and the old file had 9000, so equality also shows
			// that nothing of the old file remains.
			EXPECT_EQ(fw.boot_volume.files[u"rd.img"], *fw.initrd);
		}
	}
}

} // namespace
