// SPDX-License-Identifier: BSD-2-Clause
// dtshell end to end through typed keys against the fake firmware: the
// shell, `load`, `save`, and the fault sweep over every firmware call.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"

using fakefw::Bytes;
using fakefw::Call;
using fakefw::Firmware;
using fakefw::FixupAnswer;
using fakefw::Svc;

namespace {

// Runs whole dtshell sessions in-process: a test gives a Firmware its files, tables and faults,
// queues keys, calls run() and then inspects what the session left behind. Errors are read through
// text_in(EFI_LIGHTRED), so comparing that text exactly also rules out extra messages. The call
// trace shows how far a command got, and expect_released checks what is still held afterwards. For
// the fault sweep, set_up and sweep_rows are shared by two tests: one proves that the rows match a
// clean run call for call, the other makes each listed call fail.
const std::string help_text = "load <dtb> - load device-tree from file\r\n"
			      "save <dtb> - save device-tree to file\r\n"
			      "exit       - exit the shell\r\n";

// A blob that starts like a device tree: magic, totalsize, then a pattern.
Bytes make_fdt(UINT32 total, UINTN length = 0)
{
	// A length of 0 means "as long as total". A larger length gives a buffer that goes on past the
	// size its header claims: make_fdt(700, 1000) is 1000 bytes claiming 700. The buffer needs at
	// least 8 bytes for the header copied below.
	Bytes b(length ? length : total);
	// The pattern is tied to the offset (byte 8 is 59, byte 9 is 66), so data that is cut or
	// shifted by a few bytes no longer compares equal.
	for (UINTN i = 8; i < b.size(); ++i)
		b[i] = static_cast<UINT8>(i * 7 + 3);
	// Both fields are big-endian whatever the host is: a total of 5000, 0x1388, is stored as 00 00
	// 13 88.
	const UINT8 head[8] = {0xd0,
			       0x0d,
			       0xfe,
			       0xed,
			       static_cast<UINT8>(total >> 24),
			       static_cast<UINT8>(total >> 16),
			       static_cast<UINT8>(total >> 8),
			       static_cast<UINT8>(total)};
	std::memcpy(b.data(), head, 8);
	return b;
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

unsigned count_of(const std::vector<Call> &trace, Svc svc)
{
	unsigned n = 0;
	for (const Call &c : trace)
		n += c.svc == svc;
	return n;
}

// Nothing held after the session but, when a tree was installed, the one
// page block that the Devicetree table points to.
void expect_released(const Firmware &fw, bool installed)
{
	// front() is evaluated only when the expectation fails, that is when errors has an entry; on
	// an empty list it would be undefined.
	EXPECT_TRUE(fw.errors.empty()) << fw.errors.front();
	EXPECT_EQ(fw.held_pool(), 0u);
	EXPECT_EQ(fw.open_files(), 0u);
	if (installed) {
		// Guards the two reads of element 0 below. A failed ASSERT returns from this helper only;
		// the calling test goes on.
		ASSERT_EQ(fw.held_pages().size(), 1u);
		// Having one block left is not enough: it must be the very one the table points to, not a
		// leaked work buffer beside a tree that was freed.
		EXPECT_EQ(fw.held_pages()[0].memory, fw.installed_fdt());
		EXPECT_EQ(fw.held_pages()[0].type, EfiACPIReclaimMemory);
	} else {
		EXPECT_TRUE(fw.held_pages().empty());
	}
}

// Shell.

TEST(DtShell, StartsWithBannerAndPromptAndLeavesInLightGrey)
{
	Firmware fw;
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	// One entry per console action, so every echoed key is a print of its own and Enter shows up
	// as the line break. The order is part of the check: the colour is set before the screen is
	// cleared, both at the start and on leaving.
	const std::vector<std::string> expected = {
		"attr 09", "clear",     "attr 0f", "print DTB Dump\r\n========\r\n\r\n",
		"attr 09", "print => ", "reset",   "print e",
		"print x", "print i",   "print t", "print \r\n",
		"attr 07", "clear"};
	EXPECT_EQ(fw.console_log, expected);
	EXPECT_FALSE(fw.keys_exhausted());
}

TEST(DtShell, LinesThatAreNoCommandShowTheHelpInLightRed)
{
	// Each line misses a command for another reason: empty, only blanks, unknown word, command
	// without a name, no blank before the name, wrong case, and a mere prefix of "exit".
	for (const char16_t *line :
	     {u"", u"   \t ", u"bogus", u"load", u"save", u"loadx.dtb", u"LOAD x.dtb", u"exi"}) {
		Firmware fw;
		fw.line(line);
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED), help_text) << fakefw::narrow(line);
		EXPECT_FALSE(fw.keys_exhausted());
		// LocateProtocol is the first call of `load`, so a count of 0 shows that it never began. A
		// `save` that ran would be caught above, since without a table it adds its own light-red
		// message to the help.
		EXPECT_EQ(count_of(fw.trace, Svc::LocateProtocol), 0u) << "a command ran";
	}
}

