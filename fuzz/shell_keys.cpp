// SPDX-License-Identifier: BSD-2-Clause
// The shell of dtshell or rdshell fed a fuzzed key stream through the fake
// firmware, with a file to load and save and, chosen by the input, one
// firmware service failing. Whatever the keys, every page, pool block and
// file the application took is given back (but an installed device tree)
// and the firmware sees no misuse.
#include "fake_firmware.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using fakefw::Bytes;
using fakefw::Firmware;
using fakefw::Svc;

namespace {

// A small device tree (the root node only) for dtshell to load.
const Bytes tiny_tree = {0xd0, 0x0d, 0xfe, 0xed, 0,    0, 0, 0x48, 0,    0,    0, 0x38, 0,    0, 0,
			 0x48, 0,    0,    0,    0x28, 0, 0, 0,    0x11, 0,    0, 0,    0x10, 0, 0,
			 0,    0,    0,    0,    0,    0, 0, 0,    0,    0x10, 0, 0,    0,    0, 0,
			 0,    0,    0,    0,    0,    0, 0, 0,    0,    0,    0, 0,    0,    0, 1,
			 0,    0,    0,    0,    0,    0, 0, 2,    0,    0,    0, 9};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	Firmware fw;
	fw.boot_volume.files[u"a.dtb"] = tiny_tree;
	fw.boot_volume.files[u"x"] = Bytes(100, 0x5a);
	fw.initrd = Bytes(300, 0xa5);
	fw.has_fixup = true;
	// First two bytes: which service fails, at which call (0: none).
	if (data[0] % 4 == 0)
		fw.fail(static_cast<Svc>(data[1] % unsigned(Svc::Count)), 1 + data[0] / 4 % 8);
	// Then three bytes a key: the scan code's low byte and the character.
	for (size_t i = 2; i + 3 <= size; i += 3) {
		CHAR16 c;
		std::memcpy(&c, data + i + 1, 2);
		fw.key(data[i], c);
	}
	fw.run();
	// The blocks that may stay are the device trees dtshell installed: they
	// are the firmware's now (a later load installs a new one, and the old
	// one may still be in someone's hands).
	size_t installed = 0;
	const std::string text = fw.text();
	for (size_t at = text.find("device-tree installed"); at != std::string::npos;
	     at = text.find("device-tree installed", at + 1))
		installed++;
	size_t stray_pages = 0;
	for (const auto &block : fw.held_pages())
		stray_pages += block.type != EfiACPIReclaimMemory;
	const size_t trees = fw.held_pages().size() - stray_pages;
	if (!fw.errors.empty() || fw.held_pool() != 0 || fw.open_files() != 0 || stray_pages != 0 ||
	    trees > installed) {
		std::fprintf(stderr,
			     "firmware: %s; pool blocks %zu, open files %zu, page blocks %zu\n",
			     fw.errors.empty() ? "no misuse" : fw.errors.front().c_str(),
			     fw.held_pool(), fw.open_files(), fw.held_pages().size());
		__builtin_trap();
	}
	return 0;
}
