// SPDX-License-Identifier: BSD-2-Clause
// Reads the built dtshell.efi and rdshell.efi and checks their PE32+ header,
// the layout behind it and that they need no relocation.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in) << path;
	return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t le(const Bytes &b, std::size_t at, int n)
{
	std::uint64_t v = 0;
	for (int i = n - 1; i >= 0; --i)
		v = (v << 8) | b.at(at + i);
	return v;
}

// The header as it must be, for a ".text" section of the given size.
Bytes expected_header(std::uint32_t text_size)
{
	Bytes h(0x148, 0);
	auto put = [&](std::size_t at, std::uint64_t v, int n) {
		for (int i = 0; i < n; ++i)
			h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
	};
	h[0] = 'M';
	h[1] = 'Z';
	put(0x38, 0x644D5241, 4);
	put(0x3C, 0x40, 4);
	std::memcpy(&h[0x40], "PE\0\0", 4);
	put(0x44, 0xAA64, 2); // Machine
	put(0x46, 2, 2);      // NumberOfSections
	put(0x54, 0xA0, 2);   // SizeOfOptionalHeader
	put(0x56, 0x020E, 2); // Characteristics
	put(0x58, 0x20B, 2);  // PE32+
	h[0x5A] = 2;          // linker version 2.20
	h[0x5B] = 20;
	put(0x5C, text_size, 4);         // SizeOfCode
	put(0x68, 0x200, 4);             // AddressOfEntryPoint
	put(0x6C, 0x200, 4);             // BaseOfCode
	put(0x70, 0, 8);                 // ImageBase
	put(0x78, 0x200, 4);             // SectionAlignment
	put(0x7C, 0x200, 4);             // FileAlignment
	put(0x90, 0x200 + text_size, 4); // SizeOfImage
	put(0x94, 0x200, 4);             // SizeOfHeaders
	put(0x9C, 10, 2);                // Subsystem: EFI application
	put(0xC4, 6, 4);                 // NumberOfRvaAndSizes; the directories stay zero
	std::memcpy(&h[0xF8], ".reloc", 6);
	put(0xF8 + 36, 0x42100040, 4);
	std::memcpy(&h[0x120], ".text", 5);
	put(0x120 + 8, text_size, 4);  // VirtualSize
	put(0x120 + 12, 0x200, 4);     // VirtualAddress
	put(0x120 + 16, text_size, 4); // SizeOfRawData
	put(0x120 + 20, 0x200, 4);     // PointerToRawData
	put(0x120 + 36, 0xE0500020, 4);
	return h;
}

struct ElfSection {
	std::string name;
	std::uint64_t address = 0;
	std::uint64_t size = 0;
	bool found = false;
};

// Finds a section of the linked ELF file by name.
ElfSection elf_section(const Bytes &elf, const std::string &name)
{
	ElfSection s;
	std::uint64_t shoff = le(elf, 0x28, 8);
	std::uint64_t shentsize = le(elf, 0x3A, 2);
	std::uint64_t shnum = le(elf, 0x3C, 2);
	std::uint64_t shstrndx = le(elf, 0x3E, 2);
	std::uint64_t strtab = le(elf, shoff + shstrndx * shentsize + 0x18, 8);
	for (std::uint64_t i = 0; i < shnum; ++i) {
		std::uint64_t at = shoff + i * shentsize;
		const char *n = reinterpret_cast<const char *>(&elf.at(strtab + le(elf, at, 4)));
		if (name == n) {
			s.name = n;
			s.address = le(elf, at + 0x10, 8);
			s.size = le(elf, at + 0x20, 8);
			s.found = true;
		}
	}
	return s;
}

struct Image {
	const char *name;
	const char *efi;
	const char *elf;
};

void PrintTo(const Image &image, std::ostream *os)
{
	*os << image.name;
}

class PeImage : public ::testing::TestWithParam<Image> {};

TEST_P(PeImage, HeaderHoldsEveryFixedValueAndTheSizes)
{
	Bytes efi = read_file(GetParam().efi);
	ASSERT_GT(efi.size(), 0x200u);
	ASSERT_EQ(efi.size() % 0x200, 0u) << "the section must be a whole number of 0x200 blocks";
	std::uint32_t text_size = static_cast<std::uint32_t>(efi.size() - 0x200);

	Bytes expected = expected_header(text_size);
	for (std::size_t i = 0; i < expected.size(); ++i) {
		ASSERT_EQ(efi[i], expected[i]) << "header byte 0x" << std::hex << i;
	}
	for (std::size_t at = 0x148; at < 0x200; at += 4) {
		ASSERT_EQ(le(efi, at, 4), 0xD503201Fu) << "no-op fill at 0x" << std::hex << at;
	}
	// SizeOfImage covers exactly the file: headers plus the one section.
	EXPECT_EQ(le(efi, 0x90, 4), efi.size());
}

TEST_P(PeImage, EntryPointIsAppEntryAndNothingNeedsRelocating)
{
	Bytes efi = read_file(GetParam().efi);
	Bytes elf = read_file(GetParam().elf);
	ASSERT_GE(elf.size(), 0x40u);
	ASSERT_EQ(0, std::memcmp(elf.data(),
				 "\x7f"
				 "ELF",
				 4));
	EXPECT_EQ(le(elf, 0x18, 8), 0x200u) << "app_entry must sit at 0x200";

	ElfSection rela = elf_section(elf, ".rela.dyn");
	EXPECT_TRUE(!rela.found || rela.size == 0) << "the image carries relocation entries";

	// The dynamic section lies inside the image and, read from the .efi file
	// itself, names no relocation table and ends with tag 0.
	ElfSection dynamic = elf_section(elf, ".dynamic");
	ASSERT_TRUE(dynamic.found);
	ASSERT_GE(dynamic.address, 0x200u);
	ASSERT_LE(dynamic.address + dynamic.size, efi.size());
	bool ended = false;
	for (std::uint64_t at = dynamic.address; at + 16 <= dynamic.address + dynamic.size;
	     at += 16) {
		std::uint64_t tag = le(efi, at, 8);
		EXPECT_NE(tag, 7u) << "DT_RELA";
		EXPECT_NE(tag, 8u) << "DT_RELASZ";
		EXPECT_NE(tag, 9u) << "DT_RELAENT";
		if (tag == 0) {
			ended = true;
			break;
		}
	}
	EXPECT_TRUE(ended) << "dynamic section without its terminating entry";

	// The zero-initialised globals come last and are stored in the file.
	ElfSection data = elf_section(elf, ".data");
	ASSERT_TRUE(data.found);
	EXPECT_GT(data.address, dynamic.address);
	EXPECT_EQ(data.address + data.size, efi.size());
}

INSTANTIATE_TEST_SUITE_P(Images, PeImage,
			 ::testing::Values(Image{"dtshell", DTSHELL_EFI, DTSHELL_ELF},
					   Image{"rdshell", RDSHELL_EFI, RDSHELL_ELF}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(RdshellImage, StoresTheInitrdMediaPath)
{
	const std::uint8_t path[24] = {
		0x04, 0x03, 0x14, 0x00,                         // media, vendor, length 20
		0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, // 5568E427-68FC-4F3D-
		0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, // AC74-CA555231CC68
		0x7F, 0xFF, 0x04, 0x00};                        // end of the entire path
	Bytes efi = read_file(RDSHELL_EFI);
	auto it = std::search(efi.begin() + 0x200, efi.end(), std::begin(path), std::end(path));
	EXPECT_NE(it, efi.end());
}

} // namespace
