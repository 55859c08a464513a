// "Replace…" with a file that does not fit the entry as it is: converted to
// the entry's own format by the audio module (the same C++ as pakx replace),
// in a worker, so the page stays responsive; a bar, Cancel, the choices of
// loop and loudness, and pakx's one-line summary.
'use strict';

pageFeatures.push((page) => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    panel: $('convert'), text: $('converttext'), loop: $('loop'), loopset: $('loopset'), loopstart: $('loopstart'),
    loopend: $('loopend'), loudness: $('loudness'), go: $('convertgo'), no: $('convertno'), bar: $('convertbar'),
    cancel: $('convertcancel'), confirm: $('confirm'),
  };

  // The worker: the audio module's text (the html keeps it as text) and
  // audioWorkerMain, started on the first offer and kept; Cancel ends it.
  let worker = null;
  let workerUrl = null;  // kept while the worker lives: a browser may load it late
  let asked = 0;
  const waiting = new Map();  // request id -> {resolve, reject, progress}
  function audioWorkerMain() {
    const ready = createGravemireAudio();
    let albumRender = null;  // a rendered album's first pass, for the writes that follow it
    // A File read through FileReaderSync, a slice at a time, for the module.
    const readerOf = (file, name = file.name) => {
      const sync = new FileReaderSync();
      const reader = {
        size: file.size, error: '',
        read(offset, view) {
          try {
            const bytes = new Uint8Array(sync.readAsArrayBuffer(file.slice(offset, offset + view.length)));
            view.set(bytes);
            return bytes.length;
          } catch (e) {
            reader.error = `cannot read "${name}": ${(e && e.message) || e}`;
            return -1;
          }
        },
      };
      return reader;
    };
    onmessage = async (ev) => {
      const { id, kind } = ev.data;
      let last = 0;
      const progress = (fraction) => {
        const now = Date.now();
        if (now - last < 100) return;
        last = now;
        postMessage({ id, progress: fraction });
      };
      try {
        const m = await ready;
        if (kind === 'sniff') {
          const { file } = ev.data;
          const head = new Uint8Array(new FileReaderSync().readAsArrayBuffer(file.slice(0, 4096)));
          postMessage({ id, result: m.sniff(head) });
        } else if (kind === 'bits') {
          const { file, archive, entry } = ev.data;
          const own = readerOf(archive.slice(entry[0], entry[1]), archive.name);
          postMessage({ id, result: [m.wavBits(readerOf(file)), m.wavBits(own)] });
        } else if (kind === 'convert') {
          const { file, archive, entry, tracks, options } = ev.data;
          const slice = (r) => readerOf(archive.slice(r[0], r[1]), archive.name);
          const out = m.convert(readerOf(file), slice(entry), tracks.map(slice), options, progress);
          // The parts move to the page rather than being copied: a long WAV is large.
          postMessage({ id, result: out }, out.parts ? out.parts.map((part) => part.buffer) : []);
        } else if (kind === 'albumgain') {  // page-album.js
          const { archive, tracks } = ev.data;
          postMessage({ id, result: m.albumGain(tracks.map((r) => readerOf(archive.slice(r[0], r[1]), archive.name)), progress) });
        } else if (kind === 'albummeasure') {  // page-album.js: a rendered album's first pass, kept for its writes
          const { archive, tracks, seeds, options } = ev.data;
          if (albumRender) albumRender.delete();
          albumRender = new m.AlbumRender(options);
          if (!albumRender.coverFits()) {
            postMessage({ id, result: { coverTooLarge: true } });
            return;
          }
          const measured = tracks.map((r, k) => {
            const track = albumRender.measure(readerOf(archive.slice(r[0], r[1]), archive.name), seeds[k]);
            progress((k + 1) / tracks.length);
            return track;
          });
          albumRender.finish();
          postMessage({ id, result: { tracks: measured } });
        } else if (kind === 'albumwrite') {  // page-album.js: track k's file, its bytes sent as they are made
          const { archive, track, k, tags } = ev.data;
          const out = albumRender.write(readerOf(archive.slice(track[0], track[1]), archive.name), k, tags,
            (part) => postMessage({ id, part }, [part.buffer]), progress);
          postMessage({ id, result: out });
        }
      } catch (e) {
        postMessage({ id, error: (e && e.message) || String(e) });
      }
    };
  }
  function startWorker() {
    if (worker) return worker;
    const text = document.getElementById('audio-module').textContent;
    workerUrl = URL.createObjectURL(new Blob([text, `\n(${audioWorkerMain.toString()})();\n`], { type: 'text/javascript' }));
    worker = new Worker(workerUrl);
    worker.onmessage = (ev) => {
      const { id, progress, part, result, error } = ev.data;
      const w = waiting.get(id);
      if (!w) return;
      if (progress !== undefined) { if (w.progress) w.progress(progress); return; }
      if (part !== undefined) { if (w.part) w.part(part); return; }
      waiting.delete(id);
      if (error !== undefined) w.reject(new Error(error)); else w.resolve(result);
    };
    worker.onerror = (ev) => {
      ev.preventDefault();
      stopWorker(new Error(ev.message || 'the audio module failed'));
    };
    return worker;
  }
  function stopWorker(why) {
    if (worker) worker.terminate();
    if (workerUrl) URL.revokeObjectURL(workerUrl);
    worker = null;
    workerUrl = null;
    for (const w of waiting.values()) w.reject(why);
    waiting.clear();
  }
  // `part` hears the bytes a request sends before its result (a rendered
  // track's file, a part at a time).
  function ask(message, progress, part) {
    const w = startWorker();
    const id = ++asked;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject, progress, part });
      w.postMessage({ id, ...message });
    });
  }

  page.askAudio = ask;  // the worker, for page-album.js's ReplayGain, and its end
  page.stopAudio = stopWorker;

  // The entry's own format, in words: "Vorbis 22050 Hz mono".
  function formatText(view, position) {
    const r = view.row(position);
    const codec = view.type(position) === 'ogg' ? 'Vorbis' : 'PCM WAV';
    const ch = r.channels === 1 ? 'mono' : r.channels === 2 ? 'stereo' : r.channels ? `${r.channels} channels` : '';
    return [codec, r.sampleRate ? `${r.sampleRate} Hz` : '', ch].filter((x) => x).join(' ');
  }

  // What the panel is about: {state, position, file, label}; `running` while
  // a conversion is under way (Cancel, or a new choice, ends it).
  let offer = null;
  let running = null;
  const CANCELLED = 'cancelled';

  // What the entry holds when a conversion does not happen.
  const kept = (o) => (o.tookAsIs ? `${o.label} keeps "${o.file.name}" as it went in` : `${o.label} is kept as it is`);

  function showChoices(on) {
    for (const e of [ui.loop, ui.loopstart, ui.loopend, ui.loudness]) e.disabled = !on;
    ui.go.hidden = !on;
    ui.no.hidden = !on || !ui.confirm.hidden;  // the question has its own "Keep the entry"
    ui.bar.hidden = on;
    ui.cancel.hidden = on;
  }
  function close() {
    if (running) { running.cancelled = true; stopWorker(new Error(CANCELLED)); running = null; }
    offer = null;
    ui.panel.hidden = true;
  }
  page.closeOffer = close;

  // `tookAsIs`: the file fits and went in as it is; converting it instead
  // is what chooses its loop or loudness, as pakx's options do.
  page.offerConversion = async (state, position, file, tookAsIs = false) => {
    close();
    const mine = { state, position, file, tookAsIs, label: `entry ${position} '${state.view.row(position).name}'` };
    offer = mine;
    let sniffed;
    try {
      sniffed = await ask({ kind: 'sniff', file });
    } catch (e) {
      return;  // no module here: the refusal or question already says why
    }
    if (offer !== mine || state !== page.current) return;
    const codec = sniffed.codec;
    if (!codec) {
      // What it is, as pakx says it.
      offer = null;
      if (tookAsIs) return;
      page.showMessage(page.sentences(`'${file.name}': ${sniffed.what || 'not audio that can be read'}; ` +
        'the page reads WAV, FLAC, Ogg Vorbis, Opus and MP3', `${mine.label} is kept as it is`));
      return;
    }
    const format = formatText(state.view, position);
    ui.text.textContent = tookAsIs
      ? `"${file.name}" went in as it is. Convert it to ${format} instead, to choose its loop or match the entry's loudness?`
      : `Convert "${file.name}" (${codec}) to the entry's own format, ${format}?`;
    ui.no.textContent = tookAsIs ? 'Keep it as it is' : 'Keep the entry';
    ui.loop.value = 'own';
    ui.loopset.hidden = true;
    ui.loudness.checked = false;
    showChoices(true);
    ui.panel.hidden = false;
    ui.go.focus({ preventScroll: true });
  };

  // A WAV that the pre-flight passes fits as it is only with the entry's
  // bits per sample too, as pakx converts it otherwise: '' when it fits,
  // else why not.
  page.unfitting = async (state, position, file) => {
    if (state.view.type(position) !== 'wav') return '';
    try {
      const [mine, entry] = await ask({ kind: 'bits', file, archive: state.file, entry: state.view.data(position) });
      return mine === 0 || entry === 0 || mine === entry ? ''
        : `'${file.name}': ${mine} bits per sample, the entry it replaces has ${entry}`;
    } catch (e) {
      return '';  // no module here: the pre-flight's word stands
    }
  };

  ui.loop.addEventListener('change', () => { ui.loopset.hidden = ui.loop.value !== 'set'; });
  ui.no.addEventListener('click', () => {
    const was = offer;
    close();
    if (was && !was.tookAsIs) page.showMessage(page.sentences(`${was.label} is kept as it is`));
  });
  ui.cancel.addEventListener('click', () => {
    const was = offer;
    close();
    if (was) page.showMessage(page.sentences(`Conversion of "${was.file.name}" cancelled`, kept(was)));
  });

  // The choices as the module takes them; it reads the loop's bounds as
  // pakx reads --loop-start and --loop-end.
  function options(view, position) {
    const r = view.row(position);
    return {
      wav: view.type(position) === 'wav', rate: r.sampleRate, channels: r.channels,
      loop: ui.loop.value, loopStart: ui.loopstart.value.trim(), loopEnd: ui.loopend.value.trim(),
      loudness: ui.loudness.checked ? 'match' : '',
    };
  }

  ui.go.addEventListener('click', async () => {
    const o = offer;
    if (!o || running || o.state !== page.current) return;
    const chosen = options(o.state.view, o.position);
    // The question about inserting it unconverted is answered.
    ui.confirm.hidden = true;
    page.showMessage('');
    const run = { cancelled: false };
    running = run;
    showChoices(false);
    ui.bar.value = 0;
    ui.text.textContent = `Converting "${o.file.name}" for ${o.label} to ${formatText(o.state.view, o.position)}…`;
    const view = o.state.view, tracks = [];
    for (let p = 0, n = view.count(); p < n; ++p) if (view.playable(p)) tracks.push(view.data(p));
    try {
      const out = await ask({
        kind: 'convert', file: o.file, archive: o.state.file, entry: view.data(o.position), tracks, options: chosen,
      },
        (fraction) => { if (running === run) ui.bar.value = fraction; });
      if (run.cancelled || o.state !== page.current) return;
      running = null;
      offer = null;
      ui.panel.hidden = true;
      if (out.error) {
        page.showMessage(page.sentences(`cannot convert '${o.file.name}': ${out.error}`, kept(o)));
        return;
      }
      const made = new File(out.parts, o.file.name, { type: 'application/octet-stream' });
      const summary = [`'${o.file.name}': ${out.summary}.`, ...out.warnings.map((w) => page.sentences(w)),
        ...(out.lostLoop ? ['Under Loop, "the entry\'s" copies its loop, "from … to …" sets one and "none" says none.'] : [])]
        .join(' ');
      await page.checkReplacement(o.state, o.position, made, { name: o.file.name, summary });
    } catch (e) {
      if (run.cancelled) return;
      running = null;
      offer = null;
      ui.panel.hidden = true;
      page.showMessage(page.sentences(`cannot convert '${o.file.name}': ${page.readError(e)}`, kept(o)));
    }
  });
});
