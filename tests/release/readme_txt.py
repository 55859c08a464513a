#!/usr/bin/env python3
"""Holds the zip's README.txt to what the zip and pakx.exe are.

    readme_txt.py README.txt FOLDER ZIP_NAME CLI_TABLE

FOLDER is the zip's unpacked top folder, CLI_TABLE the output of
`pakx --cli-table`. Prints each claim that is false and exits 1.
"""
import glob
import os
import re
import sys

# What the Windows user must be able to read there.
MUST_USE = ("extract", "replace", "soundtrack")


def main(readme, folder, zip_name, cli_table):
    with open(readme, encoding="utf-8", newline="") as f:
        text = f.read().replace("\r\n", "\n")
    lines = text.split("\n")
    problems = []
    if re.search(r"never\s+change", text, re.I):
        problems.append('says the programs "never change" the archive')
    for i, line in enumerate(lines[1:], 1):
        if re.fullmatch(r"(=+|-{3,})", line) and len(line) != len(lines[i - 1]):
            problems.append(f"line {i + 1}: underline of {len(line)} under a heading of {len(lines[i - 1])}")

    # "What each file does": each name at the start of a line, its text indented.
    if "What each file does" not in lines:
        print("README.txt has no section 'What each file does'")
        return 1
    start = lines.index("What each file does")
    named = set()
    for line in lines[start + 2:]:
        if re.fullmatch(r"(=+|-{3,})", line):
            break
        if line and not line[0].isspace():
            named.add(line.strip())
    # The heading that ends the section is no file name.
    for i, line in enumerate(lines[start + 2:], start + 2):
        if re.fullmatch(r"(=+|-{3,})", line):
            named.discard(lines[i - 1])
            break
    present = set(os.listdir(folder))
    if named != present:
        problems.append(f"names {sorted(named - present)} that the zip lacks and not {sorted(present - named)} that it has")

    commands = {row.split("\t")[1] for row in open(cli_table, encoding="utf-8") if row.startswith("command\t")}
    # Commands as typed: a command line of its own, or quoted in the text.
    used = set(re.findall(r'(?:^ +|")pakx(?:\.exe)? ([a-z]+)\b', text, re.M))
    for word in sorted(used - commands):
        problems.append(f"shows 'pakx {word}', which is no command")
    for word in MUST_USE:
        if word not in used:
            problems.append(f"never shows 'pakx {word}'")

    for named_zip in sorted(set(re.findall(r"gravemire-music-extractor-\S*\.zip", text))):
        if named_zip != zip_name:
            problems.append(f"names the zip {named_zip}, not {zip_name}")
    for pattern in sorted(set(re.findall(r"/usr/share/\S+", text))):
        if not glob.glob(pattern):
            problems.append(f"names {pattern}, which is not there")
    for p in problems:
        print(f"README.txt {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
