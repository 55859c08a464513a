#!/usr/bin/env python3
"""Writes the Debian changelog from NEWS.md: one entry per release heading
("## VERSION (YYYY-MM-DD)"), its bullets as the entry's items, dated at
midnight UTC of the heading's date.

    python3 packaging/debian/changelog.py NEWS.md PACKAGE "MAINTAINER"
"""
import datetime
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)$")


def releases(lines):
    current = None
    for line in lines:
        heading = HEADING.match(line)
        if heading:
            current = (heading.group(1), heading.group(2), [])
            yield current
        elif current is not None and line.startswith("- "):
            current[2].append(line[2:].strip())
        elif current is not None and line.startswith("  ") and current[2]:
            current[2][-1] += " " + line.strip()


def main(news, package, maintainer):
    with open(news, encoding="utf-8") as f:
        found = list(releases(f.read().splitlines()))
    if not found:
        sys.exit(f"{news}: no release heading '## VERSION (YYYY-MM-DD)'")
    out = []
    for version, day, items in found:
        if not items:
            sys.exit(f"{news}: release {version} lists no changes")
        when = datetime.datetime.strptime(day, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        out.append(f"{package} ({version}) unstable; urgency=medium\n")
        for item in items:
            text = item.replace("`", "")
            out.append(textwrap.fill(text, 76, initial_indent="  * ", subsequent_indent="    "))
        out.append(f"\n -- {maintainer}  {when.strftime('%a, %d %b %Y %H:%M:%S +0000')}\n")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(*sys.argv[1:])
