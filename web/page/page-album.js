// "Save all as album": the archive's tracks as `pakx soundtrack`
// writes them with the same album, artist, date, titles file and cover, in
// a zip whose folder is the album's: the same names, tagged copies, cover,
// playlist and `!tags.m3u`, all from the module (libpak's album, titles and
// track_tags, the same C++ as pakx). The audio of each track goes into the zip as slices of the
// archive, as "Save all as zip" does; only the new header bytes are made.
// ReplayGain, as pakx writes it by default, is measured in the audio
// module's worker (the one "Replace…" uses); without the box ticked the
// page writes what pakx does with --no-replaygain.
'use strict';

pageFeatures.push((page) => {
  const { mod } = page;
  const $ = (id) => document.getElementById(id);
  const ui = {
    open: $('album'), panel: $('albumpanel'), go: $('albumgo'), name: $('albumname'), artist: $('albumartist'),
    date: $('albumdate'), format: $('albumformat'), render: $('albumrender'), loops: $('albumloops'),
    fade: $('albumfade'), ending: $('albumending'), gain: $('albumgain'), cancel: $('albumcancel'), progress: $('progress'), bar: $('albumbar'),
    titles: $('albumtitles'), titlesOff: $('albumtitlesoff'), titlesFile: $('albumtitlesfile'),
    cover: $('albumcover'), coverOff: $('albumcoveroff'), coverFile: $('albumcoverfile'),
  };
  // The files chosen for the titles and the cover; read when the album is made.
  const chosen = { titles: null, cover: null };
  const CHUNK = 4 << 20;
  const BLOB_PART = 8 << 20;  // a rendered track's bytes held before they go into a Blob
  const CANCELLED = 'cancelled';
  let run = null;  // {cancelled} while an album is being made
  const going = () => { if (run.cancelled) throw new Error(CANCELLED); };

  // The head a tagged copy needs: read as the module asks, from `want` bytes.
  async function headed(file, start, end, want, take) {
    for (;;) {
      const bytes = await page.read(file, start, Math.min(end, start + want));
      const more = take(page.toModule(bytes), want);
      if (!more) return;
      want = more;
    }
  }

  // Track k's file as Blob parts, and its CRC-32.
  async function trackParts(album, file, view, k, extra) {
    const [start, end] = view.data(album.position(k));
    let copy;
    await headed(file, start, end, Math.min(64 << 10, end - start), (inbox, want) => {
      copy = album.copy(k, inbox, want, extra);
      return copy.want;
    });
    if (copy.error) throw new Error(copy.error);
    const parts = [];
    let crc = 0, size = 0;
    const addBytes = (bytes) => { parts.push(bytes); crc = page.crc32(bytes, crc); size += bytes.length; };
    const addRange = async (from, to) => {
      if (to <= from) return;
      const c = await page.crcOf(file, from, to);
      crc = size === 0 ? c : mod.crc32Combine(crc, c, to - from);
      parts.push(file.slice(from, to));
      size += to - from;
    };
    for (const p of copy.pieces) {
      if (p.kind === 'bytes') addBytes(p.bytes);
      else await addRange(start + p.from, start + p.from + p.size);
    }
    if (copy.renumber === 0) {
      await addRange(start + copy.rest, end);
    } else {
      const renumber = new mod.Renumber(copy.serial, copy.renumber, end - start - copy.rest);
      try {
        for (let at = start + copy.rest; at < end; at += CHUNK) {
          const to = Math.min(end, at + CHUNK);
          const bytes = await page.read(file, at, to);
          if (bytes.length !== to - at) throw new Error('the file is shorter than when it was opened');
          const out = renumber.feed(page.toModule(bytes), to === end);
          if (out.length) addBytes(out);
        }
      } finally {
        renumber.delete();
      }
    }
    return { parts, crc, size };
  }

  // A refusal of what the user gave, before anything is made.
  class Refused extends Error {}

  // A chosen file's bytes whole (a titles file or a cover), or a refusal in
  // pakx's words.
  async function wholeFile(file) {
    try {
      const bytes = await page.read(file, 0, file.size);
      if (bytes.length !== file.size) throw new Error('the file is shorter than when it was chosen');
      return bytes;
    } catch (e) {
      if (e instanceof Refused) throw e;
      throw new Refused(`cannot read '${file.name}': ${page.readError(e)}`);
    }
  }

  // The date, titles file and cover checked and handed to the album, as
  // pakx checks --date, --titles and --cover before it writes anything.
  // Returns the cover's bytes, or null without one.
  async function takeInputs(album, date) {
    if (date) {
      const why = mod.Album.dateProblem(date);
      if (why) throw new Refused(why);
    }
    if (chosen.titles) {
      const f = chosen.titles;
      if (f.size > mod.Album.titlesFileLimit()) throw new Refused(`cannot read '${f.name}': File too large`);
      const why = album.titles(page.toModule(await wholeFile(f)));
      if (why) throw new Refused(`'${f.name}' ${why}`);
    }
    if (!chosen.cover) return null;
    const f = chosen.cover;
    const tooLarge = mod.Album.coverSizeProblem(f.size);
    if (tooLarge) throw new Refused(`'${f.name}' ${tooLarge}`);
    const bytes = await wholeFile(f);
    const why = album.cover(page.toModule(bytes));
    if (why) throw new Refused(`'${f.name}' ${why}`);
    return bytes;
  }

  // How a rendered album plays its loops, as pakx soundtrack's --loops
  // (1 to 100), --fade (0 to 600 seconds) and --ending take it.
  function renderChoices() {
    const loops = ui.loops.value.trim(), fade = ui.fade.value.trim(), ending = ui.ending.checked;
    if (!/^[0-9]+$/.test(loops) || +loops < 1 || +loops > 100)
      throw new Refused(`loops: '${loops}' is not a whole number from 1 to 100`);
    if (!ending && (!/^[0-9]*\.?[0-9]+$/.test(fade) || +fade > 600))
      throw new Refused(`fade: '${fade}' is not a number of seconds from 0 to 600`);
    return { loops: +loops, fade: ending ? 0 : +fade, ending };
  }

  // A rendered album's first pass, in the audio worker: every track
  // decoded and rendered as it will be written (its length, FLAC's MD5 and
  // ReplayGain, which needs all tracks before the first file is begun).
  // A track that cannot be decoded is left out, as pakx leaves it out, and
  // the rest numbered around it. Returns what the writes need.
  async function measureRendered(album, state, step, skipped, notes) {
    const { view, file } = state;
    album.renderAs('.flac');
    const n = album.count();
    const positions = Array.from({ length: n }, (_, k) => album.position(k));
    const tracks = positions.map((p) => view.data(p));
    const seeds = positions.map((p, k) => [album.entryIndex(k), tracks[k][1] - tracks[k][0]]);
    const gain = ui.gain.checked;
    const what = (f) => `${gain ? 'ReplayGain' : 'lengths'} of ${Math.min(n, Math.floor(f * n))} of ${n} tracks`;
    step(what(0), 0);
    const options = { ...renderChoices(), bits: 16, replayGain: gain, picture: album.picture() };
    const measured = await page.askAudio({ kind: 'albummeasure', archive: file, tracks, seeds, options },
      (f) => { if (!run.cancelled) step(what(f), f); });
    if (measured.coverTooLarge) {
      const f = chosen.cover;
      throw new Refused(`'${f.name}' is ${f.size} bytes, more than FLAC's picture block holds (16 MiB less its header)`);
    }
    const kept = [];
    measured.tracks.forEach((t, k) => {
      const label = view.saveName(positions[k]);
      if (t.error) {
        album.leaveOut(k);
        skipped.push(`${label}: cannot decode it: ${t.error}`);
        return;
      }
      if (t.warning) notes.push(`${label}: ${t.warning}`);
      album.rendered(k, t.seconds);
      kept.push({ k, track: tracks[k] });
    });
    return kept;
  }

  // Rendered track k's file, made in the worker and sent a part at a time:
  // the parts go into Blobs of a few MiB as they come, so the page holds
  // little more than one, and the CRC-32 is taken on the way.
  async function renderedTrack(album, state, rendered, k, progress) {
    const t = rendered[k];
    const tags = album.trackTags(k);
    const blobs = [];
    let held = [], heldBytes = 0, crc = 0, size = 0;
    const out = await page.askAudio({ kind: 'albumwrite', archive: state.file, track: t.track, k: t.k, tags },
      (f) => { if (!run.cancelled) progress(f); },
      (part) => {
        crc = page.crc32(part, crc);
        size += part.length;
        held.push(part);
        heldBytes += part.length;
        if (heldBytes >= BLOB_PART) { blobs.push(new Blob(held)); held = []; heldBytes = 0; }
      });
    if (out.error) return { error: out.error };
    if (held.length) blobs.push(new Blob(held));
    return { parts: blobs, crc, size };
  }

  async function saveAlbum() {
    const state = page.current;
    if (!state || !state.inspected || page.busy()) return;
    const albumName = ui.name.value.trim() || 'Gravemire';
    const artist = ui.artist.value.trim();
    const date = ui.date.value.trim();
    const format = ui.format.value;
    page.setBusy(true);
    run = { cancelled: false };
    const album = new mod.Album(state.view, albumName, artist, date, state.codePage);
    const zip = new mod.StoredZip();
    const skipped = [], notes = [];
    try {
      const { view, file } = state;
      const coverBytes = await takeInputs(album, date);
      if (format === 'flac') renderChoices();  // refused before anything is read
      const count = view.count();
      for (let p = 0; p < count; ++p) {
        if (p % 256 === 0) going();
        const first = album.firstHead(p);
        if (!first) continue;
        const [start, end] = view.data(p);
        await headed(file, start, end, first, (inbox, want) => album.consider(p, inbox, want));
        if (album.error()) skipped.push(`${view.saveName(p)}: ${album.error()}`);
      }
      const zipName = album.zipName();
      // The bar: the pass under way, track by track.
      const step = (what, fraction) => {
        ui.progress.textContent = `Preparing ${zipName}: ${what}…`;
        ui.bar.value = fraction;
        ui.bar.hidden = false;
      };
      const rendered = format === 'flac' && album.count() > 0 ? await measureRendered(album, state, step, skipped, notes) : null;
      album.plan();
      const n = album.count();
      if (n === 0) {
        ui.progress.textContent = '';
        page.showMessage('No Ogg Vorbis or WAV entry to write; no album was saved.' +
          (skipped.length ? ` Left out: ${skipped.join('; ')}.` : ''));
        return;
      }
      let gains = null;
      if (!rendered && ui.gain.checked) {
        step('ReplayGain', 0);
        const tracks = Array.from({ length: n }, (_, k) => view.data(album.position(k)));
        gains = await page.askAudio({ kind: 'albumgain', archive: file, tracks }, (f) => {
          if (!run.cancelled) step(`ReplayGain of ${Math.min(n, Math.floor(f * n))} of ${n} tracks`, f);
        });
      }
      const folder = album.folder() + '/';
      const parts = [];
      let bytes = 0, written = 0;
      for (let k = 0; k < n; ++k) {
        going();
        step(rendered ? `FLAC of track ${k + 1} of ${n}` : `track ${k + 1} of ${n}`, k / n);
        const t = rendered ? await renderedTrack(album, state, rendered, k, (f) => step(`FLAC of track ${k + 1} of ${n}`, (k + f) / n))
          : await trackParts(album, file, view, k, gains ? gains[k] : []);
        if (t.error) {
          album.drop(k);
          skipped.push(`${album.trackName(k)}: ${t.error}`);
          continue;
        }
        parts.push(zip.member(folder + album.trackName(k), t.crc, t.size), ...t.parts);
        bytes += t.size;
        ++written;
      }
      // The looping players' tag file only beside tracks that still loop, as pakx writes it.
      const extras = [[album.playlistName(), album.playlist()]];
      if (format !== 'flac') extras.push([album.tagsFileName(), album.tagsFile()]);
      if (coverBytes) extras.unshift([album.coverName(), coverBytes]);
      for (const [name, data] of extras) {
        parts.push(zip.member(folder + name, page.crc32(data), data.length), data);
      }
      going();
      parts.push(zip.finish());
      const blob = new Blob(parts, { type: 'application/zip' });
      await file.slice(0, 1).arrayBuffer();
      page.download(blob, zipName);
      ui.panel.hidden = true;
      const named = extras.map(([name]) => name);
      ui.progress.textContent = `Download started: ${zipName}, ${written} ${written === 1 ? 'track' : 'tracks'}, ` +
        `${named.slice(0, -1).join(', ')} and ${named[named.length - 1]}, ${page.shortBytes(blob.size)}; ${page.KEEP}.` +
        (skipped.length ? ` Left out: ${skipped.join('; ')}.` : '') + (notes.length ? ` ${notes.join('; ')}.` : '');
    } catch (e) {
      ui.progress.textContent = '';
      if (e instanceof Refused) { page.showMessage(page.sentences(e.message, 'No album was saved')); return; }
      if (run.cancelled) { page.showMessage('Save all as album cancelled; no album was saved.'); return; }
      page.showMessage(page.sentences(`Cannot read "${state.file.name}": ${page.readError(e)}`, 'No album was saved'));
    } finally {
      ui.bar.hidden = true;
      zip.delete();
      album.delete();
      run = null;
      page.setBusy(false);
    }
  }
  // "Titles…" and "Cover…": the file's name on the button once chosen, and
  // a × beside it to go without.
  const shortName = (name) => (name.length > 24 ? `${name.slice(0, 23)}…` : name);
  for (const [key, button, off, input, word] of [['titles', ui.titles, ui.titlesOff, ui.titlesFile, 'Titles'],
    ['cover', ui.cover, ui.coverOff, ui.coverFile, 'Cover']]) {
    const show = () => {
      const f = chosen[key];
      button.textContent = f ? `${word}: ${shortName(f.name)}` : `${word}…`;
      off.hidden = !f;
    };
    button.addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      if (input.files.length) chosen[key] = input.files[0];
      input.value = '';
      show();
    });
    off.addEventListener('click', () => { chosen[key] = null; show(); button.focus(); });
  }
  // The loop's choices are a rendered album's.
  ui.format.addEventListener('change', () => { ui.render.hidden = ui.format.value !== 'flac'; });
  ui.ending.addEventListener('change', () => { ui.fade.disabled = ui.ending.checked; });
  ui.open.addEventListener('click', () => { ui.panel.hidden = false; ui.name.focus(); });
  ui.go.addEventListener('click', saveAlbum);
  // Cancel: the ReplayGain under way ends with the worker, the rest stops
  // before its next track; with nothing under way, the fields go away.
  ui.cancel.addEventListener('click', () => {
    if (!run) { ui.panel.hidden = true; return; }
    run.cancelled = true;
    if (page.stopAudio) page.stopAudio(new Error(CANCELLED));
  });
  page.onButtons.push((ready) => { ui.open.disabled = !ready; ui.go.disabled = !ready; });
});
