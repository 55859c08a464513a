#!/usr/bin/python3
"""The built page in headless Chromium, opened from file://, driven as a user
would: archives chosen through the file input or dropped, rows read from the
table, downloads caught in a folder and compared with what pakx gives.

  page_test.py PAGE.html NATIVE_BIN_DIR [unittest options]

NATIVE_BIN_DIR holds pakx and web_fixtures (the native build). Screenshots
go beside the page: page-1280.png and page-375.png. With GME_PAGE_SHOT=PATH
the page as the README shows it (1280 px wide, a track playing, an entry
replaced and the archive saved) is drawn to PATH too; scripts/test writes
docs/web-page.png so.
"""

import io
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import struct
import unittest
import zipfile
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PAGE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
BIN = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "demo", "gravemire-demo.pak")
AUDIO = os.path.join(ROOT, "tests", "fixtures", "audio")
PAKX = os.path.join(BIN, "pakx")

# The rows a person sees: drawn (with a box) inside the table's scrolled
# area, and on top at the middle of the part in view.
DRAWN_JS = """
const drawn = () => {
  const body = document.getElementById('body').getBoundingClientRect();
  return [...document.querySelectorAll('#body .row')].filter(r => {
    if (r.getClientRects().length === 0) return false;
    const b = r.getBoundingClientRect();
    const top = Math.max(b.top, body.top), bottom = Math.min(b.bottom, body.bottom);
    if (bottom <= top) return false;
    const hit = document.elementFromPoint(b.left + 4, (top + bottom) / 2);
    return hit !== null && hit.closest('.row') === r;
  }).sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
};
"""

ROWS_JS = DRAWN_JS + """
return drawn().map(r => ({
    cells: [...r.children].slice(0, 8).map(c => c.textContent),
    title: r.title,
    selected: r.classList.contains('selected'),
    play: !r.querySelector('.c-act button:first-child').disabled,
    save: !r.querySelector('.c-act button:last-child').disabled,
  }));
"""


# What keeps a control (or a line of a message) from being seen whole: a
# part of it past the viewport's sides, cut off by a box that clips
# (overflow other than visible: a table cell, the table), text running out
# of its own box, or something else drawn over it. Controls that are not
# drawn (hidden, or not laid out) are skipped, and so are rows that are
# scrolled only partly into the table's view. Returns what is wrong, one
# line each; the page is scrolled to each control before it is looked at.
WHOLE_JS = """
const problems = [];
const vw = document.documentElement.clientWidth;
const name = (e) => {
  const row = e.closest('#body .row');
  const what = e.id ? '#' + e.id : `${e.tagName.toLowerCase()}${e.className ? '.' + e.className : ''} "${e.textContent.trim().slice(0, 40)}"`;
  return row ? `${what} in row ${row.dataset.i}` : what;
};
const inside = (b, box) => b.left >= box.left - 0.5 && b.right <= box.right + 0.5 && b.top >= box.top - 0.5 && b.bottom <= box.bottom + 0.5;
const clipBox = (a) => {
  const b = a.getBoundingClientRect();
  return {left: b.left + a.clientLeft, top: b.top + a.clientTop,
          right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight};
};
const hitsOwn = (e, x, y) => {
  const hit = document.elementFromPoint(x, y);
  return hit !== null && (hit === e || e.contains(hit));
};
const selector = 'button, input, select, audio, canvas, label, .title, .hint, .label, .message, .progress, .wave-note, .foot';
for (const e of document.querySelectorAll(selector)) {
  if (e.getClientRects().length === 0 || getComputedStyle(e).visibility !== 'visible') continue;
  if (e.type === 'file') continue;
  const row = e.closest('#body .row');
  if (row) {
    const r = row.getBoundingClientRect(), view = clipBox(document.getElementById('body'));
    if (r.top < view.top - 0.5 || r.bottom > view.bottom + 0.5) continue;  // scrolled partly out of the table
  }
  let b = e.getBoundingClientRect();
  if (b.width === 0 && b.height === 0) continue;  // an empty label
  if (b.top < 0 || b.bottom > window.innerHeight) {
    window.scrollBy(0, b.top - Math.max(0, (window.innerHeight - b.height) / 2));
    b = e.getBoundingClientRect();
  }
  if (b.left < -0.5 || b.right > vw + 0.5) problems.push(`${name(e)}: ${b.left.toFixed(1)} to ${b.right.toFixed(1)}, past the viewport's 0 to ${vw}`);
  for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    if (!inside(b, clipBox(a))) problems.push(`${name(e)}: cut off by ${a.id ? '#' + a.id : a.tagName.toLowerCase() + '.' + a.className}`);
  }
  // Each line of its text inside its box, and on top.
  const range = document.createRange();
  range.selectNodeContents(e);
  for (const line of range.getClientRects()) {
    if (line.width < 1 || line.height < 1) continue;
    if (!inside(line, b)) problems.push(`${name(e)}: a line of its text runs out of its box`);
    else if (!hitsOwn(e, line.left + line.width / 2, line.top + line.height / 2))
      problems.push(`${name(e)}: a line of its text is covered by ${document.elementFromPoint(line.left + line.width / 2, line.top + line.height / 2)?.className}`);
  }
  // Its corners and middle on top.
  const points = [[b.left + 2, b.top + 2], [b.right - 2, b.top + 2], [b.left + 2, b.bottom - 2], [b.right - 2, b.bottom - 2],
                  [(b.left + b.right) / 2, (b.top + b.bottom) / 2]];
  for (const [x, y] of points) {
    if (!hitsOwn(e, x, y)) {
      const hit = document.elementFromPoint(x, y);
      problems.push(`${name(e)}: covered at (${x.toFixed(0)}, ${y.toFixed(0)}) by ${hit ? hit.tagName.toLowerCase() + '.' + hit.className : 'nothing'}`);
      break;
    }
  }
}
window.scrollTo(0, 0);
return problems;
"""

def long_lengths(archive):
    """The length column of `pakx list --long`, by entry index ("" for "-")."""
    listed = subprocess.run([PAKX, "list", "--long", archive], capture_output=True, text=True)
    lines = listed.stdout.splitlines()
    end = lines[0].index("length") + len("length")
    lengths = {}
    for line in lines[1:]:
        index = line[:end].split()[0] if line[:1] == " " else ""
        if index.isdigit():
            length = line[:end].split()[-1]
            lengths[index] = "" if length == "-" else length
    return lengths


