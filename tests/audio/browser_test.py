#!/usr/bin/env python3
"""The audio target in headless Chromium, from file://: its test program
(the same audio_test.cpp as natively and under Wine, compiled by
emscripten), and the page's own audio module, which must stay uncompiled
when the page opens and then read each fixture as independent tools did
(fixtures/expected.tsv).

    browser_test.py BUILD_WEB_DIR
"""
import base64
import csv
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/web"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class AudioInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="gme-audio-browser-")
        options = webdriver.ChromeOptions()
        for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--allow-file-access-from-files",
                     "--user-data-dir=" + os.path.join(cls.work, "profile")]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_script_timeout(120)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_audio_test_program_passes(self):
        runner = os.path.join(self.work, "audio_tests.html")
        with open(runner, "w") as f:
            f.write("<!doctype html><meta charset=utf-8><script>\n"
                    "var output = [];\n"
                    "var Module = {print: t => output.push(t), printErr: t => output.push(t),\n"
                    "  onExit: code => { window.exitCode = code; }};\n"
                    "</script>\n<script src='file://%s'></script>\n" % os.path.join(BUILD, "bin", "audio_tests.js"))
        self.driver.get("file://" + runner)
        code, output = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const poll = () => window.exitCode === undefined ? setTimeout(poll, 100) : done([window.exitCode, output.join('\\n')]);
            poll();""")
        print(output)
        self.assertIn("[  PASSED  ] 11 tests.", output)
        self.assertEqual(code, 0)

    def test_the_pages_audio_module_loads_late_and_reads_each_format(self):
        self.driver.get("file://" + os.path.join(BUILD, "gravemire-music-extractor.html"))
        self.assertEqual(self.driver.execute_script(
            "return [typeof createGravemireAudio, typeof gravemireAudio, typeof loadGravemireAudio]"),
            ["undefined", "undefined", "function"], "the audio module was compiled when the page opened")
        with open(os.path.join(FIXTURES, "expected.tsv")) as f:
            expected = list(csv.DictReader(f, delimiter="\t"))
        files = {}
        for row in expected:
            with open(os.path.join(FIXTURES, row["file"]), "rb") as f:
                files[row["file"]] = base64.b64encode(f.read()).decode()
        versions, summaries = self.driver.execute_async_script("""
            const [files, done] = arguments;
            loadGravemireAudio().then(m => {
              const out = {};
              for (const [name, b64] of Object.entries(files))
                out[name] = m.summary(Uint8Array.from(atob(b64), c => c.charCodeAt(0)));
              done([m.versions(), out]);
            }, e => done(['failed: ' + e, {}]));""", files)
        with open(os.path.join(BUILD, "audio_versions.txt")) as f:
            self.assertEqual(versions, f.read().strip())
        for row in expected:
            with self.subTest(row["file"]):
                got = summaries[row["file"]]
                self.assertNotIn("error", got)
                self.assertEqual(got["rate"], int(row["rate"]))
                self.assertEqual(got["channels"], int(row["channels"]))
                self.assertLessEqual(abs(got["frames"] - int(row["frames"])), int(row["tolerance"]))
                self.assertAlmostEqual(got["lufs"], float(row["lufs"]), delta=0.1)
        refused = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            loadGravemireAudio().then(m => done(m.summary(new TextEncoder().encode('PK\\x03\\x04 a zip'))));""")
        self.assertEqual(refused, {"error": "neither WAV, FLAC, Ogg Vorbis, Opus nor MP3"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
