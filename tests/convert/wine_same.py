#!/usr/bin/python3
"""pakx natively against pakx.exe under Wine, converting the same inputs
with the same options: the same new archive byte for byte, or, where the
platforms' floating point differs (x87 in the 32-bit Windows build, SSE
here), the converted entry's decoded samples equal within an SNR of 90 dB.
Says which for each case.

Usage: wine_same.py PAKX PAKX_EXE   (by hand, after the native and win32 builds)

Not yet met for every case: a Vorbis entry whose conversion resamples can
differ (libsoxr's output differs in its last bits between the builds, and
the Vorbis encoder's choices then differ), so the script exits 1 today.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import replace_test as t  # noqa: E402  (its archive, readers and SNR)

CASES = [
    ("theme.ogg", "in-mp3-44100-stereo.mp3", []),
    ("battle.ogg", "in-flac-44100-stereo.flac", ["--loudness", "match"]),
    ("battle.ogg", "in-oggflac-32000-mono.oga", []),
    ("chime.wav", "in-opus-48000-stereo.opus", ["--loudness", "-20"]),
    ("chime.wav", "in-wav-16000-stereo-f32.wav", []),
    ("theme.ogg", "in-wav-24000-mono-s24.wav", []),
]


def main(pakx, exe):
    work = tempfile.mkdtemp(prefix="gme-convert-wine-")
    failures = 0
    try:
        for name in os.listdir(t.FIXTURES):
            shutil.copy(os.path.join(t.FIXTURES, name), work)
        with open(os.path.join(work, "02"), "wb") as f:
            f.write(t.pakfile.archive([(n, t.fixture(x)) for n, x in t.ENTRIES]))
        for entry, name, options in CASES:
            outs = []
            for program in ([pakx], [os.path.join(ROOT, "scripts", "wine-run"), exe]):
                out = os.path.join(work, "new")
                if os.path.exists(out):
                    os.remove(out)
                p = subprocess.run(program + ["replace", "02", "%s=%s" % (entry, name), *options, "-o", "new"],
                                   cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if p.returncode != 0:
                    raise SystemExit("%s: %s" % (program[-1], p.stderr.decode()))
                with open(out, "rb") as f:
                    outs.append(f.read())
                ext = os.path.splitext(entry)[1]
                shutil.move(out, os.path.join(work, "new%d" % len(outs)))
            case = "%s=%s %s" % (entry, name, " ".join(options))
            if outs[0] == outs[1]:
                print("same bytes: " + case)
                continue
            channels = t.ENTRY_FORMAT[entry][2]
            decoded = []
            for k in (1, 2):
                data = subprocess.run([pakx, "cat", "new%d" % k, entry], cwd=work, stdout=subprocess.PIPE,
                                      check=True).stdout
                path = os.path.join(work, "got%d%s" % (k, ext))
                with open(path, "wb") as f:
                    f.write(data)
                decoded.append(t.pcm(path, channels, work))
            ratio = t.snr(decoded[0], decoded[1])
            ok = ratio >= 90 and len(decoded[0]) == len(decoded[1])
            failures += not ok
            print("%s: decoded SNR %.1f dB, %d and %d samples: %s" %
                  ("equal within 90 dB" if ok else "DIFFER", ratio, len(decoded[0]), len(decoded[1]), case))
    finally:
        shutil.rmtree(work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
