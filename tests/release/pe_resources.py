#!/usr/bin/env python3
"""Checks the resources of a Windows exe as Windows reads them: the
application manifest, the version information and the icon.

    pe_resources.py EXE VERSION ICON.ico

Resources are taken out with wrestool (icoutils); the version block is
parsed here (VS_VERSIONINFO: wLength, wValueLength, wType, a UTF-16 key,
padding to 4 bytes, the value, then the children). Prints what is wrong
and exits 1, or prints nothing.
"""
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
# Vista, 7, 8, 8.1, 10/11: a system missing here treats the exe as one
# written for an older system.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def resource(exe, kind, name=None):
    args = ["wrestool", "-x", "--raw", f"--type={kind}"] + ([f"--name={name}"] if name else []) + [exe]
    return subprocess.run(args, check=True, capture_output=True).stdout


def align4(n):
    return (n + 3) & ~3


def version_block(data, at=0):
    """(key, value bytes, is_text, children) of the block at `at`."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    p = at + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = align4(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = data[p:p + size]
    p = align4(p + size)
    children = []
    while p < end:
        child = version_block(data, p)
        children.append(child[:4])
        p = align4(p + child[4])
    return key, value, kind == 1, children, length


def strings(block):
    key, value, is_text, children, _ = block + (0,) if len(block) == 4 else block
    found = {}
    if is_text and value:
        found[key] = value.decode("utf-16-le").rstrip("\0")
    for child in children:
        found.update(strings(child))
    return found


def main(exe, version, icon):
    name = os.path.basename(exe)
    problems = []

    missing = [what for kind, rname, what in ((24, 1, "manifest"), (16, 1, "version information"),
                                             (14, "IC", "icon IC")) if not resource(exe, kind, rname)]
    if missing:
        print(f"{name}: no {', no '.join(missing)}")
        return 1
    manifest = ET.fromstring(resource(exe, 24, 1))
    levels = [e.get("level") for e in manifest.iter(ASM3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append(f"requestedExecutionLevel {levels}, not ['asInvoker']")
    oses = {e.get("Id") for e in manifest.iter(COMPAT + "supportedOS")}
    if oses != SUPPORTED_OS:
        problems.append(f"supportedOS lacks {sorted(SUPPORTED_OS - oses)}, has extra {sorted(oses - SUPPORTED_OS)}")
    for identity in manifest.iter(ASM + "assemblyIdentity"):
        if identity.get("name") == "Microsoft.Windows.Common-Controls":
            problems.append("the manifest asks for Common Controls 6 (the window's look would change)")

    info = resource(exe, 16, 1)
    top = version_block(info)
    if top[0] != "VS_VERSION_INFO":
        problems.append(f"version resource key {top[0]!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", top[1])
    want = [int(x) for x in version.split(".")] + [0]
    got = [file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF]
    if signature != 0xFEEF04BD or got != want or (product_ms, product_ls) != (file_ms, file_ls):
        problems.append(f"fixed file version {got}, not {want}")
    table = strings(top[:4])
    for key, expected in (("FileVersion", version), ("ProductVersion", version),
                          ("OriginalFilename", name), ("ProductName", "Gravemire music extractor")):
        if table.get(key) != expected:
            problems.append(f"{key} is {table.get(key)!r}, not {expected!r}")
    for key in ("FileDescription", "CompanyName", "LegalCopyright"):
        if not table.get(key):
            problems.append(f"no {key}")

    with open(icon, "rb") as f:
        ico = f.read()
    # The group "IC" names one image; it must be the image of the .ico.
    group = resource(exe, 14, "IC")
    count = struct.unpack_from("<H", group, 4)[0]
    image_id = struct.unpack_from("<H", group, 6 + 12)[0]
    offset = struct.unpack_from("<I", ico, 6 + 12)[0]
    if count != 1 or resource(exe, 3, image_id) != ico[offset:]:
        problems.append("its icon IC is not shell/res/ic.ico")

    for p in problems:
        print(f"{name}: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