TEST(DtShell, AnyLineBeginningWithExitLeavesAfterLeadingBlanks)
{
	for (const char16_t *line : {u"exit", u"  exit", u"\t exit", u"exitnow", u"exit load x"}) {
		Firmware fw;
		fw.line(line);
		fw.line(u"never read");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		// "never read" is 10 characters and Enter makes 11, so the whole second line must still be
		// queued.
		EXPECT_EQ(fw.keys_left(), 11u) << fakefw::narrow(line);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "");
	}
}

TEST(DtShell, EscapeMidLineAbortsWithoutRunningTheLine)
{
	Firmware fw;
	// With the protocol present, a `load` that ran by mistake would go on to look for its file
	// instead of stopping at the first look-up.
	fw.has_fixup = true;
	fw.type(u"load x.dtb");
	fw.escape();
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_TRUE(contains(fw.text(), "load x.dtb\r\nAborted\r\n"));
	// Keeps the size() - 2 index below from wrapping round on a short log.
	ASSERT_GE(fw.console_log.size(), 2u);
	EXPECT_EQ(fw.console_log[fw.console_log.size() - 2], "attr 07");
	EXPECT_EQ(fw.console_log.back(), "clear");
	EXPECT_EQ(count_of(fw.trace, Svc::LocateProtocol), 0u);
}

TEST(DtShell, LineEditorEchoesStoresAndDropsCharacters)
{
	Firmware fw;
	fw.type(u"x");
	fw.backspace();
	fw.backspace();    // on an empty line: nothing
	fw.key(0x01, 0);   // a key with only a scan code
	fw.key(0, 0x07);   // a control character
	fw.key(0, 0x8000); // above U+7FFF
	fw.enter();
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	// Rubbing out a character takes three: step back, overwrite with a blank, step back again. As
	// the line break follows at once, neither the second backspace nor the three ignored keys
	// printed anything.
	EXPECT_TRUE(contains(fw.text(), "=> x\b \b\r\n")) << fw.text();
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), help_text);
}

