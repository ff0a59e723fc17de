# SPDX-License-Identifier: BSD-2-Clause
"""dtshell under real firmware: the firmware's own device tree saved to a
file, and a tree loaded through a fix-up protocol that our test driver
installs."""

import collections
import struct
import subprocess

import fwsession as fw

BANNER = "DTB Dump\n========\n\n"
PAGE = 4096
# What the test driver asks for beyond the tree (dt_fixup_driver.cpp).
DRIVER_ROOM = 0x2000

TEST_TREE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "bootwright,fixup-test";
    model = "bootwright fix-up test tree";
    chosen {
        bootargs = "console=ttyAMA0 root=/dev/vda";
    };
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x0 0x20000000>;
    };
};
"""


def totalsize(blob):
    magic, size = struct.unpack(">II", blob[:8])
    assert magic == 0xD00DFEED, f"not a device tree: magic {magic:#x}"
    return size


class DtshellUnderFirmware(fw.FirmwareTestCase):

    def dtc(self, *args, data=None):
        dtc = fw.platform().dtc
        self.assertIsNotNone(dtc, "dtc (device-tree-compiler) not found")
        result = subprocess.run([dtc, "-q", *args], input=data, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout

    def decode(self, blob):
        return self.dtc("-I", "dtb", "-O", "dts", "-", data=blob).decode()

    def qemu_tree(self, machine):
        """The tree QEMU generates for the machine, as QEMU itself dumps it."""
        path = self.path("qemu.dtb")
        subprocess.run([fw.platform().qemu, "-M", f"{machine},dumpdtb={path}", "-cpu",
                        "cortex-a57", "-m", "512", "-nic", "none", "-display", "none"],
                       capture_output=True, check=True, timeout=60)
        with open(path, "rb") as dumped:
            return dumped.read()

    def test_save_writes_installed_firmware_tree_without_fixup_protocol(self):
        disk = fw.FatDisk(self.path("disk.img"))
        disk.put_file("EFI/BOOT/BOOTAA64.EFI", fw.image("dtshell"))
        disk.put("t.dtb", b"never read\n")

        m = self.machine(machine="virt,acpi=off", disk=disk)
        before = m.boot_to_prompt(BANNER)
        self.assertTrue(before.endswith(fw.CLEAR), repr(before[-40:]))
        self.assertEqual(m.colour_of(BANNER.strip(), m.find(BANNER)), fw.WHITE)

        self.assertEqual(m.command("load t.dtb"), "Device-tree fix-up protocol not found\n")
        self.assertEqual(m.command("save fw.dtb"), "fw.dtb written\n")
        m.type_line("exit")
        self.assertEqual(m.wait_clear(), ("", fw.LIGHTGRAY))

        saved = disk.get("fw.dtb")
        self.assertEqual(len(saved), totalsize(saved))
        # The firmware passes on QEMU's tree: it may add properties, such as
        # disabling devices it keeps for itself, and it draws new random
        # seeds, but every other line of QEMU's tree is there.
        firmware_lines = collections.Counter(self.decode(saved).splitlines())
        qemu_lines = collections.Counter(
            line for line in self.decode(self.qemu_tree("virt,acpi=off")).splitlines()
            if "-seed = " not in line)
        self.assertEqual(qemu_lines - firmware_lines, collections.Counter())
        self.assertIn("\tcompatible = \"linux,dummy-virt\";", firmware_lines)

    def test_load_through_fixup_driver_installs_tree_that_save_writes(self):
        tree = self.dtc("-I", "dts", "-O", "dtb", "-", data=TEST_TREE.encode())
        self.assertEqual(totalsize(tree), len(tree))
        disk = fw.FatDisk(self.path("disk.img"))
        disk.put_file("dtshell.efi", fw.image("dtshell"))
        disk.put_file("dt_fixup_driver.efi", fw.image("dt_fixup_driver"))
        disk.put("t.dtb", tree)
        disk.put("bad.dtb", b"not a device tree, but long enough for a header\n")
        # dtshell once before the driver is there, once after. The shell's
        # load takes a file name relative to the current directory, and the
        # script starts with none: the disk is the only file system, FS0.
        disk.put("startup.nsh", b"fs0:\r\ndtshell.efi\r\nload dt_fixup_driver.efi\r\n"
                                b"dtshell.efi\r\nreset -s\r\n")

        # With ACPI the firmware installs no device tree of its own.
        m = self.machine(machine="virt", disk=disk)
        m.skip_shell_countdown()
        m.boot_to_prompt(BANNER)
        self.assertEqual(m.command("save none.dtb"), "DTB not found\n")
        self.assertEqual(m.command("load t.dtb"), "Device-tree fix-up protocol not found\n")
        m.type_line("exit")

        m.boot_to_prompt(BANNER)
        self.assertEqual(m.command("load missing.dtb"), "File not found\n")
        self.assertEqual(m.command("load bad.dtb"), "Device-tree fix-up failed\n")
        self.assertEqual(m.command("load t.dtb"), "device-tree installed\n")
        self.assertEqual(m.colour_of("device-tree installed", m.cursor - 40), fw.LIGHTBLUE)
        self.assertEqual(m.command("save back.dtb"), "back.dtb written\n")
        m.type_line("exit")
        m.wait_for("reset -s")
        m.wait_exit()

        self.assertIsNone(disk.get("none.dtb"))
        # The driver asked for more room once; dtshell gave it whole pages,
        # and the tree the driver installed spans them all, the room zeroed.
        grown = -(-(len(tree) + DRIVER_ROOM) // PAGE) * PAGE
        expected = tree[:4] + struct.pack(">I", grown) + tree[8:] + bytes(grown - len(tree))
        saved = disk.get("back.dtb")
        self.assertEqual(len(saved), grown)
        self.assertEqual(saved, expected)
        self.assertEqual(self.decode(saved), self.decode(tree))


if __name__ == "__main__":
    fw.main()
