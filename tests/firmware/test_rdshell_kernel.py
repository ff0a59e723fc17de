# SPDX-License-Identifier: BSD-2-Clause
"""rdshell started by the firmware itself as the kernel of QEMU's direct
boot (-kernel, -initrd, -append "nocolor")."""

import os
import zlib

import fwsession as fw

BANNER = "INITRD Dump\n===========\n\n"


class RdshellAsKernel(fw.FirmwareTestCase):

    def boot(self, initrd_data):
        initrd = self.write("initrd.bin", initrd_data)
        m = self.machine(kernel=fw.image("rdshell"), initrd=initrd, append="nocolor")
        before = m.boot_to_prompt(BANNER)
        # Load options that begin with "nocolor": rdshell does not clear the
        # screen, it only starts a new line.
        self.assertTrue(before.endswith("\n"), repr(before[-40:]))
        return m

    def assert_no_colours(self, m):
        # The firmware prints no colour of its own on this path, so any colour
        # sequence up to here came from rdshell.
        self.assertEqual(m.transcript.colour_changes(), 0)
        banner_at = m.find(BANNER)
        self.assertNotIn(fw.CLEAR, m.transcript.text[banner_at:])

    def check_load_and_refused_save(self, data, leave):
        m = self.boot(data)
        expected = f"length: 0x{len(data):x}\ncrc32: 0x{zlib.crc32(data):08x}\n"
        self.assertEqual(m.command("load"), expected)
        # Whatever follows the keyword is ignored.
        self.assertEqual(m.command("load initrd.bin"), expected)
        # The volume of a kernel given to QEMU is read-only.
        self.assertEqual(m.command("save copy.bin"), "Failed to open file\n")
        if leave == "exit":
            m.type_line("exit")
            self.assertEqual(m.wait_for("\n"), "")
        else:
            # Escape in the middle of a line leaves without running it.
            m.send_first("l", "l")
            m.send("oad")
            m.wait_for("load")
            m.escape()
            self.assertEqual(m.wait_for("\nAborted\n\n"), "")
        self.assert_no_colours(m)

    def test_26_byte_initrd_length_and_crc32_no_colours_exit(self):
        self.check_load_and_refused_save(b"abcdefghijklmnopqrstuvwxyz", "exit")

    def test_3_mib_random_initrd_length_and_crc32_no_colours_escape(self):
        # Not a whole number of pages, so the last page is partly filled.
        self.check_load_and_refused_save(os.urandom(3 * 1024 * 1024 + 123), "escape")

    def test_empty_initrd_is_no_ram_disk_for_load_and_save(self):
        # QEMU hands the firmware no RAM disk for an empty file, so the
        # firmware offers no Load File2 on the initrd media path.
        m = self.boot(b"")
        self.assertEqual(m.command("load"), "Load File2 protocol not found\n")
        self.assertEqual(m.command("save copy.bin"), "Load File2 protocol not found\n")
        m.type_line("exit")
        self.assertEqual(m.wait_for("\n"), "")
        self.assert_no_colours(m)


if __name__ == "__main__":
    fw.main()