TEST(DtShell, LineHoldsAtMost63Characters)
{
	// "load " and a 58-character name fill the line; the 64th key is dropped
	// without echo, and backspace then removes the 63rd.
	const std::u16string name(58, u'n');
	const Bytes tree = make_fdt(64);
	for (bool backspace : {false, true}) {
		Firmware fw;
		fw.has_fixup = true;
		fw.boot_volume.files[name] = tree;
		// Two files tell the names apart by size: the full 58-character name holds 64 bytes, the
		// 57-character one none. The size that reaches the fix-up thus shows which name the shell
		// had stored.
		fw.boot_volume.files[name.substr(0, 57)] = Bytes{};
		fw.type(u"load " + name + u"X");
		if (backspace)
			fw.backspace();
		fw.enter();
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_FALSE(contains(fw.text(), "X"));
		if (backspace) {
			EXPECT_TRUE(contains(fw.text(),
					     fakefw::narrow(name.substr(0, 57)) + "\b \b\r\n"));
			ASSERT_EQ(fw.fixup_sizes.size(), 1u);
			// Had the 64th key been stored without echo, the backspace would have removed that one
			// and the 64-byte file would have been opened. An empty file still gets as far as the
			// fix-up call, with size 0.
			EXPECT_EQ(fw.fixup_sizes[0], 0u)
				<< "the 57-character file is the empty one";
		} else {
			ASSERT_EQ(fw.fixup_sizes.size(), 1u);
			EXPECT_EQ(fw.fixup_sizes[0], tree.size());
		}
	}
}

TEST(DtShell, FailingKeyReadsAreRetriedWithoutLosingKeys)
{
	Firmware fw;
	fw.fail(Svc::WaitForEvent, 1);
	fw.fail(Svc::WaitForEvent, 2);
	fw.fail(Svc::ReadKeyStroke, 2, EFI_NOT_READY);
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_TRUE(fw.text().ends_with("=> exit\r\n"));
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "");
	EXPECT_FALSE(fw.keys_exhausted());
	// Five keys, "exit" and Enter, plus the one read that failed. The two failed waits add no
	// read.
	EXPECT_EQ(fw.calls(Svc::ReadKeyStroke), 6u);
}

// load

TEST(DtLoad, InstallsTheTreeThroughTheFixupProtocol)
{
	Firmware fw;
	fw.has_fixup = true;
	const Bytes tree = make_fdt(5000);
	fw.boot_volume.files[u"board.dtb"] = tree;
	fw.line(u"load   board.dtb");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);

	EXPECT_EQ(fw.attribute_of("device-tree installed\r\n"), EFI_LIGHTBLUE);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "");
	// The first fix-up call gets the file's own length, not the 8192 bytes of the two pages that
	// hold it.
	EXPECT_EQ(fw.fixup_sizes, std::vector<UINTN>{5000});
	EXPECT_EQ(fw.fixup_flags, std::vector<UINT32>{7});
	expect_released(fw, true);
	// 5000 bytes need two 4096-byte pages. The count is asserted here again because a failure
	// inside expect_released would not have stopped this test.
	ASSERT_EQ(fw.held_pages()[0].pages, 2u);
	EXPECT_EQ(0, std::memcmp(fw.installed_fdt(), tree.data(), tree.size()));
}

TEST(DtLoad, RetriesOnceWithThePageRoundedSizeAskedFor)
{
	Firmware fw;
	fw.has_fixup = true;
	const Bytes tree = make_fdt(300);
	fw.boot_volume.files[u"a.dtb"] = tree;
	// The first answer asks for 9000 bytes, which rounds up to three pages, 12288 bytes. The shell
	// must offer that rounded size on the second call.
	fw.fixup_answers = {{FixupAnswer::NeedMore, 9000}};
	fw.line(u"load a.dtb");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);

	EXPECT_EQ(fw.fixup_sizes, (std::vector<UINTN>{300, 3 * 4096}));
	EXPECT_TRUE(contains(fw.text(), "device-tree installed\r\n"));
	expect_released(fw, true);
	EXPECT_EQ(fw.held_pages()[0].pages, 3u);
	// The retry frees the first block, allocates a larger one and reads the file again from its
	// start, so the contents must be complete in the new block too.
	EXPECT_EQ(0, std::memcmp(fw.installed_fdt(), tree.data(), tree.size()));
}

