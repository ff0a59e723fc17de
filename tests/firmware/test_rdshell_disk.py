# SPDX-License-Identifier: BSD-2-Clause
"""rdshell booted from a FAT disk as the removable-media boot file. A dummy
kernel that the firmware cannot load makes it boot the disk instead, while it
still offers QEMU's -initrd as the RAM disk."""

import os

import fwsession as fw

BANNER = "INITRD Dump\n===========\n\n"
HELP = ("load          - show length and CRC32 of initial RAM disk\n"
        "save <initrd> - save initial RAM disk to file\n"
        "exit          - exit the shell\n")


class RdshellFromDisk(fw.FirmwareTestCase):

    def test_save_writes_initrd_asks_before_overwrite_in_colour(self):
        initrd_data = os.urandom(100 * 1024 + 7)
        # Longer than the RAM disk, so that a replaced file must also shrink.
        old_data = b"old content\n" * 20000
        initrd = self.write("initrd.bin", initrd_data)
        kernel = self.write("dummy-kernel", b"not an image\n")
        disk = fw.FatDisk(self.path("disk.img"))
        disk.put_file("EFI/BOOT/BOOTAA64.EFI", fw.image("rdshell"))
        disk.put("old.bin", old_data)

        m = self.machine(kernel=kernel, initrd=initrd, disk=disk)
        before = m.boot_to_prompt(BANNER)
        # No load options: colours on, the screen cleared before a white banner.
        self.assertTrue(before.endswith(fw.CLEAR), repr(before[-40:]))
        self.assertEqual(m.colour_of(BANNER.strip(), m.find(BANNER)), fw.WHITE)

        self.assertEqual(m.command("save out.bin"), "out.bin written\n")
        self.assertEqual(m.colour_of("out.bin written", m.cursor - 40), fw.LIGHTBLUE)
        self.assertEqual(disk.get("out.bin"), initrd_data)

        # An existing file: the question, answered no, then Escape.
        for refusal in ("n", None):
            self.assertEqual(m.command_asks("save old.bin"), "")
            if refusal:
                self.assertEqual(m.answer(refusal), "\nAborted by user\n")
            else:
                m.escape()
                self.assertEqual(m.wait_for(fw.PROMPT), "\nAborted by user\n")
            self.assertEqual(m.colour_of("Aborted by user", m.cursor - 20), fw.LIGHTRED)
            self.assertEqual(disk.get("old.bin"), old_data)

        # Answered yes: the file holds exactly the RAM disk, its old tail gone.
        self.assertEqual(m.command_asks("save old.bin"), "")
        self.assertEqual(m.answer("Y"), "\nold.bin written\n")
        self.assertEqual(disk.get("old.bin"), initrd_data)

        # A line typed and rubbed out with ^H is the empty line: help, in red.
        m.send_first("s", "s")
        m.send("ave\b\b\b\b\r")
        self.assertEqual(m.wait_for(fw.PROMPT), "save" + "\b \b" * 4 + "\n" + HELP)
        help_at = m.find(HELP, m.cursor - len(HELP) - len(fw.PROMPT))
        self.assertEqual(m.attrs_of(help_at, help_at + len(HELP)), {fw.LIGHTRED})

        m.type_line("exit")
        self.assertEqual(m.wait_clear(), ("", fw.LIGHTGRAY))
        self.assertEqual(disk.get("out.bin"), initrd_data)


if __name__ == "__main__":
    fw.main()
