// The page: file picking, slicing, playback, downloads and the table. Every
// field of the archive is read by the WebAssembly module; this script only
// moves the byte ranges it asks for and shows what it returns.
'use strict';

// Each feature's script (page-*.js, after this one) pushes a function here;
// the page calls each once with `page`, what a feature may use and hook.
const pageFeatures = [];

(async () => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    open: $('open'), file: $('file'), codepage: $('codepage'), count: $('count'), total: $('total'),
    message: $('message'), player: $('player'), now: $('now'), audio: $('audio'), wave: $('wave'),
    wavenote: $('wavenote'), playall: $('playall'),
    filter: $('filter'), shown: $('shown'), play: $('play'), save: $('save'), zip: $('zip'),
    replace: $('replace'), replacefile: $('replacefile'), savearchive: $('savearchive'), savemod: $('savemod'),
    applymod: $('applymod'), modfile: $('modfile'),
    confirm: $('confirm'), confirmtext: $('confirmtext'), accept: $('accept'), reject: $('reject'),
    progress: $('progress'), table: $('table'), body: $('body'), spacer: $('spacer'),
  };
  const READS_IN_FLIGHT = 4;
  const WINDOWS_PER_ASK = 16;
  // A waveform decodes the whole track into memory: at most this much of
  // the file, and at most this much decoded (32-bit floats at the decoding
  // context's rate, every channel). Beyond either, the track plays without.
  const WAVEFORM_FILE_LIMIT = 64 << 20;
  const WAVEFORM_DECODED_LIMIT = 256 << 20;
  const WAVEFORM_RATE = 44100;
  const ZIP_NAME = 'Gravemire music.zip';
  let rowHeight = 24;  // from the style: taller rows on narrow screens

  let mod;
  try {
    mod = await createGravemire();
  } catch (e) {
    showMessage('This browser cannot run the page: ' + e);
    return;
  }

  // Bytes for the module go through its own memory.
  const inbox = new mod.Inbox();
  function toModule(bytes) { inbox.buffer(bytes.length).set(bytes); return inbox; }

  // The open archive; replaced whole by the next good open.
  // replaced: entry position -> {file, name, row} of its new data: the file
  // that goes in (made by a conversion, or the one chosen), the name of the
  // one chosen, and the row's values for it (a RowText's size, duration,
  // length, channels and sampleRate).
  let current = null;  // {file, view, codePage, visible: Uint32Array, inspected, playable, replaced}
  let selected = -1;   // index into current.visible
  let playing = -1;    // entry position
  let audioUrl = null;
  let waveform = null; // {peaks: Float32Array, position}
  let busy = false;    // a zip is being made
  const buttonHooks = [];  // features' (ready) => …: whether an archive is open, inspected and idle
  let opening = 0;     // the latest open; an older one that ends later is dropped

  function setState(s) { document.body.dataset.state = s; }
  function showMessage(text) { ui.message.textContent = text; ui.message.hidden = !text; }
  // Parts of a message as sentences: the module's texts begin in lower case
  // (pakx prints them after "pakx: "), and a browser's may end with a stop.
  function sentences(...parts) {
    return parts.filter((p) => p).map((p) => {
      const t = p.trim(), c = t.charAt(0).toUpperCase() + t.slice(1);
      return /[.!?]$/.test(c) ? c : `${c}.`;
    }).join(' ');
  }
  function shortBytes(n) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = n, u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
    return u === 0 ? `${n} ${n === 1 ? 'byte' : 'bytes'}` : `${v.toFixed(1)} ${units[u]}`;
  }
  function bytesText(n) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB'];
    let v = n, u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
    return u === 0 ? `${n} bytes` : `${n} bytes (${v.toFixed(1)} ${units[u]})`;
  }

  async function read(file, start, end) {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }
  function readError(e) { return (e && e.message) || String(e); }

  // Opening: first read, then the whole directory if it is longer.
  async function openFile(file) {
    if (busy) {
      showMessage('Wait for the zip to be made before opening another archive.');
      showCodePageInUse();
      return;
    }
    const codePage = ui.codepage.value;
    const ticket = ++opening;
    let view = null;
    const directory = new mod.Inbox();  // freed once listed: it can be large
    try {
      const first = await read(file, 0, mod.ArchiveView.firstRead(file.size));
      directory.buffer(first.length).set(first);
      const need = mod.ArchiveView.directoryBytes(directory, file.size);
      if (need > first.length) {
        const whole = await read(file, 0, need);
        directory.buffer(whole.length).set(whole);
      }
      if (ticket !== opening) return;  // another file was chosen meanwhile
      view = new mod.ArchiveView();
      const problem = view.open(directory, file.size, codePage);
      if (problem) {
        view.delete();
        showMessage(`Cannot open "${file.name}": ${problem}.`);
        showCodePageInUse();
        return;
      }
    } catch (e) {
      if (view) view.delete();
      if (ticket === opening) {
        showMessage(`Cannot read "${file.name}": ${readError(e)}`);
        showCodePageInUse();
      }
      return;
    } finally {
      directory.delete();
    }
    stopPlayback();
    if (current) current.view.delete();
    current = { file, view, codePage, visible: new Uint32Array(0), inspected: false, playable: false, replaced: new Map() };
    hideConfirm();
    selected = -1;
    showMessage('');
    ui.progress.textContent = '';
    ui.player.hidden = true;
    applyFilter();
    ui.count.textContent = `${view.entryCount()} files in archive`;
    ui.total.textContent = `${bytesText(view.goodBytes())} in entries, file ${file.name}`;
    ui.table.focus({ preventScroll: true });
    inspect(current);
  }

  // Types and formats from the entries' heads and tails, a few windows at a time.
  async function inspect(state) {
    setState('inspecting');
    const inFlight = new Set();
    const view = state.view;
    for (;;) {
      if (state !== current) return;
      const asks = view.pendingReads(WINDOWS_PER_ASK);
      if (asks.length === 0) {
        if (inFlight.size === 0) break;
        await Promise.race(inFlight);
        continue;
      }
      for (let k = 0; k < asks.length; k += 3) {
        const id = asks[k], start = asks[k + 1], end = asks[k + 2];
        const p = read(state.file, start, end).then(
          (bytes) => { if (state === current) view.feed(id, toModule(bytes)); },
          (e) => { if (state === current) view.feedFailed(id, `cannot read it: ${readError(e)}`); });
        const done = p.finally(() => inFlight.delete(done));
        inFlight.add(done);
        while (inFlight.size >= READS_IN_FLIGHT) await Promise.race(inFlight);
      }
      scheduleRender();
    }
    state.inspected = true;
    for (let p = 0, n = view.count(); p < n && !state.playable; ++p) state.playable = view.playable(p);
    ui.player.hidden = !state.playable;
    ui.total.textContent = `${bytesText(view.goodBytes())} in entries, file ${state.file.name}`;
    updateButtons();
    render();  // the table is final when the state says so
    setState('ready');
  }

  function applyFilter() {
    if (!current) return;
    const before = selected >= 0 ? current.visible[selected] : -1;
    current.visible = current.view.filter(ui.filter.value);
    selected = before >= 0 ? current.visible.indexOf(before) : -1;
    if (selected < 0 && current.visible.length > 0) selected = 0;
    const n = current.visible.length, all = current.view.count();
    ui.shown.textContent = n === all ? '' : `${n} of ${all} shown`;
    ui.zip.textContent = n === all ? 'Save all as zip' : `Save ${n} as zip`;
    ui.spacer.style.height = `${n * rowHeight}px`;
    updateButtons();
    scrollToSelected();
    scheduleRender();
  }

  // The menu shows the code page the table is in.
  function showCodePageInUse() { if (current) ui.codepage.value = current.codePage; }

  function selectedPosition() { return current && selected >= 0 ? current.visible[selected] : -1; }

  function updateButtons() {
    const p = selectedPosition();
    ui.play.disabled = !(p >= 0 && current.view.playable(p));
    ui.save.disabled = !(p >= 0 && current.view.saveable(p));
    ui.replace.disabled = busy || !(p >= 0 && current.view.saveable(p));
    ui.replace.textContent = p >= 0 && current.replaced.has(p) ? 'Undo' : 'Replace…';
    ui.zip.disabled = busy || !current || !current.inspected || current.visible.length === 0;
    ui.savearchive.disabled = busy || !current || current.replaced.size === 0;
    ui.savemod.disabled = ui.savearchive.disabled;
    for (const hook of buttonHooks) hook(!busy && !!current && current.inspected);
    ui.applymod.disabled = busy || !current || !current.inspected;
  }

  // The table: only the rows in view exist.
  const rowPool = [];
  let renderQueued = false;
  function scheduleRender() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => { renderQueued = false; render(); });
  }
  function makeRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    const cells = {};
    for (const c of ['index', 'name', 'type', 'size', 'dur', 'ch', 'rate', 'problem']) {
      const span = document.createElement('span');
      span.className = `c-${c}`;
      row.appendChild(span);
      cells[c] = span;
    }
    const act = document.createElement('span');
    act.className = 'c-act';
    const play = document.createElement('button');
    play.type = 'button';
    play.textContent = 'Play';
    play.tabIndex = -1;
    const replace = document.createElement('button');
    replace.type = 'button';
    replace.textContent = 'Replace…';
    replace.tabIndex = -1;
    const save = document.createElement('button');
    save.type = 'button';
    save.textContent = 'Save';
    save.tabIndex = -1;
    act.append(play, replace, save);
    row.appendChild(act);
    cells.play = play;
    cells.replace = replace;
    cells.save = save;
    row.cells_ = cells;
    ui.body.appendChild(row);
    return row;
  }
  function render() {
    const n = current ? current.visible.length : 0;
    const top = ui.body.scrollTop;
    const first = Math.max(0, Math.floor(top / rowHeight));
    const shown = Math.min(n - first, Math.ceil(ui.body.clientHeight / rowHeight) + 1);
    while (rowPool.length < shown) rowPool.push(makeRow());
    for (let k = 0; k < rowPool.length; ++k) {
      const row = rowPool[k];
      if (k >= shown) { row.hidden = true; continue; }
      const i = first + k;
      const position = current.visible[i];
      const replaced = current.replaced.get(position);
      const r = replaced ? { ...current.view.row(position), ...replaced.row } : current.view.row(position);
      const c = row.cells_;
      row.hidden = false;
      row.style.top = `${i * rowHeight}px`;
      row.dataset.i = i;
      row.dataset.position = position;
      c.index.textContent = r.index;
      const seconds = r.duration === '' ? '' : `${r.duration} s`;
      c.name.textContent = r.name;
      row.title = (r.problem ? `${r.name}: ${r.problem}` : r.name) + (seconds ? `\nLength: ${seconds}` : '');
      c.type.textContent = r.type;
      c.size.textContent = r.sizeKnown ? r.size : '?';
      c.dur.textContent = r.length;  // m:ss by pakx's own rule, from the module
      c.ch.textContent = r.channels || '';
      c.rate.textContent = r.sampleRate || '';
      c.problem.textContent = replaced ? `replaced by ${replaced.name}` : r.problem;
      c.play.disabled = !current.view.playable(position);
      c.replace.disabled = busy || !current.view.saveable(position);
      c.replace.textContent = replaced ? 'Undo' : 'Replace…';
      c.save.disabled = !current.view.saveable(position);
      row.classList.toggle('replaced', replaced !== undefined);
      row.classList.toggle('selected', i === selected);
      row.classList.toggle('bad', r.problem !== '');
      row.classList.toggle('playing', position === playing);
      row.setAttribute('aria-selected', i === selected ? 'true' : 'false');
    }
  }
  function measureRows() {
    const h = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row')) || 24;
    if (h === rowHeight) return;
    rowHeight = h;
    if (current) ui.spacer.style.height = `${current.visible.length * rowHeight}px`;
    scrollToSelected();
  }
  function scrollToSelected() {
    if (selected < 0) return;
    const top = selected * rowHeight, h = ui.body.clientHeight;
    if (top < ui.body.scrollTop) ui.body.scrollTop = top;
    else if (top + rowHeight > ui.body.scrollTop + h) ui.body.scrollTop = top + rowHeight - h;
  }
  function select(i) {
    if (!current || current.visible.length === 0) return;
    selected = Math.max(0, Math.min(current.visible.length - 1, i));
    updateButtons();
    scrollToSelected();
    scheduleRender();
  }

  // Playback from a slice of the file; the waveform from the same slice.
  function stopPlayback() {
    ui.audio.pause();
    ui.audio.removeAttribute('src');
    ui.audio.load();
    if (audioUrl) URL.revokeObjectURL(audioUrl);
    audioUrl = null;
    playing = -1;
    waveform = null;
    ui.wavenote.hidden = true;
    ui.now.textContent = 'nothing';
    drawWave();
  }
  function play(position) {
    if (!current || !current.view.playable(position)) return;
    const view = current.view;
    const [start, end] = view.data(position);
    const mime = view.type(position) === 'ogg' ? 'audio/ogg' : 'audio/wav';
    // A replaced entry plays its new track.
    const replaced = current.replaced.get(position);
    const slice = replaced ? replaced.file.slice(0, replaced.file.size, mime) : current.file.slice(start, end, mime);
    const info = replaced ? { ...view.row(position), ...replaced.row } : view.row(position);
    stopPlayback();
    showMessage('');
    playing = position;
    audioUrl = URL.createObjectURL(slice);
    ui.audio.src = audioUrl;
    ui.now.textContent = view.row(position).name;
    ui.player.hidden = false;
    ui.audio.play().catch((e) => { if (playing === position && e.name !== 'AbortError') showMessage(`Cannot play: ${readError(e)}`); });
    scheduleRender();
    loadWaveform(position, slice, info);
  }
  // What decoding the whole track at `rate` takes, from the format the
  // module read: Infinity when its length or channels are not known. A WAV
  // holds at least a byte per sample of each channel, whatever its header
  // says its byte rate is, which bounds it by its size too.
  function decodedBytes(r, size, rate) {
    const seconds = r.duration === '' ? NaN : Number(r.duration);
    if (!(seconds >= 0 && r.channels > 0 && r.sampleRate > 0)) return Infinity;
    const byLength = seconds * rate * r.channels * 4;
    return r.type === 'wav' ? Math.max(byLength, size * 4 * rate / r.sampleRate) : byLength;
  }
  function noWaveform(text) {
    ui.wavenote.textContent = `No waveform: ${text}. The track plays without one.`;
    ui.wavenote.hidden = false;
  }
  async function loadWaveform(position, slice, info) {
    if (slice.size > WAVEFORM_FILE_LIMIT) {
      noWaveform(`the track is ${shortBytes(slice.size)}, more than the ${shortBytes(WAVEFORM_FILE_LIMIT)} drawn`);
      return;
    }
    const context = new OfflineAudioContext(1, 1, WAVEFORM_RATE);
    const decoded = decodedBytes(info, slice.size, context.sampleRate);
    if (decoded === Infinity) { noWaveform('its length is not known'); return; }
    if (decoded > WAVEFORM_DECODED_LIMIT) {
      noWaveform(`drawing it would take ${shortBytes(decoded)} of memory, more than the ${shortBytes(WAVEFORM_DECODED_LIMIT)} allowed`);
      return;
    }
    try {
      const bytes = await slice.arrayBuffer();
      const audio = await context.decodeAudioData(bytes);
      if (playing !== position) return;
      waveform = { peaks: peaks(audio, 2048) };
      drawWave();
    } catch (e) {
      if (playing === position && e.name === 'NotReadableError') showMessage(`Cannot read "${current.file.name}": ${readError(e)}`);
    }
  }
  // Largest magnitude over all channels per column.
  function peaks(audio, columns) {
    const out = new Float32Array(columns);
    const n = audio.length;
    for (let ch = 0; ch < audio.numberOfChannels; ++ch) {
      const data = audio.getChannelData(ch);
      for (let c = 0; c < columns; ++c) {
        const from = Math.floor(c * n / columns), to = Math.floor((c + 1) * n / columns);
        let m = out[c];
        for (let i = from; i < to; ++i) { const v = Math.abs(data[i]); if (v > m) m = v; }
        out[c] = m;
      }
    }
    return out;
  }
  function drawWave() {
    const canvas = ui.wave;
    const width = Math.max(1, Math.round(canvas.clientWidth * devicePixelRatio));
    const height = Math.max(1, Math.round(canvas.clientHeight * devicePixelRatio));
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const g = canvas.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, width, height);
    const duration = ui.audio.duration;
    const at = playing >= 0 && duration > 0 ? ui.audio.currentTime / duration : 0;
    if (waveform) {
      const p = waveform.peaks, mid = height / 2;
      for (let x = 0; x < width; ++x) {
        const v = p[Math.min(p.length - 1, Math.floor(x * p.length / width))];
        g.fillStyle = x / width <= at ? '#00ff00' : '#008000';
        const h = Math.max(1, v * mid);
        g.fillRect(x, mid - h, 1, 2 * h);
      }
    }
    if (playing >= 0) {
      g.fillStyle = '#f00';
      g.fillRect(Math.floor(at * width), 0, Math.max(1, devicePixelRatio), height);
    }
  }
  function tick() {
    if (playing >= 0 && !ui.audio.paused) drawWave();
    requestAnimationFrame(tick);
  }
  requestAnimationFrame(tick);
  ui.wave.addEventListener('click', (ev) => {
    const d = ui.audio.duration;
    if (playing < 0 || !(d > 0)) return;
    const box = ui.wave.getBoundingClientRect();
    ui.audio.currentTime = Math.max(0, Math.min(1, (ev.clientX - box.left) / box.width)) * d;
    drawWave();
  });
  ui.audio.addEventListener('seeked', drawWave);
  ui.audio.addEventListener('ended', () => {
    if (!ui.playall.checked || !current) return;
    const order = current.visible;
    const at = order.indexOf(playing);
    for (let i = at + 1; i < order.length; ++i) {
      if (current.view.playable(order[i])) {
        select(i);
        play(order[i]);
        return;
      }
    }
  });
  ui.audio.addEventListener('error', () => {
    if (playing < 0 || !ui.audio.getAttribute('src')) return;
    showMessage(`Cannot play "${current.view.row(playing).name}": the browser could not read or decode it` +
      ' (has the archive changed since it was opened?).');
  });
  function togglePlay(position) {
    if (position === playing && ui.audio.getAttribute('src')) {
      if (ui.audio.paused) ui.audio.play().catch(() => {}); else ui.audio.pause();
    } else {
      play(position);
    }
  }

  // Downloads. The page hands the browser a Blob and cannot see the
  // download itself: it says the download started, and what it holds.
  const KEEP = 'keep the archive unchanged until your browser has finished';
  function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    // The download holds the blob itself once started.
    setTimeout(() => URL.revokeObjectURL(url), 10 * 60 * 1000);
  }
  async function save(position) {
    if (!current || position < 0) return;
    const view = current.view;
    if (!view.saveable(position)) {
      const problem = view.row(position).problem;
      showMessage(problem ? `Cannot save entry ${position}: ${problem}.` : 'Still reading the entries\' types; try again in a moment.');
      return;
    }
    // What "Save archive" would put in: a replaced entry's new data.
    const [start, end] = view.data(position);
    const replaced = current.replaced.get(position);
    const from = replaced ? replaced.file : current.file;
    const slice = replaced ? from.slice(0, from.size, 'application/octet-stream')
      : current.file.slice(start, end, 'application/octet-stream');
    try {
      // A file that changed since it was opened fails here, not in the download.
      await from.slice(0, 1).arrayBuffer();
    } catch (e) {
      showMessage(`Cannot read "${replaced ? replaced.name : current.file.name}": ${readError(e)}`);
      return;
    }
    showMessage('');
    const name = view.saveName(position);
    download(slice, name);
    if (!busy) ui.progress.textContent = `Download started: ${name}, ${shortBytes(slice.size)}; ${KEEP}.`;
  }

  // CRC-32 (as zip uses it) from libpak, through the module: of `bytes`
  // (after bytes whose CRC was `crc`), and of consecutive byte arrays in
  // one call.
  function crc32(bytes, crc = 0) { return mod.crc32(crc, toModule(bytes)); }
  function crc32Each(list) {
    const buffer = inbox.buffer(list.reduce((n, d) => n + d.length, 0));
    let at = 0;
    for (const d of list) { buffer.set(d, at); at += d.length; }
    return mod.crc32Each(inbox, list.map((d) => d.length));
  }

  // Workers that read slices of the file and return their CRCs; made on
  // the first zip, kept for the next. Each runs the module too (its script,
  // a few hundred KiB, is in the page): libpak's CRC-32 is the only one.
  // Few: the browser hands out the file's bytes no faster to more of them,
  // and each holds tens of MiB of read buffers until its own garbage
  // collection.
  const CRC_CHUNK = 4 << 20;
  const CHUNKS_PER_WORKER = 2;  // one read while the other is summed
  let crcWorkers = null;
  function startCrcWorkers() {
    if (crcWorkers) return crcWorkers;
    const source = `${document.getElementById('module').textContent}
      (() => {
        'use strict';
        const ready = createGravemire().then((m) => ({ m, inbox: new m.Inbox() }));
        onmessage = async (ev) => {
          const { id, file, start, end } = ev.data;
          try {
            const [{ m, inbox }, buffer] = await Promise.all([ready, file.slice(start, end).arrayBuffer()]);
            inbox.buffer(buffer.byteLength).set(new Uint8Array(buffer));
            postMessage({ id, crc: m.crc32(0, inbox), length: buffer.byteLength });
          } catch (e) {
            postMessage({ id, error: (e && e.message) || String(e) });
          }
        };
      })();`;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    const n = Math.max(2, Math.min(4, (navigator.hardwareConcurrency || 4) - 1));
    crcWorkers = [];
    try {
      for (let k = 0; k < n; ++k) crcWorkers.push(new Worker(url));
    } catch (e) {
      for (const w of crcWorkers) w.terminate();
      crcWorkers = [];  // none allowed here: the page's own thread does it
    }
    return crcWorkers;
  }

  // CRC-32 of each of `ranges`, in chunks of CRC_CHUNK bytes spread over the
  // workers, the chunks of a range combined in order. `onBytes(n)` after
  // each chunk.
  async function checksums(file, ranges, onBytes) {
    const chunks = [];
    ranges.forEach((r, k) => {
      for (let at = r.start; at < r.end; at += CRC_CHUNK) chunks.push({ k, start: at, end: Math.min(r.end, at + CRC_CHUNK) });
    });
    const results = new Array(chunks.length);
    const workers = startCrcWorkers();
    if (workers.length === 0) {
      for (let c = 0; c < chunks.length; ++c) {
        const bytes = await read(file, chunks[c].start, chunks[c].end);
        results[c] = { crc: crc32(bytes), length: bytes.length };
        await onBytes(bytes.length);
      }
    } else {
      await new Promise((resolve, reject) => {
        let next = 0, done = 0, failed = false;
        const give = (w) => {
          if (next < chunks.length) {
            const c = chunks[next];
            w.postMessage({ id: next++, file, start: c.start, end: c.end });
          }
        };
        for (const w of workers) {
          w.onmessage = (ev) => {
            if (failed) return;
            const { id, crc, length, error } = ev.data;
            if (error !== undefined || length !== chunks[id].end - chunks[id].start) {
              failed = true;
              reject(new Error(error !== undefined ? error : 'the file is shorter than when it was opened'));
              return;
            }
            results[id] = { crc, length };
            onBytes(length);
            if (++done === chunks.length) resolve(); else give(w);
          };
          w.onerror = (ev) => { ev.preventDefault(); if (!failed) { failed = true; reject(new Error(ev.message)); } };
        }
        if (chunks.length === 0) { resolve(); return; }
        for (let round = 0; round < CHUNKS_PER_WORKER; ++round) for (const w of workers) give(w);
      }).catch((e) => {
        // Late answers of a failed run must not reach the next one.
        for (const w of workers) w.terminate();
        crcWorkers = null;
        throw e;
      });
    }
    const crcs = new Array(ranges.length).fill(0);
    chunks.forEach((c, i) => {
      crcs[c.k] = c.start === ranges[c.k].start ? results[i].crc
        : mod.crc32Combine(crcs[c.k], results[i].crc, results[i].length);
    });
    return crcs;
  }

  // A stored zip: headers and directory from the module. Large entries go
  // in as slices of the file, so they are never in memory; small ones are
  // read a batch at a time and copied into the zip's own parts, as a slice
  // each costs the browser more than the bytes. Entries sharing their data
  // are summed once. The work goes in steps that let the page answer.
  const SMALL_ENTRY = 64 << 10;
  const BATCH_BYTES = 4 << 20;
  const BATCH_ITEMS = 4096;
  const BATCH_READS_IN_FLIGHT = 8;
  const STEP_MS = 40;
  const pause = () => new Promise((r) => setTimeout(r, 0));

  // Bytes of each of `ranges` (all small), read as few spans of the file
  // as cover them.
  async function readSmall(file, ranges) {
    const order = ranges.map((r, k) => k).sort((a, b) => ranges[a].start - ranges[b].start);
    const spans = [];
    for (const k of order) {
      const r = ranges[k], last = spans[spans.length - 1];
      if (last && r.start <= last.end + SMALL_ENTRY && Math.max(last.end, r.end) - last.start <= 2 * BATCH_BYTES) {
        last.end = Math.max(last.end, r.end);
        last.members.push(k);
      } else {
        spans.push({ start: r.start, end: r.end, members: [k] });
      }
    }
    const out = new Array(ranges.length);
    let next = 0;
    const worker = async () => {
      while (next < spans.length) {
        const span = spans[next++];
        const bytes = await read(file, span.start, span.end);
        if (bytes.length !== span.end - span.start) throw new Error('the file is shorter than when it was opened');
        for (const k of span.members) out[k] = bytes.subarray(ranges[k].start - span.start, ranges[k].end - span.start);
      }
    };
    await Promise.all(Array.from({ length: Math.min(BATCH_READS_IN_FLIGHT, spans.length) }, worker));
    return out;
  }

  // "Save all as zip", in steps: the members and their data ranges, the
  // large ones' checksums, the zip's parts, the download.
  async function saveZip() {
    if (!current || !current.inspected || busy) return;
    const state = current;
    busy = true;
    updateButtons();
    setState('zipping');
    ui.progress.textContent = `Preparing ${ZIP_NAME}…`;
    const zip = new mod.StoredZip();
    try {
      const plan = zipMembers(state);
      if (plan.length === 0) { ui.progress.textContent = ''; showMessage('No entry here can be saved.'); return; }
      const maybePause = pauser();
      const { ranges, itemRange } = await zipRanges(state.view, plan, maybePause);
      const largeCrc = await largeChecksums(state.file, ranges);
      const parts = await zipParts(zip, state.file, plan, ranges, itemRange, largeCrc, maybePause);
      const blob = new Blob(parts, { type: 'application/zip' });
      // A file changed meanwhile fails here, not in the download.
      await state.file.slice(0, 1).arrayBuffer();
      download(blob, ZIP_NAME);
      const left = state.visible.length - plan.length;
      const files = `${plan.length} ${plan.length === 1 ? 'file' : 'files'}`;
      ui.progress.textContent = `Download started: ${ZIP_NAME}, ${files}, ${shortBytes(blob.size)}; ${KEEP}.` +
        (left > 0 ? ` ${left} ${left === 1 ? 'entry' : 'entries'} with problems left out.` : '');
    } catch (e) {
      ui.progress.textContent = '';
      showMessage(sentences(`Cannot read "${state.file.name}": ${readError(e)}`, 'No zip was saved'));
    } finally {
      zip.delete();
      busy = false;
      updateButtons();
      setState(state === current ? 'ready' : document.body.dataset.state);
    }
  }
  // The zip's members, in order: [{position, name}] of the shown entries
  // that can be saved.
  function zipMembers(state) {
    const members = state.view.zipPlan(state.visible);
    const names = members.names.split('\0');
    return Array.from(members.positions, (position, k) => ({ position, name: names[k] }));
  }
  // A function that lets the page answer when the work has held it for
  // STEP_MS.
  function pauser() {
    let step = performance.now();
    return async () => {
      if (performance.now() - step < STEP_MS) return;
      await pause();
      step = performance.now();
    };
  }
  // The distinct data ranges of the members ({start, end}), and for each
  // member the index of its range: entries sharing their data are summed once.
  async function zipRanges(view, plan, maybePause) {
    const ranges = [], rangeOf = new Map(), itemRange = [];
    for (const item of plan) {
      const [start, end] = view.data(item.position);
      const key = `${start}:${end}`;
      if (!rangeOf.has(key)) { rangeOf.set(key, ranges.length); ranges.push({ start, end }); }
      itemRange.push(rangeOf.get(key));
      await maybePause();
    }
    return { ranges, itemRange };
  }
  const isLarge = (r) => r.end - r.start >= SMALL_ENTRY;
  // The large ranges' CRCs (range index -> CRC), first: their headers come
  // before them. The progress line counts the MiB.
  async function largeChecksums(file, ranges) {
    const large = [];
    ranges.forEach((r, k) => { if (isLarge(r)) large.push(k); });
    const largeCrc = new Map();
    if (large.length === 0) return largeCrc;
    const total = large.reduce((n, k) => n + ranges[k].end - ranges[k].start, 0);
    let done = 0, shown = 0;
    const mib = (n) => Math.round(n / 1048576);
    const crcs = await checksums(file, large.map((k) => ranges[k]), (n) => {
      done += n;
      if (done - shown >= 32 << 20 || done === total) {
        shown = done;
        ui.progress.textContent = `Preparing ${ZIP_NAME}: checksums of ${mib(done)} of ${mib(total)} MiB…`;
      }
    });
    large.forEach((k, i) => largeCrc.set(k, crcs[i]));
    return largeCrc;
  }
  // The parts of the zip's Blob, in order: a large member's header and a
  // slice of the file; a batch of small members copied into one array; the
  // central directory last.
  async function zipParts(zip, file, plan, ranges, itemRange, largeCrc, maybePause) {
    const parts = [];
    for (let i = 0; i < plan.length;) {
      if (isLarge(ranges[itemRange[i]])) {
        const r = ranges[itemRange[i]];
        parts.push(zip.member(plan[i].name, largeCrc.get(itemRange[i]), r.end - r.start), file.slice(r.start, r.end));
        ++i;
        await maybePause();
        continue;
      }
      const j = smallBatchEnd(plan, ranges, itemRange, i);
      parts.push(await smallBatch(zip, file, plan, ranges, itemRange, i, j, maybePause));
      i = j;
      ui.progress.textContent = `Preparing ${ZIP_NAME}: ${i} of ${plan.length} files…`;
      await maybePause();
    }
    parts.push(zip.finish());
    return parts;
  }
  // A batch: the small members from `i` on, up to BATCH_ITEMS of them or
  // BATCH_BYTES of distinct data; where it ends.
  function smallBatchEnd(plan, ranges, itemRange, i) {
    let j = i, bytes = 0;
    const seen = new Set();
    while (j < plan.length && j - i < BATCH_ITEMS && bytes < BATCH_BYTES && !isLarge(ranges[itemRange[j]])) {
      const k = itemRange[j];
      if (!seen.has(k)) {
        seen.add(k);
        bytes += ranges[k].end - ranges[k].start;
      }
      ++j;
    }
    return j;
  }
  // Members [i, j) as one array: each header, then its data.
  async function smallBatch(zip, file, plan, ranges, itemRange, i, j, maybePause) {
    const batchRanges = [], inBatch = new Map();
    for (let m = i; m < j; ++m) {
      const k = itemRange[m];
      if (!inBatch.has(k)) { inBatch.set(k, batchRanges.length); batchRanges.push(ranges[k]); }
    }
    const data = await readSmall(file, batchRanges);
    const crcs = crc32Each(data);
    const pieces = [];
    let length = 0;
    for (let m = i; m < j; ++m) {
      const b = inBatch.get(itemRange[m]);
      const header = zip.member(plan[m].name, crcs[b], data[b].length);
      pieces.push(header, data[b]);
      length += header.length + data[b].length;
      if ((m - i) % 256 === 255) await maybePause();
    }
    const part = new Uint8Array(length);
    let at = 0;
    for (const p of pieces) { part.set(p, at); at += p.length; }
    return part;
  }

  // Replacing entries: the same pre-flight as pakx replace (in the module),
  // and the new archive as pakx replace -o writes it: the module's plan,
  // made into a Blob of slices of the archive, the replacement files and
  // the few changed bytes, so nothing large is ever in memory.
  const REPLACE_CHUNK = 4 << 20;
  let replacing = -1;     // the entry whose file is being picked
  let confirmed = null;   // what "Replace anyway" does
  function hideConfirm() { ui.confirm.hidden = true; confirmed = null; if (page.closeOffer) page.closeOffer(); }
  function askConfirm(text, then) {
    ui.confirmtext.textContent = text;
    confirmed = then;
    ui.confirm.hidden = false;
    ui.accept.focus();
  }
  function pickReplacement(position) {
    if (!current || busy || !current.view.saveable(position)) return;
    replacing = position;
    ui.replacefile.click();
  }
  async function sameBytes(archive, start, file) {
    for (let at = 0; at < file.size; at += REPLACE_CHUNK) {
      const end = Math.min(file.size, at + REPLACE_CHUNK);
      const [a, b] = await Promise.all([read(archive, start + at, start + end), read(file, at, end)]);
      if (a.length !== b.length) return false;
      for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    }
    return true;
  }
  async function crcOf(file, start, end) {
    let crc = 0;
    for (let at = start; at < end; at += REPLACE_CHUNK) {
      const bytes = await read(file, at, Math.min(end, at + REPLACE_CHUNK));
      if (bytes.length !== Math.min(end, at + REPLACE_CHUNK) - at) throw new Error('the file is shorter than when it was opened');
      crc = crc32(bytes, crc);
    }
    return crc;
  }
  // What the plan refuses with `size` bytes for entry `position` besides the
  // replacements taken so far (a size past 2^31 - 1, data that would lie
  // past byte 2^31), known before a byte of the file is read. Save plans
  // again with the checksums.
  function planRefusals(state, position, size) {
    const list = [];
    for (const [p, r] of state.replaced) if (p !== position) list.push({ entry: p, size: r.file.size, identical: false, crc: 0 });
    list.push({ entry: position, size, identical: false, crc: 0 });
    list.sort((a, b) => a.entry - b.entry);
    const rewrite = new mod.Rewrite(state.view);
    try {
      const plan = rewrite.plan(list, state.codePage);
      return plan.refused ? plan.problems : [];
    } finally {
      rewrite.delete();
    }
  }
  // `made`: {name, summary} when `file` is what a conversion of the file
  // named so made; a file that does not fit as it is is offered for
  // conversion (page.offerConversion) unless it is one.
  async function checkReplacement(state, position, file, made = null) {
    const view = state.view;
    const label = `entry ${position} '${view.row(position).name}'`;
    const kept = `${label} is kept as it is`;
    showMessage('');
    hideConfirm();
    // An empty file is the pre-flight's to name.
    const refused = file.size > 0 ? planRefusals(state, position, file.size) : [];
    if (refused.length > 0) {
      showMessage(sentences(...refused, kept));
      return;
    }
    let verdict;
    const check = new mod.Preflight(view, position, file.name, file.size);
    try {
      for (let at = 0; at < file.size && check.wantsMore(); at += REPLACE_CHUNK)
        check.feed(toModule(await read(file, at, Math.min(file.size, at + REPLACE_CHUNK))));
      verdict = check.finish();
    } catch (e) {
      if (state === current) showMessage(sentences(`Cannot read "${file.name}": ${readError(e)}`, kept));
      return;
    } finally {
      check.delete();
    }
    if (state !== current) return;
    if (verdict.refusals.length > 0) {
      showMessage(sentences(...verdict.refusals, kept));
      if (!made && page.offerConversion) page.offerConversion(state, position, file);
      return;
    }
    const [start, end] = view.data(position);
    let same = false;
    try {
      same = file.size === end - start && await sameBytes(state.file, start, file);
    } catch (e) {
      if (state === current) showMessage(sentences(`Cannot read "${file.name}": ${readError(e)}`, kept));
      return;
    }
    if (state !== current) return;
    const unfitting = made || same || verdict.mismatches.length > 0 || !page.unfitting ? ''
      : await page.unfitting(state, position, file);
    if (state !== current) return;
    if (unfitting) {
      showMessage(sentences(unfitting, kept));
      page.offerConversion(state, position, file);
      return;
    }
    const take = () => {
      if (state !== current) return;
      if (same) {
        state.replaced.delete(position);
        showMessage(`"${file.name}" holds the same bytes as ${label}: nothing to replace.`);
      } else {
        const seconds = verdict.duration === '' ? null : Number(verdict.duration);
        const name = made ? made.name : file.name;
        state.replaced.set(position, {
          file, name,
          row: {
            size: file.size, sizeKnown: true, channels: verdict.channels, sampleRate: verdict.sampleRate,
            duration: seconds === null ? '' : mod.lengthText(seconds).seconds,
            length: seconds === null ? '' : mod.lengthText(seconds).clock,
          },
        });
        const n = state.replaced.size;
        ui.progress.textContent = sentences(`${label} replaced by "${name}" (${n} ${n === 1 ? 'entry' : 'entries'} ` +
          'replaced): Save archive to keep it') + (made && made.summary ? ` ${made.summary}` : '');
      }
      if (playing === position) stopPlayback();
      updateButtons();
      render();
    };
    if (verdict.mismatches.length > 0 && !same) {
      askConfirm(sentences(verdict.mismatches.join('; '), 'The game may play it too fast, too slow or not at all',
        `Replace ${label} anyway?`), take);
      if (!made && page.offerConversion) page.offerConversion(state, position, file);
      return;
    }
    take();
    // As it is; converting it still chooses its loop or loudness.
    if (!made && !same && page.offerConversion) page.offerConversion(state, position, file, true);
  }

  // Undo: the entry holds its own data again.
  function undoReplacement(position) {
    if (!current || busy || !current.replaced.has(position)) return;
    const gone = current.replaced.get(position).name;
    current.replaced.delete(position);
    if (playing === position) stopPlayback();
    hideConfirm();
    showMessage('');
    const n = current.replaced.size;
    ui.progress.textContent = sentences(`Entry ${position} '${current.view.row(position).name}' has its own data again, ` +
      `not "${gone}" (${n} ${n === 1 ? 'entry' : 'entries'} replaced)`);
    updateButtons();
    render();
  }
  function replaceOrUndo(position) {
    if (current && current.replaced.has(position)) undoReplacement(position); else pickReplacement(position);
  }

  // A piece of the plan (bindings.cpp) as a part of a Blob: a slice of the
  // archive, a replacement's whole file, or the new bytes.
  function piecePart(piece, archive, files) {
    switch (piece.kind) {
      case 'old': return archive.slice(piece.from, piece.from + piece.size);
      case 'replacement': return files[piece.replacement];
      case 'bytes': return piece.bytes;
    }
    throw new Error(`a piece of kind ${piece.kind}`);
  }
  async function saveArchive() {
    if (!current || busy || current.replaced.size === 0) return;
    const state = current;
    const name = state.file.name;
    busy = true;
    updateButtons();
    render();
    setState('rewriting');
    ui.progress.textContent = `Preparing ${name}…`;
    const rewrite = new mod.Rewrite(state.view);
    const replaced = [...state.replaced].sort((x, y) => x[0] - y[0]);
    // The browser refuses to read a file that changed after it was chosen,
    // and a download holding one never arrives: each file is tried before
    // the work and again just before the download, and every read names
    // its file.
    const archiveLost = { what: `Cannot read "${name}": it changed after it was opened, or is gone`, again: '' };
    const replacementLost = (position, file) => ({
      what: `Cannot read "${file.name}", the new data of entry ${position} '${state.view.row(position).name}': ` +
        'it changed after it was checked, or is gone',
      again: 'Choose it again with "Replace…"',
    });
    const named = async (lost, work) => {
      try {
        return await work();
      } catch (e) {
        throw Object.assign(new Error(e && e.name === 'NotReadableError' ? lost.what : `${lost.what} (${readError(e)})`),
          { again: lost.again, named: true });
      }
    };
    const probeAll = async () => {
      await named(archiveLost, () => state.file.slice(0, 1).arrayBuffer());
      for (const [position, r] of replaced) await named(replacementLost(position, r.file), () => r.file.slice(0, 1).arrayBuffer());
    };
    try {
      await probeAll();
      // Bytes 28-31: what the entries hold there decides what the new ones hold.
      for (let w = rewrite.wanted(); w >= 0; w = rewrite.wanted()) {
        const [start, end] = state.view.data(w);
        rewrite.give(w, await named(archiveLost, () => crcOf(state.file, start, end)));
      }
      const withCrc = rewrite.relation() === 'crc32';
      const list = [], files = [];
      for (const [position, r] of replaced) {
        const crc = withCrc ? await named(replacementLost(position, r.file), () => crcOf(r.file, 0, r.file.size)) : 0;
        list.push({ entry: position, size: r.file.size, identical: false, crc });
        files.push(r.file);
      }
      const plan = rewrite.plan(list, state.codePage);
      if (plan.refused) {
        ui.progress.textContent = '';
        showMessage(sentences(...plan.problems, 'No archive was saved'));
        return;
      }
      const blob = new Blob(plan.pieces.map((p) => piecePart(p, state.file, files)), { type: 'application/octet-stream' });
      if (blob.size !== plan.newSize) throw new Error('a file changed since it was checked');
      // A file changed meanwhile fails here, not in the download.
      await probeAll();
      download(blob, name);
      const n = list.length;
      ui.progress.textContent = `Download started: ${name}, ${shortBytes(blob.size)}, ${n} ${n === 1 ? 'entry' : 'entries'} ` +
        `replaced. It goes into the game's data folder in place of ${name}: keep the original first ` +
        `(rename it ${name}.orig); ${KEEP}.`;
    } catch (e) {
      ui.progress.textContent = '';
      showMessage(e && e.named ? sentences(e.message, e.again, 'No archive was saved')
        : sentences(`Cannot read: ${readError(e)}`, 'No archive was saved'));
    } finally {
      rewrite.delete();
      busy = false;
      updateButtons();
      render();
      setState(state === current ? 'ready' : document.body.dataset.state);
    }
  }

  // What the features' scripts may use, and the hooks they set.
  const page = {
    get current() { return current; }, showMessage, sentences, readError, checkReplacement,
    offerConversion: null,  // (state, position, file, tookAsIs): the file does not fit as it is, or went in so
    unfitting: null,        // async (state, position, file): why what the pre-flight passed does not fit, or ''
    closeOffer: null,       // the question about a replacement is gone
    mod, read, toModule, crc32, crcOf, download, shortBytes, KEEP, onButtons: buttonHooks,
    busy: () => busy,
    setBusy(b) { busy = b; updateButtons(); },
  };
  for (const feature of pageFeatures) feature(page);

  // Events.
  ui.open.addEventListener('click', () => ui.file.click());
  ui.file.addEventListener('change', () => {
    const f = ui.file.files[0];
    ui.file.value = '';
    if (f) openFile(f);
  });
  ui.codepage.addEventListener('change', () => { if (current) openFile(current.file); });
  document.addEventListener('dragover', (ev) => { ev.preventDefault(); document.body.classList.add('dragging'); });
  document.addEventListener('dragleave', (ev) => { if (!ev.relatedTarget) document.body.classList.remove('dragging'); });
  document.addEventListener('drop', (ev) => {
    ev.preventDefault();
    document.body.classList.remove('dragging');
    const f = ev.dataTransfer && ev.dataTransfer.files[0];
    if (f) openFile(f);
  });
  ui.filter.addEventListener('input', applyFilter);
  ui.play.addEventListener('click', () => togglePlay(selectedPosition()));
  ui.save.addEventListener('click', () => save(selectedPosition()));
  ui.zip.addEventListener('click', saveZip);
  ui.savearchive.addEventListener('click', saveArchive);
  // Features in their own scripts (page-*.js), with what they use of this one.
  gravemireMods({ mod, ui, current: () => current, busy: () => busy, crcOf, download, showMessage, sentences, readError,
    shortBytes, checkReplacement, hideConfirm, piecePart, refresh: () => { updateButtons(); render(); } });
  ui.replace.addEventListener('click', () => replaceOrUndo(selectedPosition()));
  ui.replacefile.addEventListener('change', () => {
    const f = ui.replacefile.files[0];
    ui.replacefile.value = '';
    if (f && current && replacing >= 0) checkReplacement(current, replacing, f);
  });
  ui.accept.addEventListener('click', () => { const yes = confirmed; hideConfirm(); if (yes) yes(); });
  ui.reject.addEventListener('click', () => { hideConfirm(); showMessage('The entry is kept as it is.'); });
  ui.body.addEventListener('scroll', scheduleRender);
  window.addEventListener('resize', () => { measureRows(); scheduleRender(); drawWave(); });
  ui.body.addEventListener('click', (ev) => {
    const row = ev.target.closest('.row');
    if (!row || row.dataset.i === undefined) return;
    const i = Number(row.dataset.i), position = Number(row.dataset.position);
    select(i);
    ui.table.focus({ preventScroll: true });
    if (ev.target.closest('button')) {
      const what = ev.target.textContent;
      if (what === 'Play') togglePlay(position);
      else if (what === 'Replace…' || what === 'Undo') replaceOrUndo(position);
      else save(position);
    }
  });
  ui.body.addEventListener('dblclick', (ev) => {
    const row = ev.target.closest('.row');
    if (row && row.dataset.position !== undefined && !ev.target.closest('button')) play(Number(row.dataset.position));
  });
  document.addEventListener('keydown', (ev) => {
    if (!current || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const inFilter = ev.target === ui.filter;
    const elsewhere = !inFilter && ev.target !== ui.table && ev.target !== document.body && ev.target !== ui.body;
    if (elsewhere) return;
    const page = Math.max(1, Math.floor(ui.body.clientHeight / rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (ev.key in moves) select(selected + moves[ev.key]);
    else if (ev.key === 'Home' && !inFilter) select(0);
    else if (ev.key === 'End' && !inFilter) select(current.visible.length - 1);
    else if (ev.key === ' ' && !inFilter) togglePlay(selectedPosition());
    else if (ev.key === 'Enter') save(selectedPosition());
    else return;
    ev.preventDefault();
  });
  measureRows();
  setState('empty');
  drawWave();
})();