TEST(DtLoad, FixupThatFailsOrAsksTwiceLeavesNothingInstalled)
{
	// The first script asks for more space even after the retry, the second fails outright. The
	// length of a script is also the number of fix-up calls expected, so a third attempt would
	// show up as a wrong count.
	const std::vector<std::deque<FixupAnswer>> scripts = {
		{{FixupAnswer::NeedMore, 9000}, {FixupAnswer::NeedMore, 20000}},
		{{FixupAnswer::Fail}},
	};
	for (const auto &script : scripts) {
		Firmware fw;
		fw.has_fixup = true;
		fw.boot_volume.files[u"a.dtb"] = make_fdt(300);
		fw.fixup_answers = script;
		fw.line(u"load a.dtb");
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "Device-tree fix-up failed\r\n");
		EXPECT_EQ(fw.fixup_sizes.size(), script.size());
		EXPECT_EQ(fw.installed_fdt(), nullptr);
		expect_released(fw, false);
	}
}

TEST(DtLoad, WithoutTheProtocolNoFileIsTouched)
{
	Firmware fw;
	// The file is there, so its absence from the trace can only come from `load` giving up before
	// it looks.
	fw.boot_volume.files[u"a.dtb"] = make_fdt(300);
	fw.line(u"load a.dtb");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "Device-tree fix-up protocol not found\r\n");
	// Apart from waiting for and reading keys, exactly one call is allowed: the failed protocol
	// look-up.
	EXPECT_EQ(fw.trace.size(), count_of(fw.trace, Svc::WaitForEvent) +
					   count_of(fw.trace, Svc::ReadKeyStroke) + 1);
}

TEST(DtLoad, MissingFileIsReportedAndNothingIsHeld)
{
	Firmware fw;
	fw.has_fixup = true;
	fw.line(u"load nothere.dtb");
	fw.line(u"load a.dtb "); // trailing blanks belong to the name
	// Adding the file after queueing the lines makes no difference, as nothing is read before
	// run(). It exists for the whole session, so the second miss is due to the trailing blank
	// alone.
	fw.boot_volume.files[u"a.dtb"] = make_fdt(300);
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "File not found\r\nFile not found\r\n");
	EXPECT_TRUE(fw.fixup_sizes.empty());
	expect_released(fw, false);
}

TEST(DtLoad, FallsBackToTheFirstSystemPartition)
{
	Firmware fw;
	fw.has_fixup = true;
	fw.boot_has_file_system = false;
	fw.system_partitions.resize(2);
	fw.system_partitions[0].files[u"a.dtb"] = make_fdt(300);
	// b.dtb lies on the second partition only. Its load has to fail, which shows that the search
	// stops at the first partition instead of trying each one.
	fw.system_partitions[1].files[u"b.dtb"] = make_fdt(300);
	fw.line(u"load a.dtb");
	fw.line(u"load b.dtb");
	fw.line(u"exit");
	ASSERT_EQ(fw.run(), EFI_SUCCESS);
	EXPECT_EQ(fw.text_in(EFI_LIGHTRED), "File not found\r\n");
	EXPECT_TRUE(contains(fw.text(), "device-tree installed\r\n"));
	expect_released(fw, true);
}

TEST(DtLoad, NoFileSystemAnywhere)
{
	for (bool empty_list : {false, true}) {
		Firmware fw;
		fw.has_fixup = true;
		fw.boot_has_file_system = false;
		// A firmware may answer the partition look-up with success and no
		// handles; there is no first one to open then.
		fw.empty_partition_list = empty_list;
		fw.line(u"load a.dtb");
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED),
			  "Failed to open simple file system protocol\r\n");
		EXPECT_EQ(count_of(fw.trace, Svc::OpenVolume), 0u);
		expect_released(fw, false);
	}
}

// save