def pakx(*args, cwd=None):
    return subprocess.run([PAKX, *args], capture_output=True, cwd=cwd)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="gme-page-test-")
        cls.fixtures = os.path.join(cls.work, "fixtures")
        os.makedirs(cls.fixtures)
        subprocess.run([os.path.join(BIN, "web_fixtures"), DEMO, cls.fixtures], check=True)
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = cls.browser("profile", mouse=True)

    @classmethod
    def browser(cls, profile, mouse):
        """Headless Chromium; with `mouse`, one that has a mouse (and so a
        keyboard), as headless has no pointer of its own."""
        options = webdriver.ChromeOptions()
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                     "--user-data-dir=" + os.path.join(cls.work, profile)]:
            options.add_argument(flag)
        if mouse:
            options.add_argument("--blink-settings=primaryHoverType=2,availableHoverTypes=2,"
                                 "primaryPointerType=4,availablePointerTypes=4")
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": cls.downloads, "eventsEnabled": True})
        return driver

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.driver.set_window_size(1280, 900)
        self.driver.get("file://" + PAGE)
        self.wait(lambda: self.js("return document.body.dataset.state") == "empty", "page start")
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))

    # ---- helpers ---------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        self.fail("timed out waiting for " + what + "\n" + self.text())

    def text(self):
        return self.js("return document.body.innerText")

    def fixture(self, name):
        return os.path.join(self.fixtures, name)

    def choose(self, path, wait_ready=True):
        self.driver.find_element(By.ID, "file").send_keys(path)
        if wait_ready:
            self.wait(lambda: self.js("return document.body.dataset.state") == "ready", "listing of " + path)

    def rows(self):
        return self.js(ROWS_JS)

    def names_at_points(self):
        """Names of the rows found at points down the table, 4 px apart."""
        return self.js("""const body = document.getElementById('body').getBoundingClientRect(), names = [];
                          for (let y = body.top + 1; y < body.bottom; y += 4) {
                            const row = document.elementFromPoint(body.left + 4, y)?.closest('#body .row');
                            if (row && names[names.length - 1] !== row.children[1].textContent)
                              names.push(row.children[1].textContent);
                          }
                          return names;""")

    def drawn(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e.getClientRects().length > 0",
                       element_id)

    def progress(self):
        return self.js("return document.getElementById('progress').textContent")

    def wave_pixels(self):
        return self.js("""const c = document.getElementById('wave'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                          let n = 0; for (let i = 1; i < d.length; i += 4) if (d[i] > 100) ++n; return n;""")

    def message(self):
        return self.js("const m = document.getElementById('message'); return m.hidden ? '' : m.textContent")

    def row_button(self, name, which):
        self.js(DRAWN_JS + """const row = drawn().find(r => r.children[1].textContent === arguments[0]);
                   row.querySelector(arguments[1]).click();""", name,
                ".c-act button:first-child" if which == "play" else ".c-act button:last-child")

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        self.wait(lambda: os.path.exists(path) and not any(n.endswith(".crdownload") for n in os.listdir(self.downloads)),
                  "download of " + name)
        with open(path, "rb") as f:
            return f.read()

    def expected_rows(self, archive):
        listed = pakx("list", "--json", "--long", archive)
        self.assertIn(listed.returncode, (0, 1), listed.stderr)
        lengths = long_lengths(archive)  # m:ss as pakx shows it: one rule for both
        return [[str(r["index"]), r["name"], r["type"], "?" if r["size"] is None else str(r["size"]),
                 lengths[str(r["index"])],
                 "" if r["channels"] is None else str(r["channels"]),
                 "" if r["sample_rate"] is None else str(r["sample_rate"])]
                for r in json.loads(listed.stdout)]

    def watch_audio(self):
        self.js("""const a = document.getElementById('audio'); window.played = [];
                   a.addEventListener('playing', () => window.played.push(document.getElementById('now').textContent));""")

    # ---- listing ---------------------------------------------------------

    def test_demo_rows_match_the_archive(self):
        self.choose(DEMO)
        rows = [r["cells"] for r in self.rows()]
        self.assertEqual([r[:7] for r in rows], self.expected_rows(DEMO))
        self.assertEqual([(r[1], r[4]) for r in rows],
                         [("theme_a.ogg", "0:02"), ("battle.ogg", "0:01"), ("ambient_cave.ogg", "0:03"),
                          ("chime.wav", "0:01"), ("door_open.wav", "0:01")])
        # The exact length in the row's tooltip.
        self.assertEqual([r["title"] for r in self.rows()][:2],
                         ["theme_a.ogg\nLength: 2.000 s", "battle.ogg\nLength: 1.200 s"])
        self.assertTrue(all(r[7] == "" for r in rows))
        self.assertIn("5 files in archive", self.text())
        self.assertIn("71228 bytes (69.6 KiB) in entries", self.text())

    def test_lengths_are_rounded_as_pakx_rounds_them(self):
        # m:ss as list --long shows it, the tooltip's seconds as list --csv's.
        archive = self.fixture("lengths.pak")
        self.choose(archive)
        rows = self.rows()
        self.assertEqual([r["cells"][:7] for r in rows], self.expected_rows(archive))
        self.assertEqual([r["cells"][4] for r in rows], ["0:01", "0:00", "0:00", "0:03", "1:00"])
        lines = pakx("list", "--csv", "--long", archive).stdout.decode().splitlines()
        seconds = lines[0].split(",").index("duration_seconds")
        self.assertEqual([r["title"].split("\nLength: ")[1] for r in rows],
                         [line.split(",")[seconds] + " s" for line in lines[1:]])
        self.assertEqual([r["title"] for r in rows][:3], ["l4999.wav\nLength: 0.500 s", "l4994.wav\nLength: 0.499 s",
                                                         "l625.wav\nLength: 0.063 s"])

    def test_hostile_names_are_text_and_bad_entries_listed_with_their_problem(self):
        self.choose(self.fixture("mixed.pak"))
        rows = self.rows()
        self.assertEqual([r["cells"][:7] for r in rows], self.expected_rows(self.fixture("mixed.pak")))
        names = [r["cells"][1] for r in rows]
        self.assertEqual(names[1:3], ["<img src=x onerror=a()>", "<b>bold</b>"])
        self.assertEqual(names[6], "caf\u00e9.wav")
        self.assertEqual(self.js("return document.querySelectorAll('img, #body b').length"), 0)
        broken = rows[5]
        self.assertEqual(broken["cells"][1], "broken.ogg")
        self.assertIn("lies outside the file", broken["cells"][7])
        self.assertFalse(broken["play"] or broken["save"])
        self.assertTrue(all(r["save"] for i, r in enumerate(rows) if i != 5))
        self.assertEqual([r["play"] for r in rows], [True, True, False, True, True, False, True])

    def test_filter_by_substring_and_glob(self):
        self.choose(self.fixture("mixed.pak"))
        self.driver.find_element(By.ID, "filter").send_keys("THEME")
        self.wait(lambda: len(self.rows()) == 3, "substring filter")
        self.assertIn("3 of 7 shown", self.text())
        box = self.driver.find_element(By.ID, "filter")
        box.clear()
        box.send_keys("*.wav")
        self.wait(lambda: [r["cells"][1] for r in self.rows()] == ["caf\u00e9.wav"], "glob filter")

    def test_the_table_draws_only_the_rows_it_counts(self):
        # Rows left from a filter or from a longer archive opened before must
        # not be drawn, whatever their attributes say.
        cases = [
            ("filter *.wav", [DEMO], "*.wav", "2 of 5 shown", ["chime.wav", "door_open.wav"]),
            ("twelve, then the demo", [self.fixture("twelve.pak"), DEMO], "", "5 files in archive",
             ["theme_a.ogg", "battle.ogg", "ambient_cave.ogg", "chime.wav", "door_open.wav"]),
        ]
        for what, archives, pattern, counted, names in cases:
            with self.subTest(what):
                self.driver.get("file://" + PAGE)
                for archive in archives:
                    self.choose(archive)
                if pattern:
                    self.driver.find_element(By.ID, "filter").send_keys(pattern)
                self.wait(lambda: counted in self.text(), counted)
                time.sleep(0.2)
                self.assertEqual([r["cells"][1] for r in self.rows()], names)
                self.assertEqual(self.names_at_points(), names)

    def test_hundred_thousand_entries_render_only_the_rows_in_view(self):
        self.choose(self.fixture("many.pak"))
        self.assertIn("100000 files in archive", self.text())
        self.assertLess(self.js("return document.querySelectorAll('#body .row').length"), 100)
        self.driver.find_element(By.ID, "table").send_keys(Keys.END)
        self.wait(lambda: any(r["cells"][1] == "track099999.ogg" and r["selected"] for r in self.rows()),
                  "last row in view")
        self.assertLess(self.js("return document.querySelectorAll('#body .row').length"), 100)
        self.driver.find_element(By.ID, "filter").send_keys("track05000?.ogg")
        self.wait(lambda: len(self.rows()) == 10, "filtered rows")
        self.assertIn("10 of 100000 shown", self.text())

    def test_an_archive_without_entries(self):
        self.choose(self.fixture("empty.pak"))
        self.assertIn("0 files in archive", self.text())
        self.assertEqual(self.rows(), [])
        self.assertTrue(self.js("return document.getElementById('zip').disabled"))
        self.assertEqual(self.message(), "")

    # ---- bad input -------------------------------------------------------

    def test_bad_files_get_a_message_and_change_nothing(self):
        self.choose(DEMO)
        before = self.rows()
        cases = [
            ("not-pak.bin", 'Cannot open "not-pak.bin": not a pak file: it does not begin with "pak ".'),
            ("short.bin", 'Cannot open "short.bin": the file is 5 bytes long, shorter than the 8-byte header '
                          'of a pak file.'),
            ("past-end.pak", 'Cannot open "past-end.pak": directory of 1000 entries ends at byte 64032, past the '
                             'end of the file (%d bytes).' % os.path.getsize(self.fixture("past-end.pak"))),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.choose(self.fixture(name), wait_ready=False)
                self.wait(lambda: self.message() == text, "message for " + name + ": " + text, timeout=10)
                self.assertEqual(self.rows(), before)
                self.assertIn("5 files in archive", self.text())

    def test_a_file_that_cannot_be_read_gets_a_message(self):
        self.choose(DEMO)
        before = self.rows()
        # Chromium refuses to read a chosen file that changed on disk after it
        # was chosen: drop such a file.
        changing = os.path.join(self.work, "changing.pak")
        shutil.copy(DEMO, changing)
        self.js("const i = document.createElement('input'); i.type = 'file'; i.id = 'side'; document.body.append(i);")
        self.driver.find_element(By.ID, "side").send_keys(changing)
        with open(changing, "ab") as f:
            f.write(b"more")
        os.utime(changing, (time.time() + 5, time.time() + 5))
        self.js("""const dt = new DataTransfer(); dt.items.add(document.getElementById('side').files[0]);
                   document.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true}));""")
        self.wait(lambda: self.message().startswith('Cannot read "changing.pak": '), "unreadable message")
        self.assertEqual(self.rows(), before)

    def test_saving_or_zipping_from_an_archive_changed_since_it_was_opened_says_so(self):
        changing = os.path.join(self.work, "changed.pak")
        shutil.copy(DEMO, changing)
        self.choose(changing)
        with open(changing, "ab") as f:
            f.write(b"more")
        os.utime(changing, (time.time() + 5, time.time() + 5))
        self.row_button("chime.wav", "save")
        self.wait(lambda: self.message().startswith('Cannot read "changed.pak": '), "unreadable message")
        self.js("document.getElementById('message').hidden = true")
        self.driver.find_element(By.ID, "zip").click()
        self.wait(lambda: self.message().startswith('Cannot read "changed.pak": ') and
                  self.message().endswith("No zip was saved."), "unreadable message of the zip")
        self.assertNotIn("..", self.message(), "the browser's reason ends a sentence of its own")
        self.assertEqual(self.js("return document.body.dataset.state"), "ready")
        time.sleep(0.5)
        self.assertEqual(os.listdir(self.downloads), [])

    def test_a_zip_of_large_entries_from_a_changed_archive_says_so(self):
        # Large entries are read by the checksum workers: their failure
        # reaches the page too, and the next zip works.
        changing = os.path.join(self.work, "changed-sizes.pak")
        shutil.copy(self.fixture("sizes.pak"), changing)
        self.choose(changing)
        with open(changing, "ab") as f:
            f.write(b"more")
        os.utime(changing, (time.time() + 5, time.time() + 5))
        self.driver.find_element(By.ID, "zip").click()
        self.wait(lambda: self.message().startswith('Cannot read "changed-sizes.pak": ') and
                  self.message().endswith("No zip was saved."), "unreadable message of the zip")
        self.wait(lambda: self.js("return document.body.dataset.state") == "ready", "ready again")
        self.assertNotIn("Download started", self.text())
        time.sleep(0.5)
        self.assertEqual(os.listdir(self.downloads), [])
        archive = self.fixture("sizes.pak")
        self.choose(archive)
        self.driver.find_element(By.ID, "zip").click()
        self.check_zip(archive, "Gravemire music.zip", [])

    # ---- saving ----------------------------------------------------------

    def test_keyboard_selects_and_enter_saves_the_exact_bytes(self):
        archive = self.fixture("mixed.pak")
        self.choose(archive)
        table = self.driver.find_element(By.ID, "table")
        table.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_UP)
        self.wait(lambda: [r["selected"] for r in self.rows()][1], "second row selected")
        table.send_keys(Keys.ENTER)
        saved = self.downloaded("_img src=x onerror=a()_.wav")
        self.assertEqual(saved, pakx("cat", archive, "#1").stdout)
        self.assertEqual(self.progress(), "Download started: _img src=x onerror=a()_.wav, 34.5 KiB; keep the archive "
                                          "unchanged until your browser has finished.")

    def test_zip_says_preparing_then_only_that_the_download_started(self):
        self.choose(DEMO)
        at_click = self.js("document.getElementById('zip').click(); return document.getElementById('progress').textContent")
        self.assertTrue(at_click.startswith("Preparing Gravemire music.zip"), at_click)
        self.assertFalse(os.listdir(self.downloads))
        self.downloaded("Gravemire music.zip")
        self.wait(lambda: self.progress().startswith("Download started"), "download message")
        size = os.path.getsize(os.path.join(self.downloads, "Gravemire music.zip"))
        self.assertEqual(self.progress(), "Download started: Gravemire music.zip, 5 files, %.1f KiB; keep the archive "
                                          "unchanged until your browser has finished." % (size / 1024))
        self.assertNotIn("Saved", self.text())

    def test_zip_of_entries_of_every_size(self):
        # Large entries are checksummed in chunks by workers, small ones
        # copied into the zip in batches.
        archive = self.fixture("sizes.pak")
        self.choose(archive)
        self.driver.find_element(By.ID, "zip").click()
        self.check_zip(archive, "Gravemire music.zip", [])

    def test_zip_of_sixty_five_thousand_one_byte_entries(self):
        archive = self.fixture("tiny.pak")
        self.choose(archive)
        self.driver.find_element(By.ID, "zip").click()
        self.wait(lambda: self.progress().startswith("Download started"), "the zip", timeout=120)
        self.check_zip(archive, "Gravemire music.zip", [])

    def test_a_code_page_refused_during_a_zip_goes_back_in_the_menu(self):
        self.choose(self.fixture("mixed.pak"))
        shown = self.js("""const menu = document.getElementById('codepage');
                           document.getElementById('zip').click();
                           menu.value = '437';
                           menu.dispatchEvent(new Event('change'));
                           return menu.selectedOptions[0].textContent;""")
        self.assertEqual(shown, "Windows-1252")
        self.assertEqual(self.message(), "Wait for the zip to be made before opening another archive.")
        self.downloaded("Gravemire music.zip")

    def test_zip_holds_every_good_entry_under_pakx_rename_names(self):
        archive = self.fixture("mixed.pak")
        self.choose(archive)
        self.driver.find_element(By.ID, "zip").click()
        self.check_zip(archive, "Gravemire music.zip", [])
        self.assertIn("1 entry with problems left out", self.text())

    def test_zip_of_the_filtered_entries(self):
        archive = self.fixture("mixed.pak")
        self.choose(archive)
        self.driver.find_element(By.ID, "filter").send_keys("*.ogg")
        self.wait(lambda: self.js("return document.getElementById('zip').textContent") == "Save 4 as zip", "button")
        self.driver.find_element(By.ID, "zip").click()
        self.check_zip(archive, "Gravemire music.zip", ["*.ogg"])

    def check_zip(self, archive, name, selectors):
        self.downloaded(name)
        path = os.path.join(self.downloads, name)
        tested = subprocess.run(["unzip", "-tq", path], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        out = os.path.join(self.work, "pakx-out-" + str(len(selectors)))
        shutil.rmtree(out, ignore_errors=True)
        pakx("extract", archive, *selectors, "-o", out, "--rename", "-q")
        with zipfile.ZipFile(path) as z:
            self.assertEqual(sorted(z.namelist()), sorted(os.listdir(out)))
            for member in z.namelist():
                with open(os.path.join(out, member), "rb") as f:
                    self.assertEqual(z.read(member), f.read(), member)
                self.assertEqual(z.getinfo(member).compress_type, zipfile.ZIP_STORED)

    # ---- the album --------------------------------------------------------

    def long_archive(self):
        """The demo with thirty minutes of tone in its first entry."""
        folder = self.made_tracks()
        long_ogg = os.path.join(folder, "long.ogg")
        if not os.path.exists(long_ogg):
            wav = os.path.join(folder, "long.wav")
            subprocess.run(["sox", "-D", "-n", "-r", "22050", "-c", "1", "-b", "16", wav, "synth", "1800", "sine", "220",
                            "vol", "0.3"], check=True)
            subprocess.run(["oggenc", "-Q", "-q", "0", "--serial", "9", "-o", long_ogg, wav], check=True)
        archive = os.path.join(self.work, "long-02")
        if not os.path.exists(archive):
            done = pakx("replace", DEMO, "#0=" + long_ogg, "-o", archive)
            self.assertEqual(done.returncode, 0, done.stderr)
        return archive

    def test_cancel_of_an_album_saves_nothing_and_the_next_starts_afresh(self):
        # Thirty minutes of tone in the archive's first entry: its ReplayGain
        # is under way when Cancel is pressed.
        self.choose(self.long_archive())
        self.save_album("", "", True)
        self.cancel_when("ReplayGain", 30)
        # The next one, without ReplayGain, is made whole; the fields go.
        self.wait(lambda: not self.js("return document.getElementById('albumgo').disabled"), "Save album again")
        self.js("document.getElementById('albumgain').checked = false")
        self.driver.find_element(By.ID, "albumgo").click()
        self.wait(lambda: self.progress().startswith("Download started: Gravemire.zip, 5 tracks"), "the album")
        with zipfile.ZipFile(io.BytesIO(self.downloaded("Gravemire.zip"))) as z:
            self.assertEqual(len(z.namelist()), 7, z.namelist())
        self.assertFalse(self.drawn("albumpanel"))


    def save_album(self, album, artist, gain, date="", titles=None, cover=None, format="native", render=None):
        """"Save all as album…", the fields filled in, the titles file and
        the cover chosen (paths, or None), the format chosen (and for FLAC,
        `render`: {"loops", "fade", "ending"} typed, or pakx's defaults
        left), "Save album"."""
        self.wait(lambda: not self.js("return document.getElementById('album').disabled"), "the album button")
        self.assertFalse(self.drawn("albumpanel"))
        self.driver.find_element(By.ID, "album").click()
        self.assertTrue(self.drawn("albumpanel"))
        self.assertEqual(self.drawn_whole(), "", "the album's fields")
        self.js("document.getElementById('albumname').value = arguments[0];"
                "document.getElementById('albumartist').value = arguments[1];"
                "document.getElementById('albumgain').checked = arguments[2];"
                "document.getElementById('albumdate').value = arguments[3];"
                "document.getElementById('albumformat').value = arguments[4];"
                "document.getElementById('albumformat').dispatchEvent(new Event('change'));", album, artist, gain, date, format)
        self.assertEqual(self.js("return document.getElementById('albumformat').value"), format)
        self.assertEqual(self.drawn("albumrender"), format == "flac")
        if render:
            self.js("document.getElementById('albumloops').value = arguments[0];"
                    "document.getElementById('albumfade').value = arguments[1];",
                    render.get("loops", "2"), render.get("fade", "10"))
            if render.get("ending"):
                self.driver.find_element(By.ID, "albumending").click()
                self.assertTrue(self.js("return document.getElementById('albumfade').disabled"))
        for path, button, word in ((titles, "albumtitles", "Titles"), (cover, "albumcover", "Cover")):
            if path:
                self.driver.find_element(By.ID, button + "file").send_keys(path)
                self.wait(lambda: self.driver.find_element(By.ID, button).text.startswith(word + ": "), "the file's name")
                self.assertTrue(self.drawn(button + "off"))
        self.assertEqual(self.drawn_whole(), "", "the album's fields filled in")
        self.driver.find_element(By.ID, "albumgo").click()

    def album_inputs(self):
        """A titles file for the demo (a byte order mark and CRLF as a
        spreadsheet saves it; titles beyond ASCII with a comma and quotes,
        one of 300 characters (600 bytes) too long for a file name, a
        formula disarmed by ', a track left out), one for the tagged
        archive, a PNG and a JPEG cover (made by ffmpeg), and bad ones:
        paths by name."""
        folder = os.path.join(self.work, "album-inputs")
        if os.path.isdir(folder):
            return {name: os.path.join(folder, name) for name in os.listdir(folder)}
        os.makedirs(folder)
        files = {
            "titles.csv": ("\ufeffindex,name,title\r\n0,theme_a.ogg,\"Thème — 主題曲, \"\"A\"\"\"\r\n"
                           "1,battle.ogg," + "Ω" * 300 + "\r\n2,ambient_cave.ogg,'=Cave\r\n4,door_open.wav,Dør\r\n").encode(),
            "some-titles.csv": "index,title\n0,Looping — ループ\n".encode(),
            "titles for the album, as the spreadsheet saved them.csv": b"index,title\n",
            "no-such-entry.csv": b"index,title\n0,One\n9,Ten\n",
            "not-utf8.csv": b"index,title\n0,\xff\xfe\n",
            "cover.gif": b"GIF89a\x01\x00\x01\x00\x00\x00\x00",
            "damaged.png": b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + b"\x00" * 17,
        }
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        for name, size in (("art.png", "40x30"), ("art.jpg", "64x48")):
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=1", "-frames:v", "1",
                            os.path.join(folder, name)], check=True)
        return {name: os.path.join(folder, name) for name in os.listdir(folder)}

    def test_bad_album_inputs_are_refused_in_pakxs_words_and_nothing_is_saved(self):
        # Each case: the date, titles file, cover and format given; the
        # page's message is the refusal pakx prints for the same options,
        # the file named by its name, and no zip comes.
        inputs = self.album_inputs()
        # Within the 16 MiB a cover may take, past what FLAC's picture block holds.
        too_large = os.path.join(self.work, "too-large-for-flac.png")
        with open(inputs["art.png"], "rb") as f, open(too_large, "wb") as out:
            out.write(f.read().ljust(16777200, b"\0"))
        cases = [
            ("a date that is not a year", "20x4", None, None, "native"),
            ("a titles file naming an entry the archive lacks", "", inputs["no-such-entry.csv"], None, "native"),
            ("a titles file that is not UTF-8", "", inputs["not-utf8.csv"], None, "flac"),
            ("a cover that is a GIF", "", None, inputs["cover.gif"], "native"),
            ("a PNG cover whose header is damaged", "2003", inputs["titles.csv"], inputs["damaged.png"], "native"),
            ("a cover too large for FLAC", "", None, too_large, "flac"),
        ]
        # The loop's choices: the page's own words, as pakx's are its option parser's.
        for loops, fade, words in (("0", "10", "Loops: '0' is not a whole number from 1 to 100."),
                                   ("2.5", "10", "Loops: '2.5' is not a whole number from 1 to 100."),
                                   ("2", "601", "Fade: '601' is not a number of seconds from 0 to 600."),
                                   ("2", "-1", "Fade: '-1' is not a number of seconds from 0 to 600.")):
            with self.subTest(loops=loops, fade=fade):
                self.driver.get("file://" + PAGE)
                self.choose(DEMO)
                done = pakx("soundtrack", DEMO, "-o", os.path.join(self.work, "album-refused"), "--format", "flac",
                            "--loops", loops, "--fade", fade)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.save_album("", "", True, format="flac", render={"loops": loops, "fade": fade})
                self.wait(lambda: self.message(), "the refusal")
                self.assertEqual(self.message(), words + " No album was saved.")
                self.assertEqual(self.progress(), "")
                self.assertEqual(self.drawn_whole(), "", "the refusal")
        for what, date, titles, cover, format in cases:
            with self.subTest(what):
                self.driver.get("file://" + PAGE)
                self.choose(DEMO)
                out = os.path.join(self.work, "album-refused")
                shutil.rmtree(out, ignore_errors=True)
                args = ["soundtrack", DEMO, "-o", out, "--format", format]
                args += ["--date", date] if date else []
                args += ["--titles", titles] if titles else []
                args += ["--cover", cover] if cover else []
                done = pakx(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertFalse(os.path.exists(out))
                line = done.stderr.decode().splitlines()[0].removeprefix("pakx: ").removeprefix("--date: ")
                for path in (titles, cover):
                    if path:
                        line = line.replace(path, os.path.basename(path))
                line = line.removesuffix("; nothing written")
                self.save_album("", "", True, date, titles, cover, format)
                self.wait(lambda: self.message(), "the refusal")
                self.assertEqual(self.message(), line[0].upper() + line[1:] + ". No album was saved.")
                self.assertEqual(self.progress(), "")
                self.assertEqual(self.drawn_whole(), "", "the refusal")
                time.sleep(0.5)
                self.assertEqual(os.listdir(self.downloads), [])

    def test_save_all_as_album_is_what_pakx_soundtrack_writes(self):
        # Each case: the archive, the album and artist typed, ReplayGain
        # ticked or not, and the window width; the zip's files against
        # `pakx soundtrack` with the same options (--no-replaygain for the
        # box left empty), byte for byte, and the controls drawn whole.
        self.maxDiff = None
        inputs = self.album_inputs()
        cases = [
            ("no album or artist given", lambda: DEMO, "", "", True, 1280, {}),
            ("no album or artist, no ReplayGain", lambda: DEMO, "", "", False, 1280, {}),
            ("album and artist beyond ASCII, a slash", lambda: DEMO, "Gravemire — Ünïcödé 音", "Nameless/Band", False, 360, {}),
            ("a loop-tagged track", self.tagged_archive, "Loops", "Someone", True, 360, {}),
            # The comment packet grows by more than a page holds: every later
            # page of each stream gets a new sequence number and CRC.
            ("a header that takes more pages", lambda: DEMO, "x" * 70000, "", True, 1280, {}),
            ("titles beyond ASCII, one too long for a name, a date and a PNG cover", lambda: DEMO, "Gravemire", "Studio",
             True, 1280, {"date": "2003", "titles": inputs["titles.csv"], "cover": inputs["art.png"]}),
            ("a JPEG cover and one title on a loop-tagged track, no ReplayGain", self.tagged_archive, "", "", False, 360,
             {"titles": inputs["some-titles.csv"], "cover": inputs["art.jpg"]}),
        ]
        for what, archive_of, album, artist, gain, width, more in cases:
            with self.subTest(what):
                for name in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, name))
                archive = archive_of()
                self.driver.set_window_size(width, 800)
                self.driver.get("file://" + PAGE)
                self.choose(archive)
                self.save_album(album, artist, gain, more.get("date", ""), more.get("titles"), more.get("cover"))
                self.wait(lambda: self.progress().startswith("Download started: "), "album download\n" + self.message())
                out = os.path.join(self.work, "album-out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                args = ["soundtrack", archive, "-o", out, "-q"] + ([] if gain else ["--no-replaygain"])
                if album:
                    args += ["--album", album]
                if artist:
                    args += ["--artist", artist]
                for option in ("date", "titles", "cover"):
                    args += ["--" + option, more[option]] if option in more else []
                done = pakx(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                (folder,) = os.listdir(out)
                started = self.progress()[len("Download started: "):]
                zip_name = started[:started.index(".zip, ") + len(".zip")]
                self.assertTrue(zip_name.startswith(folder[:200]) and len(zip_name.encode()) <= 255, zip_name)
                saved = self.downloaded(zip_name)
                expected = {}
                for name in sorted(os.listdir(os.path.join(out, folder))):
                    with open(os.path.join(out, folder, name), "rb") as f:
                        expected[folder + "/" + name] = f.read()
                with zipfile.ZipFile(io.BytesIO(saved)) as z:
                    self.assertIsNone(z.testzip())
                    got = {i.filename: z.read(i) for i in z.infolist()}
                self.assertEqual(sorted(got), sorted(expected))
                for name in expected:
                    self.assertTrue(got[name] == expected[name], f"{name}: {len(got[name])} bytes, pakx wrote {len(expected[name])}")
                self.assertIn(f"{len(expected) - (3 if 'cover' in more else 2)} tracks", self.progress())
                self.assertEqual(self.drawn_whole(), "", "the album saved")

    def test_cancel_during_the_flac_pass_saves_nothing(self):
        # The long track's FLAC is being made when Cancel is pressed: the
        # worker ends at once and nothing is saved.
        self.choose(self.long_archive())
        self.save_album("", "", False, format="flac")
        # The bar moves within the track's file as it is made.
        self.wait(lambda: "FLAC of track 1 of 5" in self.progress(), "the FLAC pass", timeout=240)
        start = self.js("return document.getElementById('albumbar').value")
        self.wait(lambda: self.js("return document.getElementById('albumbar').value") > start, "the bar moving")
        self.assertLess(self.js("return document.getElementById('albumbar').value"), 0.2)
        self.cancel_when("FLAC of track 1 of 5", 240)
        self.assertFalse(self.js("return document.getElementById('albumgo').disabled"))

    def cancel_when(self, under_way, timeout):
        """Cancel once the progress line says `under_way`: the bar was
        drawn, the word is that nothing was saved, and nothing comes."""
        self.wait(lambda: under_way in self.progress(), under_way, timeout=timeout)
        self.assertTrue(self.drawn("albumbar"), "the bar while it is made")
        self.assertTrue(self.js("return document.getElementById('albumgo').disabled"))
        self.assertEqual(self.drawn_whole(), "", "while it is made")
        self.driver.find_element(By.ID, "albumcancel").click()
        self.wait(lambda: self.message(), "the word that it was cancelled")
        self.assertEqual(self.message(), "Save all as album cancelled; no album was saved.")
        self.assertEqual(self.progress(), "")
        self.assertFalse(self.drawn("albumbar"))
        time.sleep(1)
        self.assertEqual(os.listdir(self.downloads), [])

    def test_save_all_as_album_in_flac_is_what_pakx_soundtrack_writes(self):
        # Each case: the archive, the album, artist and ReplayGain, and the
        # date, titles file and cover given; the zip's files against
        # `pakx soundtrack --format flac` with the same options (2 loops and
        # a 10 s fade, pakx's defaults). The playlists and the cover byte for
        # byte, and so the FLAC of a WAV entry; a Vorbis entry decodes with
        # the platform's floating point (WebAssembly's against x86-64's), so
        # its FLAC holds the same tags (ReplayGain within 0.01 dB), the same
        # picture, and samples within 90 dB of pakx's, checked by flac.
        self.maxDiff = None
        inputs = self.album_inputs()
        cases = [
            ("a looping and plain tracks, titles, artist, year, a PNG cover, ReplayGain", self.tagged_archive, "Loops",
             "Studio", True, {"date": "2003", "titles": inputs["some-titles.csv"], "cover": inputs["art.png"]}),
            ("titles beyond ASCII, a JPEG cover, no ReplayGain", lambda: DEMO, "", "", False,
             {"titles": inputs["titles.csv"], "cover": inputs["art.jpg"]}),
            ("nothing given but ReplayGain", lambda: DEMO, "", "", True, {}),
            ("three loops and a 2.5 s fade", self.tagged_archive, "", "", True, {"loops": "3", "fade": "2.5"}),
            ("a loop once and the ending, no ReplayGain", self.tagged_archive, "", "", False, {"loops": "1", "ending": True}),
            # pakx leaves out what no decoder reads and numbers the rest around it.
            ("a WAV entry that cannot be decoded", self.undecodable_archive, "", "", True,
             {"left out": "adpcm.wav: cannot decode it: a WAV file of format tag 17, not PCM or float"}),
        ]
        for what, archive_of, album, artist, gain, more in cases:
            with self.subTest(what):
                for name in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, name))
                archive = archive_of()
                self.driver.get("file://" + PAGE)
                self.choose(archive)
                render = {k: more[k] for k in ("loops", "fade", "ending") if k in more}
                self.save_album(album, artist, gain, more.get("date", ""), more.get("titles"), more.get("cover"), "flac",
                                render)
                self.wait(lambda: self.progress().startswith("Download started: "), "album download\n" + self.message(),
                          timeout=120)
                out = os.path.join(self.work, "album-out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                args = ["soundtrack", archive, "-o", out, "-q", "--format", "flac"] + ([] if gain else ["--no-replaygain"])
                args += ["--album", album] if album else []
                args += ["--artist", artist] if artist else []
                for option in ("date", "titles", "cover", "loops", "fade"):
                    args += ["--" + option, more[option]] if option in more else []
                args += ["--ending"] if more.get("ending") else []
                done = pakx(*args)
                self.assertEqual(done.returncode, 1 if "left out" in more else 0, done.stderr)
                if "left out" in more:
                    self.assertIn(" Left out: " + more["left out"] + ".", self.progress())
                (folder,) = os.listdir(out)
                expected = {}
                for name in sorted(os.listdir(os.path.join(out, folder))):
                    with open(os.path.join(out, folder, name), "rb") as f:
                        expected[name] = f.read()
                with zipfile.ZipFile(io.BytesIO(self.downloaded(folder + ".zip"))) as z:
                    self.assertIsNone(z.testzip())
                    got = {i.filename: z.read(i) for i in z.infolist()}
                self.assertEqual(sorted(got), sorted(folder + "/" + name for name in expected))
                # The tracks in album order, and the type of the entry each was made from.
                flacs = sorted(name for name in expected if name.endswith(".flac"))
                listed = json.loads(pakx("list", "--json", archive).stdout)
                types = [r["type"] for r in listed if r["type"] in ("ogg", "wav") and r["name"] != "adpcm.wav"]
                self.assertEqual(len(flacs), len(types), sorted(expected))
                page_dir = os.path.join(self.work, "album-page")
                shutil.rmtree(page_dir, ignore_errors=True)
                os.makedirs(page_dir)
                for name, data in expected.items():
                    mine = got[folder + "/" + name]
                    if not name.endswith(".flac"):
                        self.assertTrue(mine == data, f"{name}: {len(mine)} bytes, pakx wrote {len(data)}")
                        continue
                    with open(os.path.join(page_dir, name), "wb") as f:
                        f.write(mine)
                    if types[flacs.index(name)] == "wav":
                        self.assertTrue(mine == data, f"{name}: {len(mine)} bytes, pakx wrote {len(data)}")
                    self.assert_flac_like(os.path.join(page_dir, name), os.path.join(out, folder, name), more.get("cover"))
                self.assertIn(f"{len(flacs)} tracks", self.progress())
                self.assertEqual(self.drawn_whole(), "", "the album saved")

    def undecodable_archive(self, only=False):
        """theme_a.ogg and chime.wav of the demo with an IMA ADPCM WAV between
        them (`only`: the ADPCM WAV alone): a WAV that tags but that no
        decoder here reads."""
        archive = os.path.join(self.work, "undecodable-only.pak" if only else "undecodable.pak")
        if not os.path.exists(archive):
            sys.path.insert(0, os.path.join(ROOT, "scripts"))
            import pakfile
            demo = os.path.join(self.work, "demo-extracted")
            if not os.path.isdir(demo):
                done = pakx("extract", DEMO, "-o", demo, "-q")
                self.assertEqual(done.returncode, 0, done.stderr)
            entries = []
            for name, path in (("theme_a.ogg", os.path.join(demo, "theme_a.ogg")),
                               ("adpcm.wav", os.path.join(AUDIO, "ima-44100-stereo.wav")),
                               ("chime.wav", os.path.join(demo, "chime.wav"))):
                if name == "adpcm.wav" or not only:
                    with open(path, "rb") as f:
                        entries.append((name, f.read()))
            with open(archive, "wb") as f:
                f.write(pakfile.archive(entries))
        return archive

    def test_a_flac_album_of_no_track_that_decodes_says_what_was_left_out(self):
        archive = self.undecodable_archive(only=True)
        done = pakx("soundtrack", archive, "-o", os.path.join(self.work, "none-out"), "--format", "flac")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"cannot decode it: a WAV file of format tag 17, not PCM or float", done.stderr)
        self.assertIn(b"no Ogg Vorbis or WAV entry to write; nothing written", done.stderr)
        self.choose(archive)
        self.save_album("", "", True, format="flac")
        self.wait(lambda: self.message(), "the word that nothing was written")
        self.assertEqual(self.message(), "No Ogg Vorbis or WAV entry to write; no album was saved. Left out: adpcm.wav: "
                         "cannot decode it: a WAV file of format tag 17, not PCM or float.")
        self.assertEqual(self.progress(), "")
        time.sleep(0.5)
        self.assertEqual(os.listdir(self.downloads), [])

    def assert_flac_like(self, mine, theirs, cover):
        """The page's FLAC `mine` against pakx's `theirs` as flac and
        metaflac read them: both whole (flac -t), the same tags but for the
        ReplayGain values (within 0.01 dB, the peaks too), no loop tags, the
        cover's bytes as the picture, and the same number of samples within
        an SNR of 90 dB."""
        name = os.path.basename(mine)
        for path in (mine, theirs):
            tested = subprocess.run(["flac", "-t", "-s", path], capture_output=True)
            self.assertEqual(tested.returncode, 0, tested.stderr)
        tags = [subprocess.run(["metaflac", "--export-tags-to=-", p], capture_output=True, text=True, check=True).stdout
                .splitlines() for p in (mine, theirs)]
        self.assertEqual([t.split("=")[0] for t in tags[0]], [t.split("=")[0] for t in tags[1]], name)
        for a, b in zip(*tags):
            key = a.split("=")[0]
            if key.startswith("REPLAYGAIN_") and key.endswith("_GAIN"):
                self.assertLessEqual(abs(float(a.split("=")[1].split()[0]) - float(b.split("=")[1].split()[0])), 0.01, name)
            elif key.startswith("REPLAYGAIN_") and key.endswith("_PEAK"):
                self.assertLessEqual(abs(20 * math.log10(float(a.split("=")[1]) / float(b.split("=")[1]))), 0.01, name)
            else:
                self.assertEqual(a, b, name)
        self.assertEqual([t for t in tags[0] if t.upper().startswith("LOOP")], [], name)
        self.assertIn("TRACKNUMBER=" + str(int(name.split(" ")[0])), tags[0], name)
        if cover:
            pictures = []
            for p in (mine, theirs):
                exported = os.path.join(self.work, "exported-picture")
                subprocess.run(["metaflac", "--export-picture-to=" + exported, p], check=True)
                with open(exported, "rb") as f:
                    pictures.append(f.read())
                os.remove(exported)
            with open(cover, "rb") as f:
                self.assertTrue(pictures[0] == pictures[1] == f.read(), name)
        samples = []
        for p in (mine, theirs):
            raw = subprocess.run(["flac", "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", p],
                                 capture_output=True, check=True).stdout
            samples.append(struct.unpack("<%dh" % (len(raw) // 2), raw))
        self.assertEqual(len(samples[0]), len(samples[1]), name)
        signal = sum(v * v for v in samples[1])
        noise = sum((u - v) ** 2 for u, v in zip(*samples))
        self.assertGreater(signal, 0, name)
        snr = math.inf if noise == 0 else 10 * math.log10(signal / noise)
        self.assertGreaterEqual(snr, 90, name)

    # ---- playing ---------------------------------------------------------

    def test_play_draws_the_waveform_seeks_on_click_and_space_pauses(self):
        self.choose(DEMO)
        self.watch_audio()
        self.row_button("ambient_cave.ogg", "play")
        self.wait(lambda: self.js("return window.played.length") > 0, "playing event")
        start = self.js("return document.getElementById('audio').currentTime")
        self.wait(lambda: self.js("return document.getElementById('audio').currentTime") > start + 0.2, "time advances")
        lit = """const c = document.getElementById('wave'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                 let n = 0; for (let i = 1; i < d.length; i += 4) if (d[i] > 100) ++n; return n;"""
        self.wait(lambda: self.js(lit) > 500, "waveform drawn")
        wave = self.driver.find_element(By.ID, "wave")
        # Click at 3/4 of the 3 s track.
        self.js("""const c = arguments[0], b = c.getBoundingClientRect();
                   c.dispatchEvent(new MouseEvent('click', {clientX: b.left + b.width * 0.75, clientY: b.top + 5, bubbles: true}));""",
                wave)
        at = self.js("return document.getElementById('audio').currentTime")
        self.assertGreater(at, 2.0)
        self.driver.find_element(By.ID, "table").send_keys(" ")
        self.wait(lambda: self.js("return document.getElementById('audio').paused"), "paused by Space")

    def test_play_all_goes_on_with_the_next_track(self):
        self.choose(DEMO)
        self.watch_audio()
        self.js("document.getElementById('playall').click()")
        self.row_button("chime.wav", "play")
        self.wait(lambda: self.js("return window.played").count("door_open.wav") == 1, "next track", timeout=15)
        self.assertEqual(self.js("return window.played")[0], "chime.wav")

    def test_a_track_too_large_to_draw_plays_without_a_waveform(self):
        self.choose(self.fixture("wide-wav.pak"))
        self.watch_audio()
        self.row_button("wide.wav", "play")
        self.wait(lambda: self.js("return window.played.length") > 0, "playing event")
        start = self.js("return document.getElementById('audio').currentTime")
        self.wait(lambda: self.js("return document.getElementById('audio').currentTime") > start + 0.2, "time advances")
        self.wait(lambda: "No waveform" in self.text(), "the note")
        self.assertIn("No waveform: drawing it would take 403.8 MiB of memory, more than the 256.0 MiB allowed. "
                      "The track plays without one.", self.text())
        time.sleep(0.5)
        self.assertEqual(self.wave_pixels(), 0)
        # The page goes on: the next track draws its waveform.
        self.row_button("chime.wav", "play")
        self.wait(lambda: self.wave_pixels() > 500, "waveform of chime.wav")
        self.assertNotIn("No waveform", self.text())

    # ---- look ------------------------------------------------------------

    def test_the_player_shows_once_there_is_something_to_play(self):
        self.assertFalse(self.drawn("audio") or self.drawn("wave"))
        self.assertNotIn("Playing:", self.text())
        self.choose(self.fixture("empty.pak"))
        self.assertFalse(self.drawn("audio") or self.drawn("wave"))
        self.choose(DEMO)
        self.assertTrue(self.drawn("audio") and self.drawn("wave"))
        self.assertIn("Playing:", self.text())

    def test_the_keyboard_hint_only_where_there_is_a_mouse_and_keyboard(self):
        hint = "Arrows select, Space plays or pauses, Enter saves."
        self.assertIn(hint, self.text())
        phone = self.browser("profile-touch", mouse=False)
        try:
            phone.set_window_size(375, 820)
            phone.get("file://" + PAGE)
            self.assertEqual(phone.execute_script("return matchMedia('(hover: none)').matches"), True)
            self.assertNotIn(hint, phone.execute_script("return document.body.innerText"))
            self.assertIn("Open or drop an archive", phone.execute_script("return document.body.innerText"))
        finally:
            phone.quit()

    def test_a_bad_row_gives_its_reason_on_a_phone(self):
        self.driver.set_window_size(375, 820)
        self.driver.get("file://" + PAGE)
        self.choose(self.fixture("mixed.pak"))
        self.driver.find_element(By.ID, "filter").send_keys(".ogg")
        self.wait(lambda: "4 of 7 shown" in self.text(), "filter")
        time.sleep(0.2)
        boxes = self.js(DRAWN_JS + """return drawn().map(r => {
                                       const box = (e) => { const b = e.getBoundingClientRect(); return [b.top, b.bottom]; };
                                       return {text: r.innerText, row: box(r), name: box(r.children[1]),
                                               problem: box(r.querySelector('.c-problem'))}; });""")
        self.assertEqual(len(boxes), 4)
        broken = boxes[3]
        self.assertIn("broken.ogg", broken["text"])
        self.assertIn("lies outside the file (72072 bytes)", broken["text"])
        # On a line of its own below the name, inside the row.
        self.assertGreaterEqual(broken["problem"][0], broken["name"][1] - 1)
        self.assertLessEqual(broken["problem"][1], broken["row"][1])
        # Rows do not overlap.
        for above, below in zip(boxes, boxes[1:]):
            self.assertLessEqual(above["row"][1], below["row"][0] + 0.5)


    # ---- replacing -------------------------------------------------------

    def replace_with(self, name, path, drawn=True):
        """"Replace…" on the row, then the file picked; not `drawn`: on a
        row of the table whether or not it is drawn (phones have no row
        buttons)."""
        rows = "drawn()" if drawn else "[...document.querySelectorAll('#body .row')].filter(r => !r.hidden)"
        self.js(DRAWN_JS + """const row = %s.find(r => r.children[1].textContent === arguments[0]);
                   row.querySelector('.c-act button:nth-child(2)').click();""" % rows, name)
        self.driver.find_element(By.ID, "replacefile").send_keys(path)

    def problem_of(self, name):
        return next(r["cells"][7] for r in self.rows() if r["cells"][1] == name)

    def archive_copy(self):
        archive = os.path.join(self.work, "02")
        shutil.copy(DEMO, archive)
        return archive

    def crc_archive(self):
        """A copy of the demo whose entries' bytes 28-31 hold the CRC-32 of
        their data, so that saving reads the entries and the replacements."""
        with open(DEMO, "rb") as f:
            data = bytearray(f.read())
        count = struct.unpack_from("<i", data, 4)[0]
        for k in range(count):
            slot = 32 + 64 * k
            size, = struct.unpack_from("<i", data, slot + 24)
            offset, = struct.unpack_from("<i", data, slot + 32)
            if size == 0:  # derived from the next slot's offset
                size = struct.unpack_from("<i", data, slot + 64 + 32)[0] - offset
            struct.pack_into("<I", data, slot + 28, zlib.crc32(data[offset:offset + size]))
        archive = os.path.join(self.work, "02")
        with open(archive, "wb") as f:
            f.write(data)
        return archive

    def pakx_replace(self, archive, *args):
        out = os.path.join(self.work, "pakx-02")
        if os.path.exists(out):
            os.remove(out)
        done = pakx("replace", archive, *args, "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            return f.read()

    def test_saved_archive_is_what_pakx_replace_writes_and_the_row_plays_the_new_track(self):
        archive = self.archive_copy()
        self.choose(archive)
        self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        self.replace_with("battle.ogg", new)
        self.wait(lambda: self.problem_of("battle.ogg") == "replaced by vorbis-44100-stereo.ogg", "replaced row")
        self.assertEqual(self.message(), "")
        self.assertEqual(self.progress(), "Entry 1 'battle.ogg' replaced by \"vorbis-44100-stereo.ogg\" (1 entry replaced): "
                                          "Save archive to keep it.")
        # The row plays the new track: 0.3 s long, where the entry's is 1.2 s.
        self.watch_audio()
        self.row_button("battle.ogg", "play")
        self.wait(lambda: self.js("return window.played.length") > 0, "playing")
        self.assertLess(self.js("return document.getElementById('audio').duration"), 0.5)
        self.driver.find_element(By.ID, "savearchive").click()
        saved = self.downloaded("02")
        self.assertEqual(saved, self.pakx_replace(archive, "#1=" + new))
        with open(DEMO, "rb") as f:
            self.assertNotEqual(saved, f.read())
        self.wait(lambda: self.progress().startswith("Download started: 02, "), "download message")
        self.assertIn("It goes into the game's data folder in place of 02: keep the original first "
                      "(rename it 02.orig)", self.progress())

    def test_save_as_mod_is_what_pakx_mod_create_makes_and_it_applies_to_a_fresh_copy(self):
        archive = self.archive_copy()
        self.choose(archive)
        self.assertTrue(self.js("return document.getElementById('savemod').disabled"))
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        self.replace_with("battle.ogg", new)
        self.wait(lambda: self.problem_of("battle.ogg") == "replaced by vorbis-44100-stereo.ogg", "replaced row")
        self.driver.find_element(By.ID, "savemod").click()
        saved = self.downloaded("02-mod.zip")
        self.wait(lambda: self.progress().startswith("Download started: 02-mod.zip, "), "download message")
        # pakx's mod of the archive that "Save archive" gives: the same bytes.
        modded = os.path.join(self.work, "modded-02")
        with open(modded, "wb") as f:
            f.write(self.pakx_replace(archive, "#1=" + new))
        out = os.path.join(self.work, "02-mod.zip")
        if os.path.exists(out):
            os.remove(out)
        done = pakx("mod", "create", archive, modded, "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(saved, f.read())
        # And pakx applies it to a fresh copy as replace would have written it.
        fresh = os.path.join(self.work, "fresh-02")
        shutil.copy(DEMO, fresh)
        with open(os.path.join(self.work, "page-mod.zip"), "wb") as f:
            f.write(saved)
        done = pakx("mod", "apply", fresh, os.path.join(self.work, "page-mod.zip"), "--no-backup")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(fresh, "rb") as f, open(modded, "rb") as g:
            self.assertEqual(f.read(), g.read())

    def pakx_mod(self, original, *pairs, name="m.zip"):
        """A mod made by pakx of `pairs` replaced in a copy of `original`."""
        modded = os.path.join(self.work, "modded-for-" + name)
        shutil.copy(original, modded)
        done = pakx("replace", modded, *pairs, "--no-backup")
        self.assertEqual(done.returncode, 0, done.stderr)
        out = os.path.join(self.work, name)
        if os.path.exists(out):
            os.remove(out)
        done = pakx("mod", "create", original, modded, "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        return out, modded

    def test_apply_mod_then_save_archive_is_what_pakx_mod_apply_writes(self):
        archive = self.archive_copy()
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        zip_path, _ = self.pakx_mod(archive, "#1=" + new)
        self.choose(archive)
        self.driver.find_element(By.ID, "modfile").send_keys(zip_path)
        self.wait(lambda: "Save archive to keep it" in self.progress(), "the mod taken")
        self.assertEqual(self.progress(), "Replaces entry 1 'battle.ogg': 'battle.ogg' of 'm.zip'. Save archive to keep it.")
        self.assertEqual(self.problem_of("battle.ogg"), "replaced by battle.ogg")
        self.driver.find_element(By.ID, "savearchive").click()
        saved = self.downloaded("02")
        out = os.path.join(self.work, "pakx-mod-02")
        if os.path.exists(out):
            os.remove(out)
        done = pakx("mod", "apply", archive, zip_path, "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(saved, f.read())

    def test_apply_mod_refuses_what_pakx_refuses_and_changes_nothing(self):
        archive = self.archive_copy()
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        zip_path, _ = self.pakx_mod(archive, "#1=" + new)
        # An archive whose battle.ogg another mod changed.
        other = os.path.join(self.work, "other-02")
        shutil.copy(archive, other)
        done = pakx("replace", other, "#1=" + os.path.join(AUDIO, "vorbis-44100-mono.ogg"), "--force", "--no-backup")
        self.assertEqual(done.returncode, 0, done.stderr)
        empty = os.path.join(self.work, "empty.zip")
        with open(empty, "wb") as f:
            f.write(b"PK\x05\x06" + b"\0" * 18)
        for what, target, mod_zip in [("not a mod", archive, empty), ("the entry differs", other, zip_path)]:
            with self.subTest(what):
                done = pakx("mod", "apply", target, mod_zip)
                self.assertEqual(done.returncode, 1)
                said = done.stderr.decode().splitlines()[0].replace("pakx: ", "").replace(mod_zip, os.path.basename(mod_zip))
                self.choose(target)
                self.driver.find_element(By.ID, "modfile").send_keys(mod_zip)
                self.wait(lambda: self.message() != "", "the refusal")
                self.assertEqual(self.message(), said[0].upper() + said[1:] + ". Nothing was changed.")
                self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))

    def test_a_mismatch_needs_a_second_yes_and_two_replacements_save_as_pakx_writes_them(self):
        archive = self.archive_copy()
        self.choose(archive)
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        self.replace_with("theme_a.ogg", new)
        confirm = lambda: self.js("const c = document.getElementById('confirm'); return c.hidden ? '' : c.textContent")
        self.wait(confirm, "the question")
        self.assertIn("'vorbis-44100-stereo.ogg': 44100 Hz, the entry it replaces is 22050 Hz; "
                      "'vorbis-44100-stereo.ogg': 2 channels, the entry it replaces has 1.", confirm())
        self.assertEqual(self.problem_of("theme_a.ogg"), "")
        self.driver.find_element(By.ID, "reject").click()
        self.assertEqual(confirm(), "")
        self.assertEqual(self.problem_of("theme_a.ogg"), "")
        self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))
        self.replace_with("theme_a.ogg", new)
        self.wait(confirm, "the question again")
        self.driver.find_element(By.ID, "accept").click()
        self.wait(lambda: self.problem_of("theme_a.ogg") == "replaced by vorbis-44100-stereo.ogg", "replaced row")
        mono = os.path.join(AUDIO, "pcm-22050-mono.wav")
        self.replace_with("chime.wav", mono)
        self.wait(lambda: self.problem_of("chime.wav") == "replaced by pcm-22050-mono.wav", "second replaced row")
        self.driver.find_element(By.ID, "savearchive").click()
        saved = self.downloaded("02")
        self.assertEqual(saved, self.pakx_replace(archive, "#0=" + new, "#3=" + mono, "--force"))

    def test_bytes_28_to_31_holding_crcs_stay_true_as_pakx_keeps_them(self):
        # Every entry's bytes 28-31 hold the CRC-32 of its data: the page reads
        # the entries the audit asks for and keeps the relation for the new one.
        archive = self.crc_archive()
        self.choose(archive)
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        self.replace_with("battle.ogg", new)
        self.wait(lambda: self.problem_of("battle.ogg") == "replaced by vorbis-44100-stereo.ogg", "replaced row")
        self.driver.find_element(By.ID, "savearchive").click()
        saved = self.downloaded("02")
        self.assertEqual(saved, self.pakx_replace(archive, "#1=" + new))
        with open(new, "rb") as f:
            self.assertEqual(struct.unpack_from("<I", saved, 32 + 64 + 28)[0], zlib.crc32(f.read()))

    def test_a_replacement_changed_before_or_while_saving_is_named_and_nothing_is_saved(self):
        # The browser hands over no file that changed after it was chosen: a
        # download with it in would never arrive. The archive changed, or the
        # replacement changed before "Save archive" (an archive of which
        # saving reads nothing), or while the page reads the entries'
        # checksums (their bytes 28-31 hold CRCs; the first long read held
        # until the file has changed).
        hold = """window.held = false;
                  const real = Blob.prototype.arrayBuffer;
                  Blob.prototype.arrayBuffer = function () {
                    if (this.size <= 1 || window.held) return real.call(this);
                    window.held = true;
                    return new Promise((go) => { window.release = go; }).then(() => real.call(this));
                  };"""
        for when in ("the archive", "before", "while"):
            with self.subTest(when):
                self.driver.get("file://" + PAGE)
                archive = self.crc_archive() if when == "while" else self.archive_copy()
                self.choose(archive)
                mine = os.path.join(self.work, "mine.wav")
                shutil.copy(os.path.join(AUDIO, "pcm-22050-mono.wav"), mine)
                self.replace_with("chime.wav", mine)
                self.wait(lambda: self.problem_of("chime.wav") == "replaced by mine.wav", "replaced row")

                def change():
                    # The same size, another sample, a later time.
                    with open(mine, "r+b") as f:
                        f.seek(100)
                        byte = f.read(1)
                        f.seek(100)
                        f.write(bytes([byte[0] ^ 0xFF]))
                    os.utime(mine, (time.time() + 5, time.time() + 5))

                if when == "before":
                    change()
                    self.driver.find_element(By.ID, "savearchive").click()
                elif when == "the archive":
                    with open(archive, "ab") as f:
                        f.write(b"more")
                    os.utime(archive, (time.time() + 5, time.time() + 5))
                    self.driver.find_element(By.ID, "savearchive").click()
                else:
                    self.js(hold)
                    self.driver.find_element(By.ID, "savearchive").click()
                    self.wait(lambda: self.js("return window.held"), "the page reading")
                    change()
                    self.js("window.release()")
                self.wait(self.message, "the message")
                if when == "the archive":
                    self.assertEqual(self.message(), "Cannot read \"02\": it changed after it was opened, or is gone. "
                                                     "No archive was saved.")
                else:
                    self.assertEqual(self.message(), "Cannot read \"mine.wav\", the new data of entry 3 'chime.wav': "
                                                     "it changed after it was checked, or is gone. Choose it again with "
                                                     "\"Replace…\". No archive was saved.")
                self.wait(lambda: self.js("return document.body.dataset.state") == "ready", "ready again")
                self.assertNotIn("Download started", self.text())
                time.sleep(0.5)
                self.assertEqual(os.listdir(self.downloads), [])
        # Chosen again after it changed, the file as it is now goes in.
        self.driver.get("file://" + PAGE)
        archive = self.archive_copy()
        self.choose(archive)
        self.replace_with("chime.wav", mine)
        self.wait(lambda: "replaced by \"mine.wav\"" in self.progress(), "replaced again")
        self.driver.find_element(By.ID, "savearchive").click()
        self.assertEqual(self.downloaded("02"), self.pakx_replace(archive, "#3=" + mine))

    def test_a_replacement_too_large_for_the_archive_is_refused_at_once(self):
        # Before a byte of it is read, in pakx's words: a size past 2^31 - 1,
        # and one that fits a size field but not below byte 2^31.
        archive = self.archive_copy()
        self.choose(archive)
        for size in (1 << 31, (1 << 31) - 1):
            with self.subTest(size=size):
                huge = os.path.join(self.work, "huge.wav")
                with open(huge, "wb") as f:  # a sparse WAV like chime.wav: mono, 22050 Hz, 16 bits
                    f.write(b"RIFF" + struct.pack("<I", size - 8) + b"WAVE" + b"fmt " +
                            struct.pack("<IHHIIHH", 16, 1, 1, 22050, 44100, 2, 16) + b"data" + struct.pack("<I", size - 44))
                    f.truncate(size)
                said = pakx("replace", archive, "#3=" + huge, "-o", os.path.join(self.work, "never"))
                self.assertEqual(said.returncode, 1)
                refusal = said.stderr.decode().splitlines()[0][len("pakx: "):]
                self.js("window.reads = 0; const real = Blob.prototype.arrayBuffer;"
                        "Blob.prototype.arrayBuffer = function () { ++window.reads; return real.call(this); };")
                self.js("document.getElementById('message').hidden = true")
                self.replace_with("chime.wav", huge)
                self.wait(self.message, "the refusal")
                self.assertEqual(self.message(), refusal[0].upper() + refusal[1:] + ". Entry 3 'chime.wav' is kept as it is.")
                self.assertEqual(self.js("return window.reads"), 0, "read before it was refused")
                self.assertEqual(self.problem_of("chime.wav"), "")
                self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))
                self.driver.get("file://" + PAGE)
                self.choose(archive)

    def test_refused_and_identical_replacements_change_nothing(self):
        archive = self.archive_copy()
        self.choose(archive)
        self.replace_with("battle.ogg", os.path.join(AUDIO, "opus-48000-stereo.opus"))
        self.wait(self.message, "refusal")
        self.assertEqual(self.message(), "'opus-48000-stereo.opus': Opus in an Ogg container; the game plays Ogg "
                                         "Vorbis only. Entry 1 'battle.ogg' is kept as it is.")
        self.replace_with("chime.wav", os.path.join(AUDIO, "vorbis-44100-stereo.ogg"))
        self.wait(lambda: "is an Ogg file" in self.message(), "type refusal")
        self.assertEqual(self.message(), "'vorbis-44100-stereo.ogg' is an Ogg file, the entry it replaces is WAV. "
                                         "Entry 3 'chime.wav' is kept as it is.")
        same = os.path.join(self.work, "battle.ogg")
        with open(same, "wb") as f:
            f.write(pakx("cat", archive, "#1").stdout)
        self.replace_with("battle.ogg", same)
        self.wait(lambda: "same bytes" in self.message(), "identical")
        self.assertEqual(self.message(), "\"battle.ogg\" holds the same bytes as entry 1 'battle.ogg': nothing to replace.")
        self.assertEqual([r["cells"][7] for r in self.rows()], [""] * 5)
        self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))

    # ---- a replaced row, Undo, and Replace… on a phone -------------------

    def pakx_replaced_rows(self, archive, *args):
        """The rows pakx lists for the archive that `pakx replace -o` writes
        with `args`, and its bytes."""
        saved = self.pakx_replace(archive, *args)
        return self.expected_rows(os.path.join(self.work, "pakx-02")), saved

    def cells_of(self, name):
        return next(r["cells"] for r in self.rows() if r["cells"][1] == name)

    def open_fresh(self, entry, archive=None):
        """The page afresh with `archive` (a copy of the demo) open: the
        archive's path, the entry's row and its position."""
        self.driver.get("file://" + PAGE)
        archive = archive or self.archive_copy()
        self.choose(archive)
        row = self.cells_of(entry)
        return archive, row, int(row[0])

    def save_archive(self):
        """"Save archive": the bytes downloaded, also kept as saved-02 in
        the work folder (the download itself removed), and that path."""
        self.driver.find_element(By.ID, "savearchive").click()
        saved = self.downloaded("02")
        os.remove(os.path.join(self.downloads, "02"))
        path = os.path.join(self.work, "saved-02")
        with open(path, "wb") as f:
            f.write(saved)
        return saved, path

    def loop_tags(self, archive, position):
        """The LOOP… tags of an entry, by ffprobe."""
        found = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream_tags", "-of", "json",
                                           self.entry_of(archive, position)], capture_output=True, text=True).stdout)
        return {k.upper(): v for k, v in found["streams"][0].get("tags", {}).items() if k.upper().startswith("LOOP")}

    def test_a_replaced_row_shows_its_new_track_saves_it_and_undo_gives_the_entry_back(self):
        # The row of a replaced entry is the row pakx lists for the archive
        # "Save archive" writes (its own size, length, channels and rate),
        # the row's Save saves the new data, and Undo puts the entry back:
        # its old row, its old bytes, and nothing left to save.
        cases = [  # entry, file, whether the question comes first (rate or channels differ)
            ("battle.ogg", "vorbis-44100-stereo.ogg", False),
            ("chime.wav", "pcm-22050-mono.wav", False),
            ("theme_a.ogg", "vorbis-44100-stereo.ogg", True),
            ("door_open.wav", "pcm-44100-stereo.wav", True),
        ]
        for entry, name, asks in cases:
            with self.subTest(entry=entry, file=name):
                archive, before, position = self.open_fresh(entry)
                new = os.path.join(AUDIO, name)
                expected, _ = self.pakx_replaced_rows(archive, "#%d=%s" % (position, new), *(["--force"] if asks else []))
                self.assertNotEqual(expected[position][3:7], before[3:7], "the case shows no new value")
                self.replace_with(entry, new)
                if asks:
                    self.wait(lambda: self.drawn("confirm"), "the question")
                    self.driver.find_element(By.ID, "accept").click()
                self.wait(lambda: self.problem_of(entry) == "replaced by " + name, "replaced row")
                self.assertEqual(self.cells_of(entry)[:7], expected[position])
                self.assertEqual(self.js(DRAWN_JS + """return drawn().find(r => r.children[1].textContent === arguments[0])
                                                           .querySelector('.c-act button:nth-child(2)').textContent""", entry),
                                 "Undo")
                self.row_button(entry, "save")
                with open(new, "rb") as f:
                    self.assertEqual(self.downloaded(entry), f.read())
                os.remove(os.path.join(self.downloads, entry))
                self.js(DRAWN_JS + """drawn().find(r => r.children[1].textContent === arguments[0])
                                          .querySelector('.c-act button:nth-child(2)').click()""", entry)  # Undo
                self.wait(lambda: self.problem_of(entry) == "", "the entry back")
                self.assertEqual(self.cells_of(entry), before)
                self.assertEqual(self.progress(), "Entry %d '%s' has its own data again, not \"%s\" (0 entries replaced)."
                                 % (position, entry, name))
                self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))
                self.row_button(entry, "save")
                self.assertEqual(self.downloaded(entry), pakx("cat", archive, "#%d" % position).stdout)
                os.remove(os.path.join(self.downloads, entry))

    def test_replace_and_undo_on_a_phone_from_the_tools_bar(self):
        # At 360 px the rows have no buttons: the tools bar's Replace… acts
        # on the selected row, and turns into its Undo.
        self.driver.set_window_size(360, 640)
        self.driver.get("file://" + PAGE)
        archive = self.archive_copy()
        self.choose(archive)
        self.assertFalse(self.js("return document.querySelector('#body .row .c-act').getClientRects().length > 0"))
        replace = self.driver.find_element(By.ID, "replace")
        self.assertEqual(replace.text, "Replace…")
        self.js("document.getElementById('table').scrollIntoView()")
        self.js(DRAWN_JS + "drawn()[1].click()")  # a tap on battle.ogg
        self.wait(lambda: self.js("return document.querySelector('#body .row.selected')?.dataset.i") == "1", "selected")
        replace.click()
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        self.driver.find_element(By.ID, "replacefile").send_keys(new)
        self.wait(lambda: self.problem_of("battle.ogg") == "replaced by vorbis-44100-stereo.ogg", "replaced row")
        expected, saved = self.pakx_replaced_rows(archive, "#1=" + new)
        self.assertEqual(self.cells_of("battle.ogg")[:5], expected[1][:5])
        self.assertEqual(replace.text, "Undo")
        self.assertEqual(self.drawn_whole(), "", "replaced, at 360 px")
        self.driver.find_element(By.ID, "savearchive").click()
        self.assertEqual(self.downloaded("02"), saved)
        replace.click()
        self.js("document.getElementById('table').scrollIntoView()")
        self.wait(lambda: self.problem_of("battle.ogg") == "", "the entry back")
        self.assertEqual(replace.text, "Replace…")
        self.assertEqual(self.cells_of("battle.ogg")[:5], self.expected_rows(archive)[1][:5])

    # ---- converting a replacement -----------------------------------------

    def offer(self):
        return self.js("const c = document.getElementById('convert'); return c.hidden ? '' : "
                       "document.getElementById('converttext').textContent")

    def convert_with(self, entry, path, loop=None, loudness=False):
        """Replace… with a file that does not fit, then Convert in the panel
        with the given loop choice ("own", "keep", "none" or (start, end))
        and loudness match."""
        self.replace_with(entry, path)
        self.wait(self.offer, "the offer to convert")
        if loop is not None:
            self.js("const l = document.getElementById('loop'); l.value = arguments[0];"
                    "l.dispatchEvent(new Event('change'));", loop if isinstance(loop, str) else "set")
            if not isinstance(loop, str):
                self.driver.find_element(By.ID, "loopstart").send_keys(loop[0])
                self.driver.find_element(By.ID, "loopend").send_keys(loop[1])
        if loudness:
            self.driver.find_element(By.ID, "loudness").click()
        self.driver.find_element(By.ID, "convertgo").click()

    def entry_of(self, archive, position):
        path = os.path.join(self.work, "entry-%d" % position)
        with open(path, "wb") as f:
            f.write(pakx("cat", archive, "#%d" % position).stdout)
        return path

    def test_a_file_in_another_format_is_converted_to_the_entrys_own(self):
        # Another codec, rate or channel count: offered for conversion, then
        # the entry's own format by independent readers (ffprobe, ogginfo),
        # the row pakx lists for the saved archive, and pakx's summary line.
        cases = [  # entry, file, offer's format, summary's input, whether the question comes too
            ("battle.ogg", "opus-48000-stereo.opus", "Vorbis 44100 Hz stereo", "Opus 48000 Hz stereo", False),
            ("theme_a.ogg", "flac-44100-stereo.oga", "Vorbis 22050 Hz mono", "Ogg FLAC 44100 Hz stereo", False),
            ("theme_a.ogg", "vorbis-44100-stereo.ogg", "Vorbis 22050 Hz mono", "Vorbis 44100 Hz stereo", True),
            ("chime.wav", "float-44100-stereo.wav", "PCM WAV 22050 Hz mono", "WAV 44100 Hz stereo", False),
            ("door_open.wav", "vorbis-44100-mono.ogg", "PCM WAV 11025 Hz stereo", "Vorbis 44100 Hz mono", False),
        ]
        for entry, name, target, source, asks in cases:
            with self.subTest(entry=entry, file=name):
                archive, before, position = self.open_fresh(entry)
                new = os.path.join(AUDIO, name)
                self.replace_with(entry, new)
                self.wait(self.offer, "the offer to convert")
                self.assertEqual(self.offer(), "Convert \"%s\" (%s) to the entry's own format, %s?"
                                 % (name, source.rsplit(" ", 3)[0], target))
                self.assertEqual(self.drawn("confirm"), asks)
                self.driver.find_element(By.ID, "convertgo").click()
                self.wait(lambda: self.problem_of(entry) == "replaced by " + name, "converted row")
                self.assertFalse(self.drawn("confirm"))
                self.assertFalse(self.drawn("convert"))
                self.assertEqual(self.message(), "")
                progress = self.progress()
                self.assertTrue(progress.startswith("Entry %d '%s' replaced by \"%s\" (1 entry replaced): Save archive to "
                                                    "keep it. '%s': %s 0:" % (position, entry, name, name, source)), progress)
                self.assertIn(" → " + target, progress)
                _, saved = self.save_archive()
                self.assertEqual(self.cells_of(entry)[:7], self.expected_rows(saved)[position])
                # The entry's codec (with a WAV's sample format), rate and channels, by ffprobe.
                streams = [json.loads(subprocess.run(
                    ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "json",
                     self.entry_of(a, position)], capture_output=True, text=True).stdout)["streams"][0] for a in (archive, saved)]
                self.assertEqual(streams[1], streams[0])
                self.assertEqual((streams[1]["sample_rate"], str(streams[1]["channels"])), (before[6], before[5]))
                if entry.endswith(".ogg"):
                    checked = subprocess.run(["ogginfo", self.entry_of(saved, position)], capture_output=True, text=True)
                    self.assertEqual(checked.returncode, 0, checked.stdout)
                    self.assertNotIn("WARNING", checked.stdout + checked.stderr)

    def made_tracks(self):
        """Inputs made at test time beside the fixtures' kind: a 3 s 44.1 kHz
        stereo FLAC tagged with a loop, a 2 s 24-bit WAV at chime.wav's
        22050 Hz mono, a 2 s quiet tone, and two that fit entries as they
        are: fit.wav (chime.wav's 22050 Hz mono 16-bit) and fit.ogg
        (battle.ogg's 44100 Hz stereo Vorbis); without sox's dither, so
        the same every time."""
        folder = os.path.join(self.work, "made")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            sox = lambda *a: subprocess.run(["sox", "-D", "-n", *a], check=True)
            sox("-r", "44100", "-c", "2", "-b", "16", os.path.join(folder, "plain.flac"), "synth", "3", "sine", "330")
            subprocess.run(["flac", "-s", "-f", "-T", "LOOPSTART=88200", "-T", "LOOPLENGTH=22050", "-o",
                            os.path.join(folder, "looped.flac"), os.path.join(folder, "plain.flac")], check=True)
            sox("-r", "22050", "-c", "1", "-b", "24", os.path.join(folder, "deep.wav"), "synth", "2", "sine", "500", "vol", "0.5")
            sox("-r", "48000", "-c", "2", "-b", "16", os.path.join(folder, "quiet.wav"), "synth", "2", "sine", "440", "vol", "0.05")
            sox("-r", "22050", "-c", "1", "-b", "16", os.path.join(folder, "fit.wav"), "synth", "2", "sine", "600", "vol", "0.1")
            sox("-r", "44100", "-c", "2", "-b", "16", os.path.join(folder, "fit-44100.wav"), "synth", "2", "sine", "700", "vol", "0.9")
            subprocess.run(["oggenc", "-Q", "-q", "3", "--serial", "9", "-o", os.path.join(folder, "fit.ogg"),
                            os.path.join(folder, "fit-44100.wav")], check=True)
        return folder

    def decoded(self, path):
        """The samples ffmpeg decodes from an audio file, as floats."""
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"], capture_output=True, check=True).stdout
        return struct.unpack("<%df" % (len(raw) // 4), raw)

    def assert_as_pakx_writes(self, saved, expected, position):
        """The page's archive is pakx's byte for byte, or, where the
        browser's floating point gives other bytes for the converted entry:
        every other entry the same bytes, the same rows but for that entry's
        size, and its decoded samples within an SNR of 90 dB of pakx's.
        Returns which."""
        if saved == expected:
            return "identical bytes"
        paths = [os.path.join(self.work, n) for n in ("page-02", "expected-02")]
        for path, data in zip(paths, (saved, expected)):
            with open(path, "wb") as f:
                f.write(data)
        rows = [self.expected_rows(p) for p in paths]
        for r in rows:
            r[position][3] = "(size)"
        self.assertEqual(rows[0], rows[1])
        for k in range(len(rows[0])):
            if k != position:
                self.assertEqual(pakx("cat", paths[0], "#%d" % k).stdout, pakx("cat", paths[1], "#%d" % k).stdout)
        page, native = (self.decoded(self.entry_of(p, position)) for p in paths)
        self.assertEqual(len(page), len(native))
        signal = sum(v * v for v in native)
        noise = sum((a - b) ** 2 for a, b in zip(page, native))
        snr = 10 * math.log10(signal / noise) if noise > 0 else math.inf
        self.assertGreaterEqual(snr, 90)
        return "decoded SNR %.1f dB" % snr

    def test_the_saved_archive_is_what_pakx_replace_writes_with_the_same_choices(self):
        # Byte for byte, and the page's summary line is pakx's: the same C++
        # converts in both, with the same entry, options and archive.
        made = self.made_tracks()
        cases = [  # entry, folder, file, the page's loop choice, loudness match, pakx's options
            ("battle.ogg", AUDIO, "opus-48000-stereo.opus", None, False, []),
            ("theme_a.ogg", AUDIO, "vorbis-44100-stereo.ogg", None, False, []),
            ("theme_a.ogg", made, "looped.flac", None, False, []),
            ("theme_a.ogg", made, "looped.flac", "none", False, ["--no-loop"]),
            ("theme_a.ogg", made, "plain.flac", ("0:00.500", "33075"), False, ["--loop-start", "0:00.500", "--loop-end", "33075"]),
            ("ambient_cave.ogg", made, "quiet.wav", None, True, ["--loudness", "match"]),
            ("chime.wav", made, "deep.wav", None, False, []),
            ("chime.wav", made, "looped.flac", None, True, ["--loudness", "match"]),
            ("door_open.wav", AUDIO, "vorbis-44100-mono.ogg", None, False, []),
        ]
        for entry, folder, name, loop, loudness, options in cases:
            with self.subTest(entry=entry, file=name, options=options):
                archive, _, position = self.open_fresh(entry)
                out = os.path.join(self.work, "pakx-02")
                if os.path.exists(out):
                    os.remove(out)
                done = subprocess.run([PAKX, "replace", archive, "#%d=%s" % (position, name), *options, "-o", out],
                                      capture_output=True, text=True, cwd=folder)
                self.assertEqual(done.returncode, 0, done.stderr)
                summary = done.stdout.splitlines()[0]
                self.assertTrue(summary.startswith("'%s': " % name), done.stdout)
                self.convert_with(entry, os.path.join(folder, name), loop, loudness)
                self.wait(lambda: self.problem_of(entry) == "replaced by " + name, "converted row")
                self.assertIn(" Save archive to keep it. " + summary + ".", self.progress())
                saved, _ = self.save_archive()
                with open(out, "rb") as f:
                    got = self.assert_as_pakx_writes(saved, f.read(), position)
                print("\n  %s <- %s %s: %s" % (entry, name, " ".join(options), got), file=sys.stderr, end="")

    def test_loop_tags_are_rescaled_and_a_loop_past_the_end_is_refused(self):
        # LOOPSTART=88200 at 44.1 kHz is 44100 at theme_a.ogg's 22050 Hz (the
        # nearest frame), read back by ffprobe; a loop set past the end, and
        # a damaged file, are refused in pakx's words and the row stays as
        # it was.
        made = self.made_tracks()
        self.choose(self.archive_copy())
        self.convert_with("theme_a.ogg", os.path.join(made, "looped.flac"))
        self.wait(lambda: self.problem_of("theme_a.ogg") == "replaced by looped.flac", "converted row")
        self.assertIn(", loop 0:02.000–0:02.500 kept, ", self.progress())
        _, saved = self.save_archive()
        self.assertEqual(self.loop_tags(saved, 0), {"LOOPSTART": "44100", "LOOPLENGTH": "11025"})
        with open(os.path.join(made, "plain.flac"), "rb") as f, open(os.path.join(made, "cut.flac"), "wb") as cut:
            cut.write(f.read(300))
        cases = [  # file, loop set, pakx's options, what the refusal says
            ("plain.flac", ("0:01.000", "0:09.000"), ["--loop-start", "0:01.000", "--loop-end", "0:09.000"],
             "the loop ends at frame 396900, past the end of the new track (132300 frames at 44100 Hz)"),
            ("cut.flac", None, [], "a damaged FLAC stream"),
        ]
        for name, loop, options, says in cases:
            with self.subTest(file=name, options=options):
                archive, _, _ = self.open_fresh("battle.ogg")
                before = [r["cells"] for r in self.rows()]
                said = subprocess.run([PAKX, "replace", archive, "#1=" + name, *options, "-o", os.path.join(self.work, "never")],
                                      capture_output=True, text=True, cwd=made)
                self.assertEqual(said.returncode, 1, said.stderr)
                refusal = said.stderr.splitlines()[0][len("pakx: "):]
                self.assertEqual(refusal, "cannot convert '%s': %s" % (name, says))
                self.convert_with("battle.ogg", os.path.join(made, name), loop)
                self.wait(self.message, "the refusal")
                self.assertEqual(self.message(), "C" + refusal[1:] + ". Entry 1 'battle.ogg' is kept as it is.")
                self.assertEqual([r["cells"] for r in self.rows()], before)

    def tagged_archive(self):
        """The demo with theme_a.ogg (22050 Hz mono Vorbis) replaced, as it
        is, by a 2 s track tagged LOOP_START=2205, LOOP_END=33075: the
        archive's one loop, in the LOOP_START/LOOP_END form."""
        folder = self.made_tracks()
        tagged = os.path.join(folder, "tagged.ogg")
        subprocess.run(["sox", "-D", "-n", "-r", "22050", "-c", "1", "-b", "16", os.path.join(folder, "tagged.wav"), "synth", "2",
                        "sine", "220"], check=True)
        subprocess.run(["oggenc", "-Q", "-q", "2", "--serial", "7", "-c", "LOOP_START=2205", "-c", "LOOP_END=33075", "-o",
                        tagged, os.path.join(folder, "tagged.wav")], check=True)
        archive = os.path.join(self.work, "02")
        if os.path.exists(archive):
            os.remove(archive)
        done = pakx("replace", DEMO, "#0=" + tagged, "-o", archive)
        self.assertEqual(done.returncode, 0, done.stderr)
        return archive

    def test_the_archives_loop_form_the_entrys_loop_and_the_word_when_a_loop_is_lost(self):
        # Loops written in the form the archive's tagged tracks use, the
        # entry's own loop copied, and a loop the new track would lose said,
        # with the panel's choices named; each saved as pakx saves it.
        made = self.made_tracks()
        cases = [  # entry, file, loop choice, pakx's options, the entry's tags after, what the line says
            ("battle.ogg", "looped.flac", None, [], {"LOOP_START": "88200", "LOOP_END": "110250"}, ", loop 0:02.000–0:02.500 kept, "),
            ("theme_a.ogg", "plain.flac", "keep", ["--keep-loop"], {"LOOP_START": "2205", "LOOP_END": "33075"},
             ", loop 0:00.100–0:01.500 the entry's, "),
            ("theme_a.ogg", "plain.flac", None, [], {},
             " The entry it replaces loops (0:00.100–0:01.500) and the new track has no loop tags: it goes in without a "
             "loop. Under Loop, \"the entry's\" copies its loop, \"from … to …\" sets one and \"none\" says none."),
        ]
        for entry, name, loop, options, tags, said in cases:
            with self.subTest(entry=entry, file=name, options=options):
                archive, _, position = self.open_fresh(entry, self.tagged_archive())
                self.convert_with(entry, os.path.join(made, name), loop)
                self.wait(lambda: self.problem_of(entry) == "replaced by " + name, "converted row")
                self.assertIn(said, self.progress())
                saved, path = self.save_archive()
                self.assertEqual(self.loop_tags(path, position), tags)
                self.assert_as_pakx_writes(saved, self.pakx_replace(archive, "#%d=%s" % (position, os.path.join(made, name)),
                                                                    *options), position)

    def test_a_file_no_decoder_reads_is_named_as_pakx_names_it(self):
        # What it is, in pakx's words, and the entry kept.
        heads = {
            "song.m4a": b"\0\0\0\x20ftypM4A \0\0\0\0" + bytes(64),
            "song.aiff": b"FORM\0\0\0\x40AIFFCOMM" + bytes(64),
            "notes.txt": b"just some words\n" * 8,
            "empty.ogg": b"",
        }
        for name, head in heads.items():
            with self.subTest(file=name):
                archive, before, _ = self.open_fresh("battle.ogg")
                path = os.path.join(self.work, name)
                with open(path, "wb") as f:
                    f.write(head)
                said = subprocess.run([PAKX, "replace", archive, "#1=" + name, "-o", os.path.join(self.work, "never")],
                                      capture_output=True, text=True, cwd=self.work)
                self.assertEqual(said.returncode, 1, said.stderr)
                refusal = said.stderr.splitlines()[0][len("pakx: "):].replace("; pakx reads", "; the page reads")
                self.replace_with("battle.ogg", path)
                self.wait(lambda: "the page reads" in self.message(), "the word on it")
                self.assertEqual(self.message(), refusal + ". Entry 1 'battle.ogg' is kept as it is.")
                self.assertFalse(self.drawn("convert"))
                self.assertEqual(self.cells_of("battle.ogg"), before)

    def test_a_file_that_fits_goes_in_as_it_is_and_can_still_be_converted(self):
        # As it is, byte for byte, then the offer to convert it anyway: kept
        # as it went in, or converted with the loudness matched, as pakx's
        # --loudness match converts even a file that fits.
        made = self.made_tracks()
        for entry, name in (("chime.wav", "fit.wav"), ("battle.ogg", "fit.ogg")):
            for convert in (False, True):
                with self.subTest(entry=entry, file=name, convert=convert):
                    archive, _, position = self.open_fresh(entry)
                    path = os.path.join(made, name)
                    self.replace_with(entry, path)
                    self.wait(lambda: self.problem_of(entry) == "replaced by " + name, "replaced row")
                    self.wait(self.offer, "the offer to convert it anyway")
                    self.assertEqual(self.offer(), "\"%s\" went in as it is. Convert it to %s instead, to choose its loop "
                                                   "or match the entry's loudness?"
                                     % (name, "PCM WAV 22050 Hz mono" if entry == "chime.wav" else "Vorbis 44100 Hz stereo"))
                    if not convert:
                        self.driver.find_element(By.ID, "convertno").click()
                        self.assertFalse(self.drawn("convert"))
                        self.assertEqual(self.message(), "")
                        self.assertEqual(self.save_archive()[0], self.pakx_replace(archive, "#%d=%s" % (position, path)))
                        continue
                    self.driver.find_element(By.ID, "loudness").click()
                    self.driver.find_element(By.ID, "convertgo").click()
                    self.wait(lambda: "LU " in self.progress(), "the conversion's line")
                    self.assertIn(" than the entry, gain ", self.progress())
                    self.assertEqual(self.problem_of(entry), "replaced by " + name)
                    saved, _ = self.save_archive()
                    self.assert_as_pakx_writes(saved, self.pakx_replace(archive, "#%d=%s" % (position, path),
                                                                        "--loudness", "match"), position)
                    with open(path, "rb") as f:
                        self.assertNotIn(f.read(), saved)

    def test_the_same_conversion_twice_gives_the_same_archive(self):
        archive = self.archive_copy()
        saved = []
        for _ in range(2):
            self.open_fresh("theme_a.ogg", archive)
            self.convert_with("theme_a.ogg", os.path.join(AUDIO, "flac-44100-stereo.oga"))
            self.wait(lambda: self.problem_of("theme_a.ogg") == "replaced by flac-44100-stereo.oga", "converted row")
            saved.append(self.save_archive()[0])
        self.assertEqual(saved[0], saved[1])
        with open(archive, "rb") as f:
            self.assertNotEqual(saved[0], f.read())

    def long_track(self):
        """Ten minutes of a 44.1 kHz stereo tone as FLAC: long enough to be
        seen converting."""
        path = os.path.join(self.work, "long.flac")
        if not os.path.exists(path):
            subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "600", "sine", "440",
                            "vol", "0.3"], check=True)
        return path

    def test_cancel_leaves_the_row_unchanged(self):
        archive = self.archive_copy()
        self.choose(archive)
        before = [r["cells"] for r in self.rows()]
        self.convert_with("battle.ogg", self.long_track())
        self.wait(lambda: self.js("return document.getElementById('convertbar').value") > 0, "the bar moving")
        self.assertEqual(self.offer(), "Converting \"long.flac\" for entry 1 'battle.ogg' to Vorbis 44100 Hz stereo…")
        self.assertTrue(self.drawn("convertcancel"))
        self.assertFalse(self.drawn("convertgo"))
        self.driver.find_element(By.ID, "convertcancel").click()
        self.assertEqual(self.message(), "Conversion of \"long.flac\" cancelled. Entry 1 'battle.ogg' is kept as it is.")
        self.assertFalse(self.drawn("convert"))
        time.sleep(1)
        self.assertEqual([r["cells"] for r in self.rows()], before)
        self.assertTrue(self.js("return document.getElementById('savearchive').disabled"))
        # The next conversion starts afresh.
        self.convert_with("battle.ogg", os.path.join(AUDIO, "opus-48000-stereo.opus"))
        self.wait(lambda: self.problem_of("battle.ogg") == "replaced by opus-48000-stereo.opus", "converted row")

    def test_the_conversion_panel_is_drawn_whole_on_a_phone(self):
        for width, height in ((360, 640), (1280, 800)):
            with self.subTest(width=width):
                self.driver.set_window_size(width, height)
                self.driver.get("file://" + PAGE)
                self.choose(self.archive_copy())
                self.js("document.getElementById('table').scrollIntoView()")
                self.js(DRAWN_JS + "drawn()[1].click()")
                self.driver.find_element(By.ID, "replace").click()
                self.driver.find_element(By.ID, "replacefile").send_keys(self.long_track())
                self.wait(self.offer, "the offer to convert")
                self.js("const l = document.getElementById('loop'); l.value = 'set'; l.dispatchEvent(new Event('change'));")
                self.assertTrue(self.drawn("loopstart"))
                self.assertEqual(self.drawn_whole(), "", "the offer")
                self.js("document.getElementById('loop').value = 'own'")
                self.driver.find_element(By.ID, "convertgo").click()
                self.wait(lambda: self.js("return document.getElementById('convertbar').value") > 0, "the bar moving")
                self.assertEqual(self.drawn_whole(), "", "converting")
                self.driver.find_element(By.ID, "convertcancel").click()

    def drawn_whole(self):
        return "\n".join(self.js(WHOLE_JS))

    def test_every_control_is_drawn_whole_at_common_widths(self):
        # A phone, a small tablet, and the common desktop widths; each in the
        # states that show the most: a track playing, a question about a
        # replacement, a replaced row with the long "Download started"
        # message, and a refusal in the message box.
        self.maxDiff = None
        new = os.path.join(AUDIO, "vorbis-44100-stereo.ogg")
        for width, height in ((360, 640), (720, 1000), (1024, 768), (1280, 800), (1366, 768), (1920, 1080)):
            with self.subTest(width=width):
                self.driver.set_window_size(width, height)
                self.driver.get("file://" + PAGE)
                archive = self.archive_copy()
                self.choose(archive)
                self.watch_audio()
                self.driver.find_element(By.ID, "table").send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
                self.wait(lambda: self.js("return document.querySelector('#body .row.selected')?.dataset.i") == "2", "selected")
                self.driver.find_element(By.ID, "play").click()
                self.wait(lambda: self.js("return window.played.length") > 0, "playing")
                self.assertEqual(self.drawn_whole(), "", "playing")
                self.replace_with("theme_a.ogg", new, drawn=False)
                self.wait(lambda: self.drawn("confirm"), "the question")
                self.assertEqual(self.drawn_whole(), "", "asking")
                self.driver.find_element(By.ID, "accept").click()
                self.wait(lambda: not self.js("return document.getElementById('savearchive').disabled"), "replaced")
                self.driver.find_element(By.ID, "savearchive").click()
                self.downloaded("02")
                self.wait(lambda: self.progress().startswith("Download started: 02, "), "download message")
                self.assertEqual(self.drawn_whole(), "", "download started")
                if width == 1280:
                    self.page_shot()
                self.replace_with("chime.wav", new, drawn=False)
                self.wait(lambda: "is an Ogg file" in self.message(), "refusal")
                self.assertEqual(self.drawn_whole(), "", "refused")
                # The album's fields, a titles file of a long name and a cover chosen.
                inputs = self.album_inputs()
                self.driver.find_element(By.ID, "album").click()
                self.driver.find_element(By.ID, "albumtitlesfile").send_keys(inputs["titles for the album, as the spreadsheet saved them.csv"])
                self.driver.find_element(By.ID, "albumcoverfile").send_keys(inputs["art.jpg"])
                self.wait(lambda: self.driver.find_element(By.ID, "albumcover").text == "Cover: art.jpg", "the cover's name")
                self.assertEqual(self.driver.find_element(By.ID, "albumtitles").text, "Titles: titles for the album, a…")
                self.assertEqual(self.drawn_whole(), "", "the album's fields")
                self.js("const f = document.getElementById('albumformat'); f.value = 'flac'; f.dispatchEvent(new Event('change'));")
                self.assertTrue(self.drawn("albumloops"))
                self.assertEqual(self.drawn_whole(), "", "the album's fields for FLAC")
                self.driver.find_element(By.ID, "albumtitlesoff").click()
                self.assertEqual(self.driver.find_element(By.ID, "albumtitles").text, "Titles…")
                self.assertFalse(self.drawn("albumtitlesoff"))
                self.driver.find_element(By.ID, "albumcancel").click()
                self.assertFalse(self.drawn("albumpanel"))
                for name in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, name))

    def page_shot(self):
        """The README's picture of the page, when GME_PAGE_SHOT names where:
        the track held still at a fixed point, so the same page gives the
        same picture."""
        path = os.environ.get("GME_PAGE_SHOT")
        if not path:
            return
        self.js("""const a = document.getElementById('audio'); a.pause(); a.currentTime = 0.45;""")
        self.wait(lambda: self.js("const a = document.getElementById('audio'); return a.paused && !a.seeking"), "still")
        time.sleep(0.5)
        self.driver.save_screenshot(path)

    def test_no_sideways_scrolling_at_phone_widths_and_screenshots(self):
        for width in (1280, 375, 360):
            self.driver.set_window_size(width, 820)
            self.driver.get("file://" + PAGE)
            self.choose(self.fixture("mixed.pak"))
            self.watch_audio()
            self.row_button("theme_a.ogg", "play") if width > 720 else self.js(
                "document.getElementById('play').click()")
            self.wait(lambda: self.js("return window.played.length") > 0, "playing")
            time.sleep(0.6)
            overflow = self.js("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "the page scrolls sideways at %d px" % width)
            if width != 360:
                self.driver.save_screenshot(os.path.join(os.path.dirname(PAGE), "page-%d.png" % width))


if __name__ == "__main__":
    if not PAGE or not BIN:
        sys.exit(__doc__)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
