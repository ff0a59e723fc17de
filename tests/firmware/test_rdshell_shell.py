# SPDX-License-Identifier: BSD-2-Clause
"""rdshell started from the firmware's built-in shell by a startup script."""

import fwsession as fw

BANNER = "INITRD Dump\n===========\n\n"


class RdshellFromBuiltinShell(fw.FirmwareTestCase):

    def test_nocolor_later_in_options_keeps_colours_no_ram_disk(self):
        disk = fw.FatDisk(self.path("disk.img"))
        disk.put_file("rdshell.efi", fw.image("rdshell"))
        # The shell hands over the whole command line as load options: they
        # begin with the image's name, so the word later on does not count.
        disk.put("startup.nsh", b"\\rdshell.efi x nocolor\r\nreset -s\r\n")

        m = self.machine(disk=disk)
        m.skip_shell_countdown()
        before = m.boot_to_prompt(BANNER)
        self.assertTrue(before.endswith(fw.CLEAR), repr(before[-40:]))
        self.assertEqual(m.colour_of(BANNER.strip(), m.find(BANNER)), fw.WHITE)

        # Without -initrd the firmware offers no RAM disk.
        self.assertEqual(m.command("load"), "Load File2 protocol not found\n")
        self.assertEqual(m.colour_of("Load File2 protocol not found", m.cursor - 40),
                         fw.LIGHTRED)

        m.type_line("exit")
        self.assertEqual(m.wait_clear(), ("", fw.LIGHTGRAY))
        # Control is back in the shell, which runs the rest of the script.
        m.wait_for("reset -s")
        m.wait_exit()


if __name__ == "__main__":
    fw.main()
