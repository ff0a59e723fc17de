# SPDX-License-Identifier: BSD-2-Clause
"""Drives dtshell and rdshell under real UEFI firmware in QEMU.

Shared by every firmware test: finds QEMU and the AArch64 firmware, builds
FAT disk images with mtools, starts a virtual machine with its serial console
on a pseudo-terminal, types on it and reads it back. The console output is
decoded as the firmware's terminal writes it: ANSI colour sequences become the
UEFI attribute each character was printed in, a screen clear becomes a form
feed, carriage returns are dropped; so tests match plain text and can still
ask in which colour it appeared.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SKIP_EXIT_CODE = 77

# How long a single step (boot, one command) may take before the session is
# taken for hung. Generous, because other tests share the cores.
STEP_TIMEOUT = float(os.environ.get("BW_FIRMWARE_STEP_TIMEOUT", "90"))

# UEFI text attributes: foreground in bits 0-3, background in bits 4-6.
LIGHTGRAY = 0x07
LIGHTBLUE = 0x09
LIGHTRED = 0x0C
WHITE = 0x0F

PROMPT = "=> "
OVERWRITE_QUESTION = "Overwrite existing file (y/n)? "

# The firmware's terminal maps the UEFI colours onto the ANSI ones.
_ANSI_TO_UEFI = {0: 0, 1: 4, 2: 2, 3: 6, 4: 1, 5: 5, 6: 3, 7: 7}
_CSI = re.compile(rb"\x1b\[([0-9;=?]*)([A-Za-z])")

CLEAR = "\f"  # stands for a screen clear in the decoded text


class Platform:
    """The programs a firmware run needs, as found on this machine."""

    def __init__(self, qemu, firmware, dtc):
        self.qemu = qemu
        self.firmware = firmware
        self.dtc = dtc


def _firmware_candidates():
    if os.environ.get("BW_QEMU_EFI_FD"):
        yield os.environ["BW_QEMU_EFI_FD"]
    # Where Debian's qemu-efi-aarch64 installs the image for -bios.
    yield "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
    try:
        listing = subprocess.run(["dpkg", "-L", "qemu-efi-aarch64"], capture_output=True,
                                 text=True, check=False).stdout
        for line in listing.splitlines():
            if line.endswith("/QEMU_EFI.fd"):
                yield line
    except OSError:
        pass


def find_platform():
    """Returns (Platform, None) or (None, reason) when QEMU cannot run."""
    try:
        import pexpect  # noqa: F401
    except ImportError:
        return None, f"pexpect is not importable by {sys.executable} (python3-pexpect)"
    qemu = shutil.which("qemu-system-aarch64")
    if not qemu:
        return None, "qemu-system-aarch64 not found (qemu-system-arm)"
    try:
        subprocess.run([qemu, "--version"], capture_output=True, check=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        return None, f"{qemu} does not run: {error}"
    firmware = next((p for p in _firmware_candidates() if os.path.isfile(p)), None)
    if not firmware:
        return None, "QEMU_EFI.fd not found (qemu-efi-aarch64)"
    mcopy = shutil.which("mcopy")
    if not mcopy or not _mkfs_vfat():
        return None, "mtools or dosfstools missing"
    dtc = os.environ.get("BW_DTC") or shutil.which("dtc")
    return Platform(qemu, firmware, dtc), None


_platform = None


def platform():
    """The platform, or the end of the test run: skipped on a machine without
    QEMU, failed where CI is set, because there scripts/install-deps has put
    everything in place."""
    global _platform
    if _platform is None:
        found, reason = find_platform()
        if found is None:
            if os.environ.get("CI"):
                print(f"FAILED: firmware tests cannot run in CI: {reason}", file=sys.stderr)
                sys.exit(1)
            print(f"SKIPPED: QEMU cannot run here: {reason}; run scripts/install-deps")
            sys.exit(SKIP_EXIT_CODE)
        _platform = found
    return _platform


def image(name):
    """Path of a built EFI image, handed over by CTest in BW_<NAME>_EFI."""
    variable = f"BW_{name.upper()}_EFI"
    path = os.environ.get(variable)
    if not path or not os.path.isfile(path):
        raise AssertionError(f"{variable} does not name a built image: {path!r}")
    return path


# ---------------------------------------------------------------------------
# FAT disk images


class FatDisk:
    """A FAT file system without partition table, as the virtual machine's
    virtio disk, read and written from the host with mtools."""

    def __init__(self, path, size_kib=32768):
        self.path = path
        _run([_mkfs_vfat(), "-C", path, str(size_kib)])

    def put(self, name, data):
        """Writes data (bytes) to the file name, creating its directories."""
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts)):
            directory = "::/" + "/".join(parts[:depth])
            if not self._exists(directory):
                _run(["mmd", "-i", self.path, directory])
        with tempfile.NamedTemporaryFile() as source:
            source.write(data)
            source.flush()
            _run(["mcopy", "-o", "-i", self.path, source.name, "::/" + "/".join(parts)])

    def put_file(self, name, host_path):
        with open(host_path, "rb") as source:
            self.put(name, source.read())

    def get(self, name):
        """The file's bytes, or None when it does not exist."""
        if not self._exists("::/" + name.strip("/")):
            return None
        return _run(["mcopy", "-n", "-i", self.path, "::/" + name.strip("/"), "-"]).stdout

    def _exists(self, path):
        return subprocess.run(["mdir", "-b", "-i", self.path, path], capture_output=True,
                              env=_mtools_env()).returncode == 0