struct SaveSetup {
	Firmware fw;
	// The firmware gets only the pointer table.data(), so this buffer must not be resized or
	// replaced before the session ends. A copied SaveSetup would still point to the buffer of the
	// original, hence the tests build it in place.
	Bytes table;
	explicit SaveSetup(UINT32 total, UINTN length) : table(make_fdt(total, length))
	{
		// An unrelated table with a null pointer comes first, so the shell has to compare GUIDs
		// and cannot simply take the first entry.
		fw.add_config_table({0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, nullptr);
		fw.add_config_table(EFI_DTB_TABLE_GUID, table.data());
	}
};

TEST(DtSave, WritesExactlyTotalsizeBytesFromTheInstalledTable)
{
	SaveSetup s(700, 1000);
	s.fw.line(u"save  out.dtb");
	s.fw.line(u"exit");
	ASSERT_EQ(s.fw.run(), EFI_SUCCESS);
	EXPECT_EQ(s.fw.attribute_of("out.dtb written\r\n"), EFI_LIGHTBLUE);
	EXPECT_EQ(s.fw.text_in(EFI_LIGHTRED), "");
	// The buffer goes on for 300 bytes after the tree; none of them may reach the file.
	EXPECT_EQ(s.fw.boot_volume.files[u"out.dtb"],
		  Bytes(s.table.begin(), s.table.begin() + 700));
	expect_released(s.fw, false);
}

TEST(DtSave, NoTableOrWrongMagicTouchesNoFile)
{
	for (bool with_table : {false, true}) {
		Firmware fw;
		Bytes junk = make_fdt(64);
		junk[0] = 0xed; // little-endian magic is still wrong
		junk[3] = 0xd0;
		if (with_table)
			fw.add_config_table(EFI_DTB_TABLE_GUID, junk.data());
		fw.line(u"save out.dtb");
		fw.line(u"exit");
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED),
			  with_table ? "Wrong device tree magic\r\n" : "DTB not found\r\n");
		// The table is looked up and its magic checked before any volume is opened, so a bad table
		// leaves the disk alone.
		EXPECT_EQ(count_of(fw.trace, Svc::OpenProtocol), 0u);
		EXPECT_TRUE(fw.boot_volume.files.empty());
	}
}

TEST(DtSave, OverwriteAcceptedReplacesALongerFileExactly)
{
	SaveSetup s(100, 100);
	// The old file is far longer than the 100-byte tree. Writing over it in place would leave 4900
	// old bytes at the end, so it has to be deleted and created anew.
	s.fw.boot_volume.files[u"out.dtb"] = Bytes(5000, 0xEE);
	s.fw.line(u"save out.dtb");
	s.fw.type(u"xq"); // ignored, not echoed
	s.fw.type(u"Y");
	s.fw.line(u"exit");
	ASSERT_EQ(s.fw.run(), EFI_SUCCESS);
	// The line break follows the question directly: neither the ignored keys nor the answer is
	// echoed. The answer also takes effect without Enter.
	EXPECT_TRUE(contains(s.fw.text(), "Overwrite existing file (y/n)? \r\nout.dtb written\r\n"))
		<< s.fw.text();
	EXPECT_EQ(s.fw.attribute_of("Overwrite existing file"), EFI_LIGHTBLUE);
	EXPECT_EQ(s.fw.boot_volume.files[u"out.dtb"], s.table);
	expect_released(s.fw, false);
}

TEST(DtSave, OverwriteDeclinedLeavesTheFileAndTheShellRunning)
{
	for (bool escape : {false, true}) {
		SaveSetup s(100, 100);
		const Bytes old(5000, 0xEE);
		s.fw.boot_volume.files[u"out.dtb"] = old;
		s.fw.line(u"save out.dtb");
		if (escape) {
			s.fw.escape();
		} else {
			s.fw.type(u"N");
		}
		// Shows that the shell is still reading commands. Escape at the question cancels only the
		// save, whereas Escape at the prompt leaves the shell.
		s.fw.line(u"bogus");
		s.fw.line(u"exit");
		ASSERT_EQ(s.fw.run(), EFI_SUCCESS);
		EXPECT_EQ(s.fw.text_in(EFI_LIGHTRED), "Aborted by user\r\n" + help_text);
		EXPECT_FALSE(s.fw.keys_exhausted());
		EXPECT_EQ(s.fw.boot_volume.files[u"out.dtb"], old);
		expect_released(s.fw, false);
	}
}

