#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The layer check catches what it is there to catch: on a copy of the
sources with one breach of each kind put in, it fails and names each; on the
copy as it is, it passes; a pending breach that is gone fails it too.

usage: check_layers_test.py SOURCE_DIR
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile


def run(root, check):
    return subprocess.run([sys.executable, str(check), "--root", str(root)],
                          capture_output=True, text=True)


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    check = src / "scripts" / "check-layers"
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for folder in ("lib", "include", "tool", "efi", "scripts"):
            shutil.copytree(src / folder, root / folder)
        clean = run(root, check)
        if clean.returncode != 0:
            failures.append("the sources as they are: " + clean.stdout)

        breaches = {
            "lib/tree/fdt_props.cpp": ('#include "fit/fit.h"\nthread_local int seen;\n'
                                       'void tell() { std::printf("x"); }\n',
                                       ["includes fit/fit.h", "thread_local", "prints"]),
            "lib/crypto/hash.cpp": ('#include "treeauth.h"\n', ["includes treeauth.h"]),
            "tool/lib/args.cpp": ('#include "../fit_sign.cpp"\n', ["includes ../fit_sign.cpp"]),
            "efi/lib/text.cpp": ('#include "imagelib.h"\n', ["includes host header imagelib.h"]),
        }
        for name, (text, _) in breaches.items():
            path = root / name
            path.write_text(path.read_text() + text)
        broken = run(root, check)
        if broken.returncode == 0:
            failures.append("breaches passed")
        for name, (_, said) in breaches.items():
            for words in said:
                if not any(name in line and words in line for line in broken.stdout.splitlines()):
                    failures.append(f"{name}: '{words}' not reported")

        # What the archive shows, whatever the source spelt: an object of the
        # tree layer that names stderr and keeps a writable global.
        obj_dir = root / "obj"
        obj_dir.mkdir()
        (obj_dir / "fdt_props.cpp").write_text(
            "#include <cstdio>\nint hits;\nvoid tell() { hits++; std::fputs(\"x\", stderr); }\n")
        subprocess.run(["c++", "-O1", "-c", "fdt_props.cpp", "-o", "fdt_props.cpp.o"],
                       cwd=obj_dir, check=True)
        subprocess.run(["ar", "rc", "libbreach.a", "fdt_props.cpp.o"], cwd=obj_dir, check=True)
        shown = subprocess.run([sys.executable, str(check), "--root", str(root), "--archive",
                                str(obj_dir / "libbreach.a")], capture_output=True, text=True)
        for words in ("uses stderr", "writable global hits"):
            if not any("lib/tree/fdt_props.cpp" in line and words in line
                       for line in shown.stdout.splitlines()):
                failures.append(f"archive: '{words}' not reported")

        pending = root / "scripts" / "layers-pending"
        pending.write_text(pending.read_text() + "lib/tree/text.cpp: thread_local below lib/modules\n")
        for name in breaches:
            shutil.copy(src / name, root / name)
        stale = run(root, check)
        if stale.returncode == 0 or "drop it" not in stale.stdout:
            failures.append("a pending breach that is gone passed")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