def _mkfs_vfat():
    # Not on a normal user's PATH on Debian.
    return shutil.which("mkfs.vfat", path=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")


def _mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


def _run(argv):
    result = subprocess.run(argv, capture_output=True, env=_mtools_env())
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed: {result.stderr.decode(errors='replace')}")
    return result


# ---------------------------------------------------------------------------
# Console decoding


class Transcript:
    """The console output decoded: text and, per character, the attribute it
    was printed in (None before the first colour was set)."""

    def __init__(self):
        self.text = ""
        self.attrs = []
        self._chars = []
        self._attr_list = []
        self._attr = None
        self._fg = 7
        self._bg = 0
        self._bright = False
        self._pending = b""
        self.colour_positions = []

    def feed(self, data):
        data = self._pending + data
        # A sequence cut at the end of this chunk waits for the next one.
        cut = data.rfind(b"\x1b")
        if cut != -1 and not _CSI.match(data, cut) and len(data) - cut < 16:
            data, self._pending = data[:cut], data[cut:]
        else:
            self._pending = b""
        position = 0
        for match in _CSI.finditer(data):
            self._add_text(data[position:match.start()])
            self._sequence(match.group(1).decode(), match.group(2).decode())
            position = match.end()
        self._add_text(data[position:])
        self.text = "".join(self._chars)
        self.attrs = self._attr_list

    def _add_text(self, raw):
        for char in raw.decode("latin-1"):
            if char == "\r":
                continue
            self._chars.append(char)
            self._attr_list.append(self._attr)

    def _sequence(self, params, command):
        if command == "m":
            for value in (int(p) for p in params.split(";") if p.isdigit()):
                if value == 0:
                    self._bright, self._fg, self._bg = False, 7, 0
                elif value == 1:
                    self._bright = True
                elif 30 <= value <= 37:
                    self._fg = _ANSI_TO_UEFI[value - 30]
                elif 40 <= value <= 47:
                    self._bg = _ANSI_TO_UEFI[value - 40]
            self._attr = self._fg | (8 if self._bright else 0) | (self._bg << 4)
            # Where each colour change came, so that a test can tell text
            # printed without any attribute call from text printed after one.
            self.colour_positions.append(len(self._chars))
        elif command == "J" and params == "2":
            self._chars.append(CLEAR)
            self._attr_list.append(self._attr)

    def colour_changes(self, start=0, end=None):
        """The number of colour sequences between two text positions."""
        end = len(self._chars) if end is None else end
        return sum(1 for p in self.colour_positions if start <= p <= end)


# ---------------------------------------------------------------------------
# The virtual machine


class Machine:
    """One QEMU run of the AArch64 virtual machine with the Debian firmware.

    machine: "virt" or "virt,acpi=off" (the firmware then installs the
    devicetree that QEMU generates). kernel, initrd, append: QEMU's direct
    kernel boot, which makes the firmware start the kernel image itself and
    offer the initrd through Load File2. disk: a FatDisk as virtio disk.
    """

    def __init__(self, workdir, machine="virt", kernel=None, initrd=None, append=None,
                 disk=None):
        import pexpect

        self._pexpect = pexpect
        plat = platform()
        argv = ["-M", machine, "-cpu", "cortex-a57", "-m", "512", "-display", "none",
                "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nic", "none",
                "-bios", plat.firmware]
        if kernel:
            argv += ["-kernel", kernel]
        if initrd:
            argv += ["-initrd", initrd]
        if append is not None:
            argv += ["-append", append]
        if disk:
            argv += ["-drive", f"if=virtio,format=raw,file={disk.path}",
                     "-boot", "menu=on,splash-time=0"]
        self.raw = bytearray()
        self.transcript = Transcript()
        self.cursor = 0  # text position up to which the test has read
        self.log_path = os.path.join(workdir, "console.log")
        self._log = open(self.log_path, "wb")
        self.process = pexpect.spawn(plat.qemu, argv, timeout=STEP_TIMEOUT, echo=False)
        self.exited = False

    # -- reading

    def _pump(self, timeout):
        try:
            data = self.process.read_nonblocking(65536, timeout=timeout)
        except self._pexpect.TIMEOUT:
            return
        except self._pexpect.EOF:
            self.exited = True
            return
        self.raw += data
        self._log.write(data)
        self._log.flush()
        self.transcript.feed(bytes(data))

    def wait_for(self, text, timeout=STEP_TIMEOUT):
        """Waits until text appears behind the cursor; moves the cursor past
        it and returns the text that came before it."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.transcript.text.find(text, self.cursor)
            if found != -1:
                before = self.transcript.text[self.cursor:found]
                self.cursor = found + len(text)
                return before
            if self.exited or time.monotonic() > deadline:
                state = "QEMU ended" if self.exited else f"nothing for {timeout:.0f} s"
                raise AssertionError(
                    f"{text!r} did not appear ({state}); console after the last match:\n"
                    + self.transcript.text[self.cursor:][-3000:])
            self._pump(0.2)

    def wait_exit(self, timeout=STEP_TIMEOUT):
        """Waits until QEMU ends by itself (a shutdown from the guest)."""
        deadline = time.monotonic() + timeout
        while not self.exited:
            if time.monotonic() > deadline:
                raise AssertionError("QEMU did not end; console:\n" + self.rest()[-3000:])
            self._pump(0.5)

    def rest(self):
        return self.transcript.text[self.cursor:]

    def attrs_of(self, start, end):
        """The distinct attributes that the visible characters in a text
        range were printed in."""
        text = self.transcript.text
        return {self.transcript.attrs[i] for i in range(start, end)
                if text[i] not in ("\n", CLEAR)}

    def find(self, text, start=0):
        """Text position of text at or after start; fails when absent."""
        found = self.transcript.text.find(text, start)
        if found == -1:
            raise AssertionError(f"{text!r} not on the console:\n{self.transcript.text[start:][-3000:]}")
        return found

    def colour_of(self, text, start=0):
        """The one attribute text was printed in, at its first appearance at
        or after start."""
        found = self.find(text, start)
        attrs = self.attrs_of(found, found + len(text))
        if len(attrs) != 1:
            raise AssertionError(f"{text!r} printed in several attributes: {attrs}")
        return attrs.pop()

    # -- typing

    def send(self, keys):
        """Types keys (str) in one write."""
        self.process.send(keys.encode("latin-1"))

    def _appears(self, text, timeout):
        """Whether text follows the cursor within timeout seconds."""
        deadline = time.monotonic() + timeout
        while not self.transcript.text.startswith(text, self.cursor):
            if self.exited or time.monotonic() > deadline:
                return False
            self._pump(0.1)
        return True

    def send_first(self, key, reply, patience=10):
        """Types the first key after a prompt or question and waits for the
        reply it causes. dtshell prints its prompt, and both applications
        their overwrite question, before they reset the console input, and
        the reset drops keys typed in between: a key that brings no reply in
        time is typed once more."""
        time.sleep(0.1)
        for _ in range(2):
            self.send(key)
            if self._appears(reply, patience):
                return
        raise AssertionError(f"{key!r} got no reply {reply!r}; console:\n" + self.rest()[-3000:])

    def type_line(self, line):
        """Types line and Enter, the first key on its own; waits for the echo
        and moves the cursor past it."""
        if line:
            self.send_first(line[0], line[0])
        self.send(line[1:] + "\r")
        self.wait_for(line + "\n")

    def boot_to_prompt(self, banner):
        """Waits for the application's banner and its first prompt; returns the
        console text before the banner."""
        before = self.wait_for(banner)
        self.wait_for(PROMPT)
        return before

    def skip_shell_countdown(self):
        """The built-in shell waits five seconds before it runs startup.nsh;
        any key but Escape goes on at once."""
        self.wait_for("any other key to continue")
        self.send(" ")

    def command(self, line):
        """Types line and Enter at the prompt, waits for the next prompt and
        returns what the command printed (the echoed line removed)."""
        self.type_line(line)
        return self.wait_for(PROMPT)

    def command_asks(self, line):
        """Types a line that must lead to the overwrite question; returns what
        came before the question."""
        self.type_line(line)
        return self.wait_for(OVERWRITE_QUESTION)

    def answer(self, key):
        """Answers the overwrite question; returns what followed, up to the
        next prompt."""
        self.send_first(key, "\n")
        return self.wait_for(PROMPT)

    def escape(self):
        """Types a lone Escape, which the firmware takes for the Escape key
        only after about two seconds in which nothing follows it; waits for
        the new line that the applications print first on Escape, at the
        prompt and at the overwrite question alike."""
        self.send_first("\x1b", "\n", patience=15)

    def wait_clear(self):
        """Waits for the next screen clear; returns the text before it and the
        attribute it was made in."""
        before = self.wait_for(CLEAR)
        return before, self.transcript.attrs[self.cursor - 1]

    def close(self):
        if self.process.isalive():
            self.process.terminate(force=True)
        self.process.close()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---------------------------------------------------------------------------
# Test scaffolding


class FirmwareTestCase(unittest.TestCase):
    """Gives each test its own scratch directory, removed afterwards unless
    BW_FIRMWARE_KEEP is set (a failing wait shows the console itself)."""

    def setUp(self):
        platform()
        self.workdir = tempfile.mkdtemp(prefix="bw-firmware-")
        if not os.environ.get("BW_FIRMWARE_KEEP"):
            self.addCleanup(shutil.rmtree, self.workdir, True)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.path(name)

    def machine(self, **options):
        m = Machine(self.workdir, **options)
        self.addCleanup(m.close)
        return m


def main():
    """Runs the tests of the calling script named on the command line
    (Class.test_name); exits 77 (skipped) where QEMU cannot run, except under
    CI."""
    platform()
    unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + sys.argv[1:])
