// SPDX-License-Identifier: BSD-2-Clause
// Start-up and runtime routines of efi/lib, which both applications share;
// linked with rdshell's main for the shell that app_entry starts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "lib/console.h"
#include "lib/image.h"
#include "lib/memory.h"
#include "lib/text.h"

using fakefw::Firmware;

namespace {

// A hand-made image: a buffer standing for the loaded image, with a Rela
// table at offset 0x100 and words to be relocated at 0x400 onwards.
struct RelocImage {
	// With 16-byte alignment an offset is aligned exactly when its address is, so 0x400 is a good
	// target and 0x404 a bad one wherever the object lands.
	alignas(16) unsigned char bytes[0x800] = {};
	std::vector<elf64_dyn> dynamic;

	UINTN base()
	{
		return reinterpret_cast<UINTN>(bytes);
	}
	UINT64 word(UINTN at)
	{
		UINT64 v;
		std::memcpy(&v, bytes + at, 8);
		return v;
	}
	void set_word(UINTN at, UINT64 v)
	{
		std::memcpy(bytes + at, &v, 8);
	}
	// Records are written entry_size apart but are always 24 bytes long, so a larger step leaves a
	// gap of zeros. The symbol index 5 in the upper half of the info word means the type is
	// recognised only if it is taken from the low 32 bits.
	void rela(int index, UINTN entry_size, UINT64 offset, UINT32 type, INT64 addend)
	{
		elf64_rela r{offset, (UINT64{5} << 32) | type, addend};
		std::memcpy(bytes + 0x100 + index * entry_size, &r, sizeof r);
	}
	// Appends the DT_NULL that ends the walk, so tests list only the tags they care about, and
	// must fill dynamic before this call.
	EFI_STATUS relocate()
	{
		dynamic.push_back({DT_NULL, 0});
		return self_relocate(base(), sizeof bytes, dynamic.data());
	}
};

// The result is base plus addend, stored over the old word and not added to it: 0x1111 becomes
// base + 0x40. The addend is signed, so -0x10 gives an address below the image, which is accepted
// because only the target has to lie inside.
TEST(SelfRelocate, AppliesRelativeEntriesAndSkipsOtherTypes)
{
	RelocImage img;
	img.set_word(0x400, 0x1111);
	img.set_word(0x408, 0x2222);
	img.set_word(0x410, 0x3333);
	img.rela(0, 24, 0x400, R_AARCH64_RELATIVE, 0x40);
	img.rela(1, 24, 0x408, 257, 0x80); // R_AARCH64_ABS64: not ours to apply
	img.rela(2, 24, 0x410, R_AARCH64_RELATIVE, -0x10);
	img.dynamic = {{DT_RELA, 0x100}, {DT_RELASZ, 3 * 24}, {DT_RELAENT, 24}, {6, 0x999}};

	ASSERT_EQ(img.relocate(), EFI_SUCCESS);
	EXPECT_EQ(img.word(0x400), img.base() + 0x40);
	EXPECT_EQ(img.word(0x408), 0x2222u);
	EXPECT_EQ(img.word(0x410), img.base() - 0x10);
}

// The second record lies at 0x100 + 32 = 0x120, and 64 / 32 gives two entries; a fixed step of 24
// would miss it. The entry size is listed before the table here, so the order of the tags must not
// matter.
TEST(SelfRelocate, WalksByTheGivenEntrySize)
{
	RelocImage img;
	img.rela(0, 32, 0x400, R_AARCH64_RELATIVE, 8);
	img.rela(1, 32, 0x408, R_AARCH64_RELATIVE, 16);
	img.dynamic = {{DT_RELAENT, 32}, {DT_RELA, 0x100}, {DT_RELASZ, 64}};
	ASSERT_EQ(img.relocate(), EFI_SUCCESS);
	EXPECT_EQ(img.word(0x400), img.base() + 8);
	EXPECT_EQ(img.word(0x408), img.base() + 16);
}

TEST(SelfRelocate, DynamicSectionsWithoutAUsableTable)
{
	struct Case {
		const char *what;
		std::vector<elf64_dyn> dynamic;
		EFI_STATUS status;
	};
	// Table address and entry size must come together: neither is fine, one alone is an error. A
	// missing size counts as zero, and 16 / 24 rounds down to no entries, so both succeed without
	// work.
	const Case cases[] = {
		{"no entries", {}, EFI_SUCCESS},
		{"unrelated tags", {{4, 0x100}, {5, 0x200}}, EFI_SUCCESS},
		{"table but no entry size", {{DT_RELA, 0x100}, {DT_RELASZ, 24}}, EFI_LOAD_ERROR},
		{"entry size but no table", {{DT_RELAENT, 24}, {DT_RELASZ, 24}}, EFI_LOAD_ERROR},
		{"no table size", {{DT_RELA, 0x100}, {DT_RELAENT, 24}}, EFI_SUCCESS},
		{"entries shorter than a record",
		 {{DT_RELA, 0x100}, {DT_RELASZ, 48}, {DT_RELAENT, 8}},
		 EFI_LOAD_ERROR},
		{"size smaller than one entry",
		 {{DT_RELA, 0x100}, {DT_RELASZ, 16}, {DT_RELAENT, 24}},
		 EFI_SUCCESS},
	};
	for (const Case &c : cases) {
		RelocImage img;
		img.rela(0, 24, 0x400, R_AARCH64_RELATIVE, 0x40);
		// A valid record targets this word, so if it were applied by mistake 0x77 would turn into
		// base + 0x40.
		img.set_word(0x400, 0x77);
		img.dynamic = c.dynamic;
		EXPECT_EQ(img.relocate(), c.status) << c.what;
		EXPECT_EQ(img.word(0x400), 0x77u) << c.what << ": memory must stay untouched";
	}
}

TEST(SelfRelocate, RefusesWhatLiesOutsideTheImageBeforeWritingAnything)
{
	struct Case {
		const char *what;
		UINT64 table;
		UINT64 table_size;
		UINT64 second_target;
	};
	// Each row breaks one bound. 0x7e8 + 48 = 0x818 runs past 0x800; the huge size added to 0x100
	// wraps to 0xf8, and the last target plus 8 wraps to 4, so a plain end comparison would accept
	// both. 0x118 is where the second record itself starts.
	const Case cases[] = {
		{"table past the end", 0x800, 48, 0x408},
		{"table running past the end", 0x7e8, 48, 0x408},
		{"table size wrapping", 0x100, ~UINT64{0} - 7, 0x408},
		{"table not aligned", 0x104, 48, 0x408},
		{"target past the end", 0x100, 48, 0x800},
		{"target straddling the end", 0x100, 48, 0x7fc},
		{"target not aligned", 0x100, 48, 0x404},
		{"target wrapping", 0x100, 48, ~UINT64{0} - 3},
		{"target inside the table", 0x100, 48, 0x118},
	};
	for (const Case &c : cases) {
		RelocImage img;
		img.set_word(0x400, 0x77);
		// The first record is valid in every case, so 0x77 surviving shows that the whole table is
		// checked before the first write.
		img.rela(0, 24, 0x400, R_AARCH64_RELATIVE, 0x40);
		img.rela(1, 24, c.second_target, R_AARCH64_RELATIVE, 0x40);
		// Only the table at 0x104 passes this test. Moving both records there leaves alignment as
		// the one reason to refuse it; the ranges overlap, hence memmove.
		if (c.table != 0x100 && c.table + 48 <= sizeof img.bytes)
			std::memmove(img.bytes + c.table, img.bytes + 0x100, 48);
		img.dynamic = {{DT_RELA, static_cast<UINT64>(c.table)},
			       {DT_RELASZ, c.table_size},
			       {DT_RELAENT, 24}};
		EXPECT_EQ(img.relocate(), EFI_LOAD_ERROR) << c.what;
		EXPECT_EQ(img.word(0x400), 0x77u) << c.what << ": memory must stay untouched";
	}
	// The last word of the image is still the image's.
	RelocImage img;
	// 0x7f8 + 8 is exactly 0x800, so the end check must allow equality.
	img.rela(0, 24, 0x7f8, R_AARCH64_RELATIVE, 0x40);
	img.dynamic = {{DT_RELA, 0x100}, {DT_RELASZ, 24}, {DT_RELAENT, 24}};
	ASSERT_EQ(img.relocate(), EFI_SUCCESS);
	EXPECT_EQ(img.word(0x7f8), img.base() + 0x40);
}

TEST(AppEntry, RelocationFailureReturnsBeforeTheShellRuns)
{
	// Either tag alone describes half a table, which self_relocate refuses.
	for (INT64 tag : {DT_RELA, DT_RELAENT}) {
		Firmware fw;
		fw.line(u"exit");
		bw_image_dynamic[0] = {tag, 0x100};
		bw_image_dynamic[1] = {DT_NULL, 0};
		EFI_STATUS status = fw.run();
		// The dynamic section is a global shared by the tests in this program, so it is reset
		// before the checks; otherwise a later run would fail to relocate too.
		bw_image_dynamic[0] = {DT_NULL, 0};
		EXPECT_EQ(status, EFI_LOAD_ERROR);
		EXPECT_TRUE(fw.console_log.empty()) << "the console was touched";
		EXPECT_TRUE(fw.trace.empty()) << "the firmware was called";
		// Four letters and the key that ends the line are all still queued.
		EXPECT_EQ(fw.keys_left(), 5u);
	}
}

TEST(AppEntry, RunsTheShellAfterRelocating)
{
	Firmware fw;
	fw.line(u"exit");
	bw_image_base[0x400] = 0;
	bw_image_dynamic[0] = {DT_RELA, 0x100};
	bw_image_dynamic[1] = {DT_RELASZ, 24};
	bw_image_dynamic[2] = {DT_RELAENT, 24};
	bw_image_dynamic[3] = {DT_NULL, 0};
	elf64_rela r{0x400, R_AARCH64_RELATIVE, 0x10};
	std::memcpy(bw_image_base + 0x100, &r, sizeof r);

	EFI_STATUS status = fw.run();
	// An end mark in the first slot is enough, since the walk never reaches the stale entries
	// behind it.
	bw_image_dynamic[0] = {DT_NULL, 0};

	EXPECT_EQ(status, EFI_SUCCESS);
	UINT64 word;
	std::memcpy(&word, bw_image_base + 0x400, 8);
	EXPECT_EQ(word, reinterpret_cast<UINT64>(bw_image_base) + 0x10);
	// Text from the shell proves that control went on past relocation.
	EXPECT_NE(fw.text().find("INITRD Dump"), std::string::npos);
}

TEST(ConPrintHex, DigitsAndMinimumWidth)
{
	struct Case {
		UINT64 value;
		unsigned min;
		const char *text;
	};
	// The minimum only pads and never cuts: 0x123456789 keeps its nine digits at width 8. Zero
	// still prints one digit when the minimum is 0.
	const Case cases[] = {
		{0, 1, "0"},
		{0, 0, "0"},
		{0x1A, 1, "1a"},
		{0x1A, 8, "0000001a"},
		{0xDEADBEEF, 8, "deadbeef"},
		{0x123456789, 8, "123456789"},
		{0x100, 1, "100"},
		{~UINT64{0}, 1, "ffffffffffffffff"},
		{5, 16, "0000000000000005"},
	};
	for (const Case &c : cases) {
		// A fresh firmware for each case keeps earlier output out of the compared text.
		Firmware fw;
		fw.prepare();
		const console con = {fw.system_table()->ConOut, nullptr, nullptr, false};
		con_print_hex(con, c.value, c.min);
		EXPECT_EQ(fw.text(), c.text) << std::hex << c.value << " min " << c.min;
	}
}

TEST(SkipBlanks, SkipsControlUnitsAndSpacesOnly)
{
	const CHAR16 mixed[] = u" \t \x01\x1f\x20x y";
	// Six units are skipped: space, tab, space, 0x01, 0x1f and space. The blank between x and y is
	// not reached.
	EXPECT_EQ(skip_blanks(mixed), mixed + 6);
	const CHAR16 blank[] = u" \t  ";
	EXPECT_EQ(skip_blanks(blank), blank + 4);
	// The terminator is below the space in value too, so it needs its own check or the scan would
	// run off the string.
	EXPECT_EQ(*skip_blanks(blank), 0);
	const CHAR16 bang[] = u"!a";
	EXPECT_EQ(skip_blanks(bang), bang);
	// The no-break space 0xa0 is above 0x20 and so counts as text.
	const CHAR16 high[] = u"\u00a0a";
	EXPECT_EQ(skip_blanks(high), high);
}

TEST(HasPrefix, ComparesTheKeywordUnitsOnly)
{
	EXPECT_TRUE(has_prefix(u"exit", u"exit"));
	EXPECT_TRUE(has_prefix(u"exitnow", u"exit"));
	EXPECT_TRUE(has_prefix(u"load x", u"load "));
	EXPECT_TRUE(has_prefix(u"", u""));
	EXPECT_TRUE(has_prefix(u"anything", u""));
	EXPECT_FALSE(has_prefix(u"exi", u"exit"));
	EXPECT_FALSE(has_prefix(u"load", u"load "));
	EXPECT_FALSE(has_prefix(u"Exit", u"exit"));
	// A null text never matches, not even the empty prefix that an empty text does match.
	EXPECT_FALSE(has_prefix(nullptr, u"exit"));
	EXPECT_FALSE(has_prefix(nullptr, u""));
}

TEST(MemoryRoutines, MoveHandlesOverlapInBothDirections)
{
	char up[] = "abcdefghij";
	// The destination is above the source, so the copy must run from the end; going forwards would
	// repeat the first two letters and give "ababababij".
	efi_memmove(up + 2, up, 6);
	EXPECT_STREQ(up, "ababcdefij");
	char down[] = "abcdefghij";
	// Here the copy must run forwards; going backwards would give "ghghghghij".
	efi_memmove(down, down + 2, 6);
	EXPECT_STREQ(down, "cdefghghij");
	char copy[] = "xxxxxx";
	EXPECT_EQ(efi_memcpy(copy, "abc", 3), copy);
	EXPECT_STREQ(copy, "abcxxx");
}

TEST(MemoryRoutines, CompareIsUnsignedAndSetUsesTheLowByte)
{
	const unsigned char a[] = {1, 2, 0x80};
	const unsigned char b[] = {1, 2, 0x01};
	EXPECT_EQ(efi_memcmp(a, b, 2), 0);
	// The result is the difference of the first unequal bytes, 0x80 - 0x01 = 0x7F. As signed
	// bytes, 0x80 would be negative and the order would flip.
	EXPECT_EQ(efi_memcmp(a, b, 3), 0x7F);
	EXPECT_EQ(efi_memcmp(b, a, 3), -0x7F);
	EXPECT_EQ(efi_memcmp(a, b, 0), 0);

	unsigned char buf[5] = {9, 9, 9, 9, 9};
	EXPECT_EQ(efi_memset(buf, 0x1AB, 4), buf);
	EXPECT_EQ(buf[0], 0xAB);
	EXPECT_EQ(buf[3], 0xAB);
	// The fifth byte shows that the fill stops at the given length.
	EXPECT_EQ(buf[4], 9);
}

} // namespace
