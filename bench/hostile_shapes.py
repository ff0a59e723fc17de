#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Small FITs of hostile shape against every command that reads a FIT:
the time and peak memory of each run, and how it ended. The goal: every
command answers any file of up to 4 MiB within 2 s and 128 MiB, by doing
work linear in the file or by refusing it with a message.

Shapes:
  deep-chain     one image holding a chain of 40,000 nested nodes
  many-sigs      one configuration with 6,000 signature nodes that fail
  many-images    30,000 images that no configuration names
  many-hashes    one image with 20,000 hash nodes
  many-paths     2,000 signature nodes each listing 100 paths

usage: hostile_shapes.py BOOTWRIGHT
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = 0xD00DFEED
BEGIN, END_NODE, PROP, END = 1, 2, 3, 9
LIMIT_SECONDS, LIMIT_MIB = 2.0, 128


class Writer:
    """A version 17 tree written straight from begin/prop/end calls, so that
    shapes no source compiler takes (or takes slowly) cost nothing to make."""

    def __init__(self):
        self.body = bytearray()
        self.strings = bytearray()
        self.offsets = {}

    def _pad(self):
        self.body.extend(b"\0" * (-len(self.body) % 4))

    def begin(self, name):
        self.body += struct.pack(">I", BEGIN) + name.encode() + b"\0"
        self._pad()

    def end(self):
        self.body += struct.pack(">I", END_NODE)

    def prop(self, name, value):
        if isinstance(value, str):
            value = value.encode() + b"\0"
        if name not in self.offsets:
            self.offsets[name] = len(self.strings)
            self.strings += name.encode() + b"\0"
        self.body += struct.pack(">III", PROP, len(value), self.offsets[name]) + value
        self._pad()

    def blob(self):
        body = self.body + struct.pack(">I", END)
        off_struct = 40 + 16
        off_strings = off_struct + len(body)
        total = off_strings + len(self.strings)
        header = struct.pack(">10I", MAGIC, total, off_struct, off_strings, 40, 17, 16, 0,
                             len(self.strings), len(body))
        return header + bytes(16) + bytes(body) + bytes(self.strings)


def image(w, name, extra=None):
    w.begin(name)
    w.prop("data", bytes(range(32)))
    w.prop("type", "kernel")
    w.begin("hash-1")
    w.prop("algo", "crc32")
    w.end()
    if extra:
        extra(w)
    w.end()


def fit(images, configs):
    w = Writer()
    w.begin("")
    w.prop("description", "hostile shape")
    w.begin("images")
    images(w)
    w.end()
    w.begin("configurations")
    w.prop("default", "conf-1")
    w.begin("conf-1")
    w.prop("kernel", "kernel")
    configs(w)
    w.end()
    w.end()
    w.end()
    return w.blob()


def signature(w, name, paths):
    w.begin(name)
    w.prop("algo", "sha256,rsa2048")
    w.prop("key-name-hint", "dev")
    w.prop("value", bytes(256))
    w.prop("hashed-nodes", b"".join(p.encode() + b"\0" for p in paths))
    w.prop("hashed-strings", struct.pack(">II", 0, 64))
    w.end()


SIGNED = ["/", "/configurations/conf-1", "/images/kernel", "/images/kernel/hash-1"]


def deep_chain(w):
    def chain(w):
        for i in range(40000):
            w.begin("n")
        for i in range(40000):
            w.end()
    image(w, "kernel", chain)


def shapes():
    yield "deep-chain", fit(deep_chain, lambda w: signature(w, "signature-1", SIGNED))
    yield "many-sigs", fit(lambda w: image(w, "kernel"),
                           lambda w: [signature(w, f"signature-{i}", SIGNED)
                                      for i in range(6000)])
    yield "many-images", fit(lambda w: [image(w, "kernel")] +
                             [image(w, f"spare-{i}") for i in range(30000)],
                             lambda w: signature(w, "signature-1", SIGNED))
    yield "many-hashes", fit(lambda w: image(w, "kernel", lambda w: [
        (w.begin(f"hash-{i + 2}"), w.prop("algo", "sha256"), w.prop("value", bytes(32)),
         w.end()) for i in range(20000)]),
        lambda w: signature(w, "signature-1", SIGNED))
    yield "many-paths", fit(lambda w: image(w, "kernel"),
                            lambda w: [signature(w, f"signature-{i}",
                                                 SIGNED + ["/images/kernel"] * 96)
                                       for i in range(2000)])


def measure(argv):
    """(seconds, peak MiB, exit status, last line of standard error)."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    last = err.decode(errors="replace").strip().splitlines()[-1:] or [""]
    return seconds, usage.ru_maxrss / 1024, p.returncode, last[0][:90]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    failed = False
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "dev.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True,
                       stderr=subprocess.DEVNULL)
        ctl = os.path.join(work, "ctl.dtb")
        subprocess.run([tool, "key", "add", "--keys", ctl, "--name", "dev", "--algo",
                        "sha256,rsa2048", "--require", "conf", key], check=True,
                       stdout=subprocess.DEVNULL)
        print(f"{'shape':12} {'size':>8} {'command':14} {'seconds':>8} {'MiB':>6} exit")
        for name, blob in shapes():
            path = os.path.join(work, name + ".itb")
            with open(path, "wb") as f:
                f.write(blob)
            commands = {
                "verify": [tool, "fit", "verify", "--keys", ctl, path],
                "list --regions": [tool, "fit", "list", "--regions", path],
                "check": [tool, "fit", "check", path],
                "sign": [tool, "fit", "sign", "--key-dir", work, "--output",
                         os.path.join(work, "signed.itb"), path],
            }
            for label, argv in commands.items():
                seconds, mib, status, last = measure(argv)
                over = seconds > LIMIT_SECONDS or mib > LIMIT_MIB
                failed = failed or over
                print(f"{name:12} {len(blob) / 1024:7.0f}K {label:14} {seconds:8.2f} "
                      f"{mib:6.1f} {status}{'  OVER' if over else ''}  {last}")
    print(f"goal: each at most {LIMIT_SECONDS} s and {LIMIT_MIB} MiB")
    sys.exit(1 if failed else 0)


main()
