#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Every --json output of bootwright read by Python's own json module: one
document on standard output and nothing else, the same exit status as the
text form, and the same facts as the text form of the same command."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, check=False)


def both(tool, *args):
    """The text and JSON runs of one command; the JSON parsed whole, so a
    second document or a stray line on standard output fails the parse."""
    text = run(tool, *args)
    js = run(tool, *args, "--json")
    check(text.returncode == js.returncode,
          f"{args}: exit {text.returncode} as text, {js.returncode} as JSON")
    try:
        doc = json.loads(js.stdout)
    except json.JSONDecodeError as e:
        check(False, f"{args} --json: not one JSON document ({e}): {js.stdout!r}")
        doc = None
    return text, js, doc


def fit_verify(tool, fixtures, work):
    # One configuration passes and one fails: conf-2 boots the ramdisk, whose
    # data changes after signing; conf-1 does not boot it.
    fit, keys = os.path.join(work, "signed.itb"), os.path.join(work, "ctl.dtb")
    r = run(tool, "fit", "sign", "--key-dir", fixtures, "--keys", keys, "--require", "conf",
            "-o", fit, os.path.join(fixtures, "roundtrip.dtb"))
    check(r.returncode == 0, f"fit sign: {r.stderr}")
    data = bytearray(open(fit, "rb").read())
    ramdisk = open(os.path.join(fixtures, "ramdisk.bin"), "rb").read()
    at = data.find(ramdisk)
    data[at + 100] ^= 1
    open(fit, "wb").write(data)

    text, js, doc = both(tool, "fit", "verify", "--keys", keys, fit)
    check(text.returncode == 1, f"fit verify: exit {text.returncode}")
    if doc is None:
        return
    check(doc["ok"] is False, "fit verify: ok")
    confs = {c["name"]: c for c in doc["configurations"]}
    check(confs["conf-1"]["verdict"] == "verified", f"conf-1: {confs['conf-1']}")
    check(confs["conf-2"]["verdict"] == "failed", f"conf-2: {confs['conf-2']}")
    check("image 'ramdisk'" in confs["conf-2"]["reason"], f"conf-2: {confs['conf-2']}")
    # The signatures hold (they cover the nodes, not the data): both keys
    # are required and each verified its own node of both configurations.
    for conf in confs.values():
        sigs = {(s["node"], s["algo"], s["key_name_hint"], s["checked"], s["verified"],
                 s.get("key")) for s in conf["signatures"]}
        check(len(conf["signatures"]) == 2 and all(s["verified"] for s in conf["signatures"]),
              f"{conf['name']} signatures: {sigs}")
        check({s.get("key") for s in conf["signatures"]} == {"key-rsa2048", "key-rsa4096"},
              f"{conf['name']} keys: {sigs}")
    # The text verdict lines and the JSON verdicts agree, line for line.
    words = {"verified": "signature verified", "failed": "FAILED",
             "not-required": "no signature required"}
    lines = [l for l in text.stdout.splitlines() if l.startswith(("image '", "configuration '"))]
    from_json = [f"{what} '{e['name']}': {words[e['verdict']]}"
                 + (f" ({e['reason']})" if "reason" in e else "")
                 for what, key in (("image", "images"), ("configuration", "configurations"))
                 for e in doc[key]]
    check(lines == from_json, f"verify text {lines} != JSON {from_json}")
    # What the modules print went to standard error, as the text run printed it.
    tries = [l for l in text.stdout.splitlines() if re.search(r"[+-] $", l)]
    check(tries and js.stderr.splitlines()[:len(tries)] == tries,
          f"verify --json stderr {js.stderr!r} lacks {tries}")
    check(sum(s["verified"] for c in doc["configurations"] for s in c["signatures"])
          == sum(t.endswith("+ ") for t in tries), "verified signatures != '+' lines")

    # A key that signed nothing: every signature tried, none verified.
    text, js, doc = both(tool, "fit", "verify", "--pubkey",
                         os.path.join(fixtures, "stranger2048.pem"), "--config", "conf-1", fit)
    check(text.returncode == 1, f"stranger key: exit {text.returncode}")
    if doc:
        sigs = doc["configurations"][0]["signatures"]
        check([(s["checked"], s["verified"]) for s in sigs] == [(True, False)] * 2,
              f"stranger key: {sigs}")
        check(doc["images"] and all(i["verdict"] == "not-required" for i in doc["images"]),
              f"stranger key images: {doc['images']}")

    # Which node verified is told apart from which was only tried: with
    # required-mode "any" the first key (rsa4096 comes first in the control
    # tree) tries signature-1 in vain and is satisfied by signature-2; keys
    # required for images are tried on the images' own signature nodes.
    for require, mode in (("conf", "any"), ("image", "all")):
        signed, ctl = os.path.join(work, f"{require}.itb"), os.path.join(work, f"{require}.dtb")
        r = run(tool, "fit", "sign", "--key-dir", fixtures, "--keys", ctl, "--require", require,
                "--required-mode", mode, "-o", signed, os.path.join(fixtures, "roundtrip.dtb"))
        check(r.returncode == 0, f"fit sign --require {require}: {r.stderr}")
        text, js, doc = both(tool, "fit", "verify", "--keys", ctl, signed)
        # The ramdisk has no signature node: image keys fail it.
        check(text.returncode == (0 if require == "conf" else 1),
              f"verify --require {require}: {text.stdout}")
        if not doc:
            continue
        group = "configurations" if require == "conf" else "images"
        got = {e["name"]: [(s["node"], s["checked"], s["verified"], s.get("key"))
                           for s in e["signatures"]] for e in doc[group]}
        if require == "conf":
            want = [("signature-1", True, False, None),
                    ("signature-2", True, True, "key-rsa4096")]
            check(got == {"conf-1": want, "conf-2": want}, f"any mode: {got}")
        else:
            check(got["kernel"] == [("signature-1", True, True, "key-rsa2048"),
                                    ("signature-2", True, True, "key-rsa4096")]
                  and got["ramdisk"] == [] and doc["ok"] is False, f"image keys: {got}")
        tries = [l for l in text.stdout.splitlines() if re.search(r"[+-] $", l)]
        check(sum(s[1] for e in got.values() for s in e) <= len(tries)
              and sum(s[2] for e in got.values() for s in e)
              == sum(t.endswith("+ ") for t in tries), f"{require}: {got} vs {tries}")

    # Usage errors print no document.
    r = run(tool, "fit", "verify", "--json", "--keys", keys, "--config", "conf-9", fit)
    check(r.returncode == 2 and r.stdout == "", f"unknown config: {r.returncode} {r.stdout!r}")