TEST(DtSave, ShortWriteIsAFailure)
{
	SaveSetup s(100, 100);
	// Only 60 of the 100 bytes are taken. The number of bytes written has to be checked as well as
	// the status; a failing status has its own row in the sweep.
	s.fw.short_write = 60;
	s.fw.line(u"save out.dtb");
	s.fw.line(u"exit");
	ASSERT_EQ(s.fw.run(), EFI_SUCCESS);
	EXPECT_EQ(s.fw.text_in(EFI_LIGHTRED), "Failed to write file\r\n");
	EXPECT_FALSE(contains(s.fw.text(), "written"));
	expect_released(s.fw, false);
}

TEST(DtSave, SavesToTheSystemPartitionWhenTheBootDeviceHasNoFileSystem)
{
	SaveSetup s(100, 100);
	s.fw.boot_has_file_system = false;
	s.fw.system_partitions.resize(1);
	s.fw.line(u"save out.dtb");
	s.fw.line(u"exit");
	ASSERT_EQ(s.fw.run(), EFI_SUCCESS);
	EXPECT_EQ(s.fw.system_partitions[0].files[u"out.dtb"], s.table);
	expect_released(s.fw, false);
}

// The fault sweep: every firmware call that a command makes fails in turn.
// Each row names a call of a scenario's clean run, the exact light-red text
// of the session and whether a tree ends up installed. Every call of a clean
// run must have its row.

enum class Scenario { Load, LoadFromPartition, SaveOverExisting };

const char *scenario_name(Scenario s)
{
	switch (s) {
	case Scenario::Load:
		return "load with retry";
	case Scenario::LoadFromPartition:
		return "load from partition";
	case Scenario::SaveOverExisting:
		return "save over existing";
	}
	// Reached only for a value outside the enumeration; the switch covers every enumerator.
	return "?";
}

// The save scenario registers a pointer into table, so the caller owns the buffer and must keep it
// alive and unchanged through run(). The load scenarios leave it empty.
void set_up(Scenario s, Firmware &fw, Bytes &table)
{
	switch (s) {
	case Scenario::Load:
		fw.has_fixup = true;
		fw.boot_volume.files[u"a.dtb"] = make_fdt(300);
		// Asking for 5000 bytes after a 300-byte file forces the retry, which brings the second
		// allocation, the seek, the second read and the second fix-up into the clean run.
		fw.fixup_answers = {{FixupAnswer::NeedMore, 5000}};
		fw.line(u"load a.dtb");
		break;
	case Scenario::LoadFromPartition:
		fw.has_fixup = true;
		fw.boot_has_file_system = false;
		fw.system_partitions.resize(1);
		fw.system_partitions[0].files[u"a.dtb"] = make_fdt(300);
		fw.line(u"load a.dtb");
		break;
	case Scenario::SaveOverExisting:
		table = make_fdt(200);
		fw.add_config_table(EFI_DTB_TABLE_GUID, table.data());
		fw.boot_volume.files[u"out.dtb"] = Bytes(500, 1);
		fw.line(u"save out.dtb");
		// Answers the question; typed at the prompt instead, the backspace
		// takes it back.
		fw.type(u"y");
		// After a question that was asked and answered, this key meets an empty line and does
		// nothing. If a fault prevented the question, it removes the stray "y". Either way the
		// next line read is exactly "exit".
		fw.backspace();
		break;
	}
	fw.line(u"exit");
}

struct SweepRow {
	Scenario scenario;
	Svc svc;
	// Counted from 1 for each service separately, so {Open, 2} is the second Open, whatever other
	// calls come between.
	unsigned nth;
	// The whole light-red text of the session; empty means that the fault passes without an error
	// message.
	const char *errors;
	bool installed;
	// Delete overrides this with a warning. A warning lacks the error bit, so a check for error
	// codes alone would miss it.
	EFI_STATUS status = EFI_DEVICE_ERROR;
};

