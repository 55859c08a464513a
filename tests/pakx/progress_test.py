#!/usr/bin/env python3
"""The progress line as a person at a terminal sees it: pakx run on a
pseudo-terminal (stdout and stderr both on it), its output read from the
other side and played onto a screen ("\\r" back to the start of the line),
for extract and replace, with and without -q, and with standard error not a
terminal.

The line is drawn at most ten times a second; so that a short run lasts
long enough to draw it, the test stops pakx for 120 ms after every 5 ms it
runs (SIGSTOP/SIGCONT), which changes nothing but the clock.

  progress_test.py PAKX SCRIPTS_DIR
"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

ENTRIES = 96
ENTRY_SIZE = 1 << 20
LINE = re.compile(rb"pakx: (\d+)/(\d+) entries, (\d+\.\d)/(\d+\.\d) MiB, (\d+\.\d) MiB/s")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def screen(raw):
    """The lines a terminal shows for `raw`, trailing blanks dropped."""
    lines, line, col = [], [], 0
    for byte in raw.decode("utf-8", "replace"):
        if byte == "\r":
            col = 0
        elif byte == "\n":
            lines.append("".join(line).rstrip())
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = byte
            else:
                line.append(byte)
            col += 1
    if line:
        lines.append("".join(line).rstrip())
    return [l for l in lines if l]


def slow_down(proc):
    """Stops and continues `proc` until it ends."""
    while proc.poll() is None:
        time.sleep(0.005)
        try:
            proc.send_signal(signal.SIGSTOP)
            time.sleep(0.12)
            proc.send_signal(signal.SIGCONT)
        except ProcessLookupError:
            break


def run(argv, stderr_terminal=True):
    """(exit code, bytes the terminal got, bytes of a piped stderr)."""
    master, slave = pty.openpty()
    err_r, err_w = os.pipe()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=slave if stderr_terminal else err_w, close_fds=True)
    os.close(slave)
    os.close(err_w)
    slower = threading.Thread(target=slow_down, args=(proc,))
    slower.start()
    raw, piped = b"", b""
    fds = [master, err_r]
    while fds:
        ready, _, _ = select.select(fds, [], [], 30)
        if not ready:
            break
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the terminal's last writer is gone
                chunk = b""
            if not chunk:
                fds.remove(fd)
                os.close(fd)
            elif fd == master:
                raw += chunk
            else:
                piped += chunk
    code = proc.wait()
    slower.join()
    return code, raw, piped


def main(pakx, scripts):
    sys.path.insert(0, scripts)
    import pakfile

    work = tempfile.mkdtemp(prefix="pakx-progress-")
    archive = os.path.join(work, "02")
    entries = [(f"t{k:02d}.dat", bytes([k]) * ENTRY_SIZE) for k in range(ENTRIES)]
    with open(archive, "wb") as f:
        f.write(pakfile.archive(entries))
    mine = os.path.join(work, "mine.dat")
    with open(mine, "wb") as f:
        f.write(b"m" * (ENTRY_SIZE + 4096))  # longer: it goes to the end
    new_size = os.path.getsize(archive) + ENTRY_SIZE + 4096  # the old place stays
    total_mib = f"{ENTRY_SIZE * ENTRIES / 1048576:.1f}"

    # name, argv, stderr a terminal, progress line expected, total MiB shown,
    # the last line on the screen
    cases = [
        ("extract", [pakx, "extract", archive, "-o", os.path.join(work, "x1")], True, True, total_mib,
         None),
        ("extract -q", [pakx, "extract", archive, "-o", os.path.join(work, "x2"), "-q"], True, False, None,
         None),
        ("replace -o", [pakx, "replace", archive, "#3=" + mine, "-o", os.path.join(work, "r1")], True, True,
         f"{new_size / 1048576:.1f}", f"wrote '{os.path.join(work, 'r1')}' ({new_size} bytes)"),
        ("replace -o -q", [pakx, "replace", archive, "#3=" + mine, "-o", os.path.join(work, "r2"), "-q"], True,
         False, None, f"wrote '{os.path.join(work, 'r2')}' ({new_size} bytes)"),
        ("replace -o, stderr a pipe", [pakx, "replace", archive, "#3=" + mine, "-o", os.path.join(work, "r3")],
         False, False, None, f"wrote '{os.path.join(work, 'r3')}' ({new_size} bytes)"),
        ("replace in place", [pakx, "replace", archive, "#3=" + mine], True, True,
         f"{new_size / 1048576:.1f}", f"wrote '{archive}' ({new_size} bytes)"),
    ]
    for name, argv, terminal, progress, mib, last in cases:
        code, raw, piped = run(argv, terminal)
        check(code == 0, f"{name}: exit {code}: {raw!r} {piped!r}")
        shown = LINE.findall(raw)
        if progress:
            check(shown, f"{name}: no progress line in {raw[:400]!r}")
            for done, entries, done_mib, all_mib, _ in shown:
                check(int(done) <= int(entries) == ENTRIES, f"{name}: entries {done}/{entries}")
                check(all_mib.decode() == mib and float(done_mib) <= float(all_mib),
                      f"{name}: MiB {done_mib}/{all_mib}, not of {mib}")
        else:
            check(b"pakx: " not in raw and b"MiB/s" not in raw + piped, f"{name}: a progress line: {raw!r}")
        # Once done, the line is gone: nothing of it stays on the screen.
        lines = screen(raw)
        check(not any("MiB/s" in l for l in lines), f"{name}: the line stays: {lines}")
        if last is not None:
            check(lines and lines[-1] == last, f"{name}: the screen ends {lines[-1:]}, not {last!r}")
        print(f"{name}: exit {code}, {len(shown)} progress lines drawn, screen {lines[-1:] if lines else []}")
        if argv[-1] != "-q" and name == "replace in place":
            os.replace(archive + ".orig", archive)  # the next case starts from the same archive

    subprocess.run(["rm", "-rf", work], check=False)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
