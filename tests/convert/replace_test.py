#!/usr/bin/python3
"""`pakx replace` converting, run as a user runs it, over the committed
inputs and entries of tests/fixtures/convert (its `make` wrote them). What
pakx writes is read back by tools of their own: ogginfo, ffprobe, sox,
ffmpeg (its ebur128 filter) and vorbiscomment; the reference of each
conversion is sox's own resample of ffmpeg's decode of the same input.

Usage: replace_test.py PAKX [unittest options]
"""

import array
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "convert")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import pakfile  # noqa: E402

PAKX = None

# The archive of the tests: two Vorbis entries tagged LOOP_START/LOOP_END
# (so that is the archive's form), a WAV entry, and one more Vorbis entry.
ENTRIES = [
    ("theme.ogg", "entry-vorbis-22050-mono.ogg"),
    ("battle.ogg", "entry-vorbis-44100-stereo.ogg"),
    ("chime.wav", "entry-wav-22050-stereo.wav"),
    ("town_day.ogg", "in-vorbis-22050-mono-fits.ogg"),
]
# What each entry is: codec, rate, channels.
ENTRY_FORMAT = {"theme.ogg": ("vorbis", 22050, 1), "battle.ogg": ("vorbis", 44100, 2),
                "chime.wav": ("pcm_s16le", 22050, 2)}
# Inputs and their length in seconds, as make wrote them.
INPUTS = {
    "in-mp3-44100-stereo.mp3": 1.5,
    "in-flac-44100-stereo.flac": 1.5,
    "in-oggflac-32000-mono.oga": 1.5,
    "in-vorbis-48000-stereo.ogg": 1.5,
    "in-opus-48000-stereo.opus": 1.5,
    "in-wav-16000-stereo-f32.wav": 0.75,
    "in-wav-24000-mono-s24.wav": 0.75,
}


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def run(args, cwd=None):
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def tool(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("%s failed: %s" % (args[0], p.stderr.decode("utf-8", "replace")))
    return p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def probe(path):
    out, _ = tool(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path])
    s = json.loads(out)["streams"][0]
    return s["codec_name"], int(s["sample_rate"]), int(s["channels"])


def frames(path):
    out, _ = tool(["sox", "--i", "-s", path])
    return int(out.strip())


def pcm(path, channels, folder):
    """Floats of ffmpeg's decode, interleaved."""
    raw = os.path.join(folder, "decoded.f32")
    tool(["ffmpeg", "-v", "error", "-y", "-i", path, "-f", "f32le", "-ac", str(channels), raw])
    a = array.array("f")
    with open(raw, "rb") as f:
        a.frombytes(f.read())
    return a


def reference(path, rate, channels, folder):
    """sox's very-high-quality resample of ffmpeg's decode of `path`."""
    whole = os.path.join(folder, "whole.wav")
    ref = os.path.join(folder, "ref.wav")
    tool(["ffmpeg", "-v", "error", "-y", "-i", path, "-c:a", "pcm_f32le", whole])
    tool(["sox", whole, "-e", "floating-point", "-b", "32", ref, "channels", str(channels), "rate", "-v", str(rate)])
    return pcm(ref, channels, folder)


def snr(reference_pcm, got):
    n = min(len(reference_pcm), len(got))
    signal = sum(x * x for x in reference_pcm[:n])
    noise = sum((x - y) * (x - y) for x, y in zip(reference_pcm[:n], got[:n]))
    return 10 * math.log10(signal / noise) if noise else math.inf