// Rows of a scenario stand in call order, because the next test compares them as a sequence.
// Failing clean-up after the fix-up is reported by `load` yet keeps the tree installed, while
// `save` ignores failing closes. In the partition scenario the first FreePool is silent and only
// the second one, after the file info was read, is reported.
const SweepRow sweep_rows[] = {
	{Scenario::Load, Svc::LocateProtocol, 1, "Device-tree fix-up protocol not found\r\n",
	 false},
	{Scenario::Load, Svc::OpenProtocol, 1, "Loaded image protocol not found\r\n", false},
	{Scenario::Load, Svc::OpenProtocol, 2, "Failed to open simple file system protocol\r\n",
	 false},
	{Scenario::Load, Svc::OpenVolume, 1, "Failed to open volume\r\n", false},
	{Scenario::Load, Svc::Open, 1, "File not found\r\n", false},
	{Scenario::Load, Svc::GetInfo, 1, "Can't get file info size\r\n", false},
	{Scenario::Load, Svc::AllocatePool, 1, "Out of memory\r\n", false},
	{Scenario::Load, Svc::GetInfo, 2, "Can't get file info\r\n", false},
	{Scenario::Load, Svc::FreePool, 1, "Can't free memory pool\r\n", true},
	{Scenario::Load, Svc::AllocatePages, 1, "Out of memory\r\n", false},
	{Scenario::Load, Svc::Read, 1, "Can't read file\r\n", false},
	{Scenario::Load, Svc::Fixup, 1, "Device-tree fix-up failed\r\n", false},
	{Scenario::Load, Svc::FreePages, 1, "Can't free memory pages\r\n", true},
	{Scenario::Load, Svc::AllocatePages, 2, "Out of memory\r\n", false},
	{Scenario::Load, Svc::SetPosition, 1, "Can't position file\r\n", false},
	{Scenario::Load, Svc::Read, 2, "Can't read file\r\n", false},
	{Scenario::Load, Svc::Fixup, 2, "Device-tree fix-up failed\r\n", false},
	{Scenario::Load, Svc::Close, 1, "Can't close file\r\n", true},
	{Scenario::Load, Svc::Close, 2, "Can't close volume\r\n", true},

	{Scenario::LoadFromPartition, Svc::LocateProtocol, 1,
	 "Device-tree fix-up protocol not found\r\n", false},
	{Scenario::LoadFromPartition, Svc::OpenProtocol, 1, "Loaded image protocol not found\r\n",
	 false},
	// The second OpenProtocol fails on its own here: no file system.
	{Scenario::LoadFromPartition, Svc::OpenProtocol, 2, "", true},
	{Scenario::LoadFromPartition, Svc::LocateHandleBuffer, 1,
	 "Failed to open simple file system protocol\r\n", false},
	{Scenario::LoadFromPartition, Svc::OpenProtocol, 3,
	 "Failed to open simple file system protocol\r\n", false},
	{Scenario::LoadFromPartition, Svc::FreePool, 1, "", true},
	{Scenario::LoadFromPartition, Svc::OpenVolume, 1, "Failed to open volume\r\n", false},
	{Scenario::LoadFromPartition, Svc::Open, 1, "File not found\r\n", false},
	{Scenario::LoadFromPartition, Svc::GetInfo, 1, "Can't get file info size\r\n", false},
	{Scenario::LoadFromPartition, Svc::AllocatePool, 1, "Out of memory\r\n", false},
	{Scenario::LoadFromPartition, Svc::GetInfo, 2, "Can't get file info\r\n", false},
	{Scenario::LoadFromPartition, Svc::FreePool, 2, "Can't free memory pool\r\n", true},
	{Scenario::LoadFromPartition, Svc::AllocatePages, 1, "Out of memory\r\n", false},
	{Scenario::LoadFromPartition, Svc::Read, 1, "Can't read file\r\n", false},
	{Scenario::LoadFromPartition, Svc::Fixup, 1, "Device-tree fix-up failed\r\n", false},
	{Scenario::LoadFromPartition, Svc::Close, 1, "Can't close file\r\n", true},
	{Scenario::LoadFromPartition, Svc::Close, 2, "Can't close volume\r\n", true},

	{Scenario::SaveOverExisting, Svc::OpenProtocol, 1, "Loaded image protocol not found\r\n",
	 false},
	{Scenario::SaveOverExisting, Svc::OpenProtocol, 2,
	 "Failed to open simple file system protocol\r\n", false},
	{Scenario::SaveOverExisting, Svc::OpenVolume, 1, "Failed to open volume\r\n", false},
	// The probe failing counts as no file: nothing is asked, the file is
	// still replaced.
	{Scenario::SaveOverExisting, Svc::Open, 1, "", false},
	{Scenario::SaveOverExisting, Svc::Close, 1, "", false},
	{Scenario::SaveOverExisting, Svc::Open, 2, "Failed to open file\r\n", false},
	{Scenario::SaveOverExisting, Svc::Delete, 1, "Failed to open file\r\n", false,
	 EFI_WARN_DELETE_FAILURE},
	{Scenario::SaveOverExisting, Svc::Open, 3, "Failed to open file\r\n", false},
	{Scenario::SaveOverExisting, Svc::Write, 1, "Failed to write file\r\n", false},
	{Scenario::SaveOverExisting, Svc::Close, 2, "", false},
	{Scenario::SaveOverExisting, Svc::Close, 3, "", false},
};