def fit_check(tool, fixtures):
    text, _, doc = both(tool, "fit", "check", os.path.join(fixtures, "roundtrip.dtb"))
    if doc is None:
        return
    lines = text.stdout.splitlines()
    check(lines[:-1] == [f"{p['severity']}: {p['node']}: {p['message']}"
                         for p in doc["problems"]], f"check text {lines} != {doc}")
    check(doc["ok"] and doc["warnings"] == len(doc["problems"]) and doc["errors"] == 0,
          f"check: {doc}")


def fit_list_and_keys(tool, work):
    fit, keys = os.path.join(work, "signed.itb"), os.path.join(work, "ctl.dtb")
    text, _, doc = both(tool, "fit", "list", fit)
    if doc:
        names = re.findall(r"^image '([^']*)'", text.stdout, re.M)
        check(names == [i["name"] for i in doc["images"]], f"list images {names}")
        for image in doc["images"]:
            check(all(set(h) >= {"node", "algo", "value", "matches"} for h in image["hashes"])
                  and "data_offset" in image and "data_size" in image, f"list: {image}")
        check(doc["images"][2]["hashes"][0]["matches"] is False, "ramdisk hash matches")
        check("uncovered" in doc and all("regions" in s for c in doc["configurations"]
                                         for s in c["signatures"]), "list: no ranges")
    text, _, doc = both(tool, "key", "list", keys)
    if doc:
        check(len(doc["keys"]) == len(text.stdout.splitlines()) == 2,
              f"key list {text.stdout!r} {doc}")


def sfp(tool, work):
    program = os.path.join(work, "program.bin")
    open(program, "wb").write(bytes(range(256)) * 3)
    for version in ("0", "1"):
        image = os.path.join(work, f"v{version}.img")
        r = run(tool, "sfp", "create", "--header-version", version, program, image)
        check(r.returncode == 0, f"sfp create: {r.stderr}")
        text, _, doc = both(tool, "sfp", "list", image)
        if doc is None:
            continue
        fields = dict(re.findall(r"^([^\t]+)\t+: (0x[0-9a-f]+)$", text.stdout, re.M))
        names = {"Validation word": "validation_word", "Version": "version", "Flags": "flags",
                 "Header length": "header_length", "Program length": "program_length",
                 "Program entry": "program_entry", "Header checksum": "header_checksum"}
        check(len(fields) >= 5 and all(doc[names[k]] == int(v, 16) for k, v in fields.items()),
              f"sfp list v{version}: text {fields} JSON {doc}")
        check(doc["sane"] and doc["crc_ok"] and doc["version"] == int(version),
              f"sfp list v{version}: {doc}")
        # A damaged CRC word: not sane, the CRC named as the reason.
        data = bytearray(open(image, "rb").read())
        data[-1] ^= 1
        open(image, "wb").write(data)
        text, _, doc = both(tool, "sfp", "list", image)
        check(text.returncode == 1 and doc and doc["sane"] is False and doc["crc_ok"] is False
              and doc["version"] == int(version), f"damaged sfp v{version}: {doc}")


def types(tool):
    text, _, doc = both(tool, "types")
    if doc:
        rows = [l.split(None, 1) for l in text.stdout.splitlines()]
        check([[str(t["number"]), t["name"]] for t in doc["types"]] == rows,
              f"types text {rows} JSON {doc}")
        check({19, 35} <= {t["number"] for t in doc["types"]}, f"types: {doc}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--fixtures", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        fit_verify(args.tool, args.fixtures, work)
        fit_check(args.tool, args.fixtures)
        fit_list_and_keys(args.tool, work)
        sfp(args.tool, work)
        types(args.tool)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("every JSON output parses and agrees with the text")


main()