def ebur128(path):
    """Integrated loudness (LUFS) and true peak (dBTP) by ffmpeg's filter."""
    _, err = tool(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128=peak=true", "-f", "null", "-"])
    summary = err[err.rindex("Summary:"):]
    loudness = float(re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary).group(1))
    peak = float(re.search(r"True peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return loudness, peak


def comments(path):
    out, _ = tool(["vorbiscomment", "-l", path])
    return [line for line in out.splitlines() if line.upper().startswith("LOOP")]


class Replace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gme-convert-")
        self.archive = os.path.join(self.dir, "02")
        with open(self.archive, "wb") as f:
            f.write(pakfile.archive([(n, fixture(f)) for n, f in ENTRIES]))
        for name in os.listdir(FIXTURES):
            if name != "make":
                shutil.copy(os.path.join(FIXTURES, name), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def replace(self, *args, out="new"):
        out_path = self.path(out)
        if os.path.exists(out_path):
            os.remove(out_path)
        return run([PAKX, "replace", self.archive, *args, "-o", out_path], cwd=self.dir)

    def entry(self, archive, name, into):
        code, _, err = run([PAKX, "cat", self.path(archive), name], cwd=self.dir)
        self.assertEqual(code, 0, err)
        data = subprocess.run([PAKX, "cat", self.path(archive), name], stdout=subprocess.PIPE, check=True).stdout
        with open(self.path(into), "wb") as f:
            f.write(data)
        return data

    def test_inputs_into_entries(self):
        """Each input into each entry: ogginfo has no warning, ffprobe sees the entry's rate and channels, the
        length is the input's within a frame, and the samples match sox's resample to 40 dB. Vorbis at the
        entries' own low bitrates codes these tones to about 37 dB whatever the resampler does, so the table
        asks for quality 8 (oggenc's own q10 gives 45 dB), where the conversion's own error shows."""
        for entry, (codec, rate, channels) in ENTRY_FORMAT.items():
            for name, seconds in INPUTS.items():
                with self.subTest(entry=entry, input=name):
                    quality = ["--quality", "8"] if codec == "vorbis" else []
                    code, out, err = self.replace("%s=%s" % (entry, name), *quality)
                    self.assertEqual(code, 0, err)
                    self.assertIn("'%s': " % name, out)
                    got = self.path("got" + os.path.splitext(entry)[1])
                    self.entry("new", entry, got)
                    if codec == "vorbis":
                        info, _ = tool(["ogginfo", got])
                        self.assertNotIn("warning", info.lower(), info)
                        self.assertNotIn("error", info.lower(), info)
                    self.assertEqual(probe(got), (codec, rate, channels))
                    self.assertLessEqual(abs(frames(got) - seconds * rate), 1)
                    ratio = snr(reference(self.path(name), rate, channels, self.dir), pcm(got, channels, self.dir))
                    self.assertGreaterEqual(ratio, 40, "SNR %.1f dB" % ratio)

    def test_surround_mixed_to_stereo_and_mono(self):
        for entry in ("battle.ogg", "theme.ogg"):
            with self.subTest(entry=entry):
                code, out, err = self.replace("%s=in-wav-8000-5.1.wav" % entry)
                self.assertEqual(code, 0, err)
                self.assertIn("5.1 mixed to", out)
                got = self.path("got.ogg")
                self.entry("new", entry, got)
                self.assertEqual(probe(got)[1:], ENTRY_FORMAT[entry][1:])

    def test_summary_line(self):
        code, out, err = self.replace("theme.ogg=in-flac-44100-stereo.flac")
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^'in-flac-44100-stereo.flac': FLAC 44100 Hz stereo 0:02 → Vorbis 22050 Hz mono "
                              r"\(stereo averaged to mono\), quality -?\d+ \(≈ the entry's \d+ kb/s\), "
                              r"loop 0:01\.000–0:01\.500 kept, \d+\.\d LU louder than the entry\n")

    def test_quality_given(self):
        code, out, err = self.replace("battle.ogg=in-mp3-44100-stereo.mp3", "--quality", "6")
        self.assertEqual(code, 0, err)
        self.assertIn("quality 6,", out)
        got = self.path("got.ogg")
        self.entry("new", "battle.ogg", got)
        info, _ = tool(["ogginfo", got])
        self.assertIn("Nominal bitrate: 192", info)

    def test_fitting_input_goes_in_byte_for_byte(self):
        code, out, err = self.replace("theme.ogg=in-vorbis-22050-mono-fits.ogg")
        self.assertEqual(code, 0, err)
        self.assertNotIn("→", out)
        self.assertEqual(self.entry("new", "theme.ogg", "got.ogg"), fixture("in-vorbis-22050-mono-fits.ogg"))

    def test_extensible_wav_of_the_entrys_format_converted(self):
        """A WAVE_FORMAT_EXTENSIBLE file of the WAV entry's rate, channels and bits: not what the game reads, so it
        is written again as plain PCM, the same samples."""
        frames = 11025
        pcm = b"".join(struct.pack("<hh", int(8000 * math.sin(i / 7.0)), int(-8000 * math.sin(i / 5.0)))
                       for i in range(frames))
        fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, 2, 22050, 22050 * 4, 4, 16, 22, 16, 3, 1,
                          b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
        body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm)) + pcm
        with open(self.path("ext.wav"), "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
        code, out, err = self.replace("chime.wav=ext.wav")
        self.assertEqual(code, 0, err)
        self.assertIn("'ext.wav': WAV 22050 Hz stereo 0:01 → PCM WAV 22050 Hz stereo 16-bit", out)
        got = self.entry("new", "chime.wav", "got.wav")
        self.assertEqual(struct.unpack("<H", got[20:22])[0], 1)  # plain PCM
        self.assertEqual(got[got.index(b"data") + 8:][:len(pcm)], pcm)  # nothing to dither: the same samples

    def test_force_puts_a_mismatching_ogg_or_wav_in_as_it_is(self):
        cases = [("theme.ogg", "in-vorbis-48000-stereo.ogg"), ("chime.wav", "in-wav-16000-stereo-f32.wav"),
                 ("chime.wav", "in-wav-24000-mono-s24.wav")]
        for entry, name in cases:
            with self.subTest(entry=entry, input=name):
                code, out, err = self.replace("%s=%s" % (entry, name), "--force")
                if name.endswith(".ogg"):
                    self.assertEqual(code, 0, err)
                    self.assertIn("(accepted with --force)", out)
                    self.assertNotIn("→", out)
                    self.assertEqual(self.entry("new", entry, "got"), fixture(name))
                else:
                    # Not PCM as the game reads it (float, extensible): converted all the same.
                    self.assertEqual(code, 0, err)
                    self.assertIn("→ PCM WAV 22050 Hz stereo 16-bit", out)

    def test_no_convert_refuses_naming_the_option(self):
        cases = [("theme.ogg=in-mp3-44100-stereo.mp3", "MP3"), ("theme.ogg=in-vorbis-48000-stereo.ogg", "48000 Hz"),
                 ("chime.wav=in-wav-24000-mono-s24.wav", "24000 Hz")]
        for pair, what in cases:
            with self.subTest(pair=pair):
                code, out, err = self.replace(pair, "--no-convert")
                self.assertEqual(code, 1, out + err)
                self.assertIn(what, err)
                self.assertIn("leave out --no-convert", err)
                self.assertFalse(os.path.exists(self.path("new")))

    def test_unreadable_formats_named(self):
        cases = [("in-aac.m4a", "'in-aac.m4a': an MP4/AAC file; pakx reads WAV, FLAC, Ogg Vorbis, Opus and MP3"),
                 ("make", "'make': not audio that can be read; pakx reads")]
        shutil.copy(os.path.join(FIXTURES, "make"), self.dir)
        for name, message in cases:
            with self.subTest(name=name):
                code, _, err = self.replace("theme.ogg=" + name)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("new")))

    def test_loops(self):
        """Loops rescaled to the nearest frame, each tag form read, written in the archive's form."""
        cases = [
            # input (its tags), entry, options, the tags written
            ("in-flac-44100-stereo.flac", "theme.ogg", [], ["LOOP_START=22050", "LOOP_END=33075"]),
            ("in-oggflac-32000-mono.oga", "theme.ogg", [], ["LOOP_START=11025", "LOOP_END=22050"]),
            ("in-vorbis-48000-stereo.ogg", "battle.ogg", [], ["LOOP_START=22050", "LOOP_END=44100"]),
            ("in-mp3-44100-stereo.mp3", "theme.ogg", ["--keep-loop"], ["LOOP_START=11025", "LOOP_END=22050"]),
            ("in-mp3-44100-stereo.mp3", "theme.ogg", ["--loop-start", "100", "--loop-end", "0:01.000"],
             ["LOOP_START=100", "LOOP_END=22050"]),
            ("in-flac-44100-stereo.flac", "theme.ogg", ["--no-loop"], []),
        ]
        for name, entry, options, want in cases:
            with self.subTest(input=name, options=options):
                code, out, err = self.replace("%s=%s" % (entry, name), *options)
                self.assertEqual(code, 0, err)
                self.entry("new", entry, "got.ogg")
                self.assertEqual(comments(self.path("got.ogg")), want)
                self.assertNotIn("--keep-loop", out)

    def test_loop_form_of_an_archive_without_loops(self):
        plain = os.path.join(self.dir, "plain")
        with open(plain, "wb") as f:
            f.write(pakfile.archive([("theme.ogg", fixture("in-vorbis-22050-mono-fits.ogg"))]))
        code, out, err = run([PAKX, "replace", plain, "theme.ogg=in-flac-44100-stereo.flac", "-o", self.path("new")],
                             cwd=self.dir)
        self.assertEqual(code, 0, err)
        self.entry("new", "theme.ogg", "got.ogg")
        self.assertEqual(comments(self.path("got.ogg")), ["LOOPSTART=22050", "LOOPLENGTH=11025"])

    def test_loop_past_the_end_refused(self):
        cases = [(["--loop-start", "0", "--loop-end", "40000"], ["40000", "33075"]),
                 (["--loop-start", "0:00.500", "--loop-end", "0:02.000"], ["44100", "33075"])]
        for options, numbers in cases:
            with self.subTest(options=options):
                code, _, err = self.replace("theme.ogg=in-flac-44100-stereo.flac", *options)
                self.assertEqual(code, 1, err)
                for n in numbers:
                    self.assertIn(n, err)
                self.assertFalse(os.path.exists(self.path("new")))

    def test_lost_loop_warned(self):
        code, out, err = self.replace("theme.ogg=in-mp3-44100-stereo.mp3")
        self.assertEqual(code, 0, err)
        lines = [line for line in out.splitlines() if "loops" in line]
        self.assertEqual(len(lines), 1, out)
        for option in ("--keep-loop", "--loop-start", "--no-loop"):
            self.assertIn(option, lines[0])
        # Said of a fitting file too, which goes in as it is.
        code, out, err = self.replace("theme.ogg=in-vorbis-22050-mono-fits.ogg")
        self.assertEqual(code, 0, err)
        self.assertIn("--keep-loop", out)

    def test_loudness(self):
        entry_lufs, _ = ebur128(self.path("entry-vorbis-44100-stereo.ogg"))
        cases = [(["--loudness", "match"], entry_lufs), (["--loudness", "-16"], -16.0), (["--loudness", "-30"], -30.0)]
        for options, want in cases:
            for name in ("in-flac-44100-stereo.flac", "in-mp3-44100-stereo.mp3"):
                with self.subTest(options=options, input=name):
                    code, out, err = self.replace("battle.ogg=" + name, *options)
                    self.assertEqual(code, 0, err)
                    self.entry("new", "battle.ogg", "got.ogg")
                    loudness, peak = ebur128(self.path("got.ogg"))
                    self.assertLessEqual(peak, -1.0, out)
                    if "less than asked" not in out:
                        self.assertLessEqual(abs(loudness - want), 0.5, out)
                    self.assertIn("gain", out)
        # A target that the peak does not allow: lowered, and said.
        code, out, err = self.replace("battle.ogg=in-flac-44100-stereo.flac", "--loudness", "0")
        self.assertEqual(code, 0, err)
        self.assertIn("less than asked: the true peak stays at -1 dBTP", out)
        self.entry("new", "battle.ogg", "got.ogg")
        self.assertLessEqual(ebur128(self.path("got.ogg"))[1], -1.0)

    def test_options_that_do_not_go_together(self):
        cases = [(["--loop-start", "5"], "--loop-start and --loop-end go together"),
                 (["--loudness", "loud"], "--loudness 'loud'"),
                 (["--quality", "11"], "--quality"),
                 (["--no-convert", "--loudness", "match"], "--no-convert puts files in as they are")]
        for options, message in cases:
            with self.subTest(options=options):
                code, _, err = self.replace("theme.ogg=in-mp3-44100-stereo.mp3", *options)
                self.assertEqual(code, 2, err)
                self.assertIn(message, err)

    def test_deterministic(self):
        for pair in ("theme.ogg=in-mp3-44100-stereo.mp3", "chime.wav=in-opus-48000-stereo.opus"):
            with self.subTest(pair=pair):
                self.assertEqual(self.replace(pair, out="one")[0], 0)
                self.assertEqual(self.replace(pair, out="two")[0], 0)
                with open(self.path("one"), "rb") as a, open(self.path("two"), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_from_folder_by_stem(self):
        music = self.path("music")
        cases = [
            # files in the folder, exit code, a line of the output (stdout + stderr), entries changed
            ({"theme.flac": "in-flac-44100-stereo.flac", "battle.mp3": "in-mp3-44100-stereo.mp3"}, 0,
             "'%s': FLAC 44100 Hz stereo" % os.path.join(music, "theme.flac"), {"theme.ogg", "battle.ogg"}),
            ({"theme.ogg": "in-vorbis-22050-mono-fits.ogg", "theme.flac": "in-flac-44100-stereo.flac"}, 1,
             "'%s' and '%s' have the name of entry 0 'theme.ogg' but for the extension"
             % (os.path.join(music, "theme.flac"), os.path.join(music, "theme.ogg")), set()),
            ({"Town_Day.ogg": "in-vorbis-48000-stereo.ogg"}, 1,
             "'%s': no entry has this name; did you mean 'town_day.ogg'?" % os.path.join(music, "Town_Day.ogg"),
             set()),
            ({"town_day.ogg": "in-vorbis-22050-mono-fits.ogg"}, 0, "nothing to change", set()),
        ]
        for files, exit_code, line, changed in cases:
            with self.subTest(files=sorted(files)):
                shutil.rmtree(music, ignore_errors=True)
                os.mkdir(music)
                for name, source in files.items():
                    shutil.copy(self.path(source), os.path.join(music, name))
                code, out, err = self.replace("--from", music)
                self.assertEqual(code, exit_code, out + err)
                self.assertIn(line, out + err)
                if changed:
                    for entry, _ in ENTRIES:
                        data = self.entry("new", entry, "got")
                        old = fixture(dict(ENTRIES)[entry])
                        self.assertEqual(data != old, entry in changed, entry)
                else:
                    self.assertFalse(os.path.exists(self.path("new")))

    def test_from_folder_in_parallel(self):
        music = self.path("music")
        os.mkdir(music)
        shutil.copy(self.path("in-flac-44100-stereo.flac"), os.path.join(music, "theme.flac"))
        shutil.copy(self.path("in-mp3-44100-stereo.mp3"), os.path.join(music, "battle.mp3"))
        shutil.copy(self.path("in-opus-48000-stereo.opus"), os.path.join(music, "chime.opus"))
        outs = []
        for jobs in ("1", "3"):
            code, out, err = self.replace("--from", music, "-j", jobs, out="new" + jobs)
            self.assertEqual(code, 0, err)
            with open(self.path("new" + jobs), "rb") as f:
                outs.append(f.read())
        self.assertEqual(outs[0], outs[1])
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])

    def test_interrupt_leaves_nothing(self):
        """SIGINT while a conversion writes its temporary: exit 130, no new archive, no temporary left."""
        tool(["sox", "-n", "-r", "22050", "-c", "1", self.path("long.flac"), "synth", "300", "sine", "440"])
        before = sorted(os.listdir(self.dir))
        p = subprocess.Popen([PAKX, "replace", self.archive, "battle.ogg=long.flac", "-o", self.path("new")],
                             cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while p.poll() is None and not any(n.startswith(".pakx") for n in os.listdir(self.dir)):
            pass
        self.assertIsNone(p.poll(), "the conversion ended before it could be interrupted")
        p.send_signal(signal.SIGINT)
        p.communicate()
        self.assertEqual(p.returncode, 130)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_mod_create_from_folder_converts_as_replace_does(self):
        music = self.path("music")
        os.mkdir(music)
        shutil.copy(self.path("in-flac-44100-stereo.flac"), os.path.join(music, "theme.flac"))
        shutil.copy(self.path("in-mp3-44100-stereo.mp3"), os.path.join(music, "battle.mp3"))
        mods = self.path("mods")
        os.mkdir(mods)
        mod = os.path.join(mods, "night.zip")
        options = ["--quality", "2", "--loudness", "match", "-j", "2"]
        code, out, err = run([PAKX, "mod", "create", self.archive, "--from", music, "-o", mod, *options])
        self.assertEqual(code, 0, out + err)
        self.assertIn("'%s': FLAC 44100 Hz stereo 0:02 → Vorbis 22050 Hz mono" % os.path.join(music, "theme.flac"),
                      out)
        self.assertIn("'%s': MP3 32000 Hz stereo 0:02 → Vorbis 44100 Hz stereo" % os.path.join(music, "battle.mp3"), out)
        self.assertEqual(os.listdir(mods), ["night.zip"])  # no temporary left beside the mod
        with zipfile.ZipFile(mod) as z:
            self.assertEqual(sorted(n for n in z.namelist() if not n.endswith(".json")), ["battle.ogg", "theme.ogg"])
        # Applied to a fresh copy, the mod gives what replace --from gives.
        fresh = self.path("fresh")
        shutil.copy(self.archive, fresh)
        code, out, err = run([PAKX, "mod", "apply", fresh, mod, "-o", self.path("applied")])
        self.assertEqual(code, 0, out + err)
        code, out, err = self.replace("--from", music, *options)
        self.assertEqual(code, 0, out + err)
        tool(["cmp", self.path("applied"), self.path("new")])
        # --no-convert refuses what does not fit, naming the option, and writes no mod.
        code, out, err = run([PAKX, "mod", "create", self.archive, "--from", music, "-o", mod + "2", "--no-convert"])
        self.assertEqual(code, 1, out + err)
        self.assertIn("leave out --no-convert", err)
        self.assertIn("no mod was written", err)
        self.assertEqual(os.listdir(mods), ["night.zip"])

    def test_selector_hints(self):
        code, _, err = self.replace("Theme.ogg=in-mp3-44100-stereo.mp3")
        self.assertEqual(code, 2, err)
        self.assertIn("no entry matches 'Theme.ogg'; did you mean 'theme.ogg'?", err)


if __name__ == "__main__":
    PAKX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