// Key waits and reads are left out of the sweep: their number depends on the typed script, and a
// failing one is simply retried.
bool is_console(Svc svc)
{
	return svc == Svc::WaitForEvent || svc == Svc::ReadKeyStroke;
}

TEST(DtFaultSweep, EveryCallOfACleanRunHasARow)
{
	for (Scenario s :
	     {Scenario::Load, Scenario::LoadFromPartition, Scenario::SaveOverExisting}) {
		Firmware fw;
		Bytes table;
		set_up(s, fw, table);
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
		// Order and count both matter. A firmware call added to a command needs a row at its
		// place, and later rows of the same service move up by one in nth.
		EXPECT_EQ(calls, rows) << scenario_name(s) << ": rows out of step with the calls";
	}
}

TEST(DtFaultSweep, EachFailingCallIsReportedAndEverythingIsReleased)
{
	for (const SweepRow &row : sweep_rows) {
		// Adds scenario, service and call number to every failure in this pass, as all rows share
		// the same expectations.
		SCOPED_TRACE(std::string(scenario_name(row.scenario)) + ": " +
			     fakefw::svc_name(row.svc) + " #" + std::to_string(row.nth));
		Firmware fw;
		Bytes table;
		set_up(row.scenario, fw, table);
		fw.fail(row.svc, row.nth, row.status);
		// A failed command must not end the shell: the session still reaches "exit" and returns
		// success.
		ASSERT_EQ(fw.run(), EFI_SUCCESS);
		EXPECT_EQ(fw.text_in(EFI_LIGHTRED), row.errors);
		EXPECT_FALSE(fw.keys_exhausted());
		expect_released(fw, row.installed);
		if (row.scenario == Scenario::SaveOverExisting) {
			bool saved = contains(fw.text(), "out.dtb written\r\n");
			// Checked in both directions: the success message appears for every row without an
			// error and for no row with one.
			EXPECT_EQ(saved, std::string(row.errors).empty());
			if (saved) {
				EXPECT_EQ(fw.boot_volume.files[u"out.dtb"], table);
			}
		}
	}
}

} // namespace
