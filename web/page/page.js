// The page: file picking, slicing, playback, downloads and the table. Every
// field of the archive is read by the WebAssembly module; this script only
// moves the byte ranges it asks for and shows what it returns.
'use strict';

(async () => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    open: $('open'), file: $('file'), codepage: $('codepage'), count: $('count'), total: $('total'),
    message: $('message'), now: $('now'), audio: $('audio'), wave: $('wave'), playall: $('playall'),
    filter: $('filter'), shown: $('shown'), play: $('play'), save: $('save'), zip: $('zip'),
    progress: $('progress'), table: $('table'), body: $('body'), spacer: $('spacer'),
  };
  const ROW_HEIGHT = 24;
  const READS_IN_FLIGHT = 4;
  const WINDOWS_PER_ASK = 16;
  const CRC_CHUNK = 16 << 20;
  const CRC_READS_IN_FLIGHT = 3;
  const WAVEFORM_LIMIT = 64 << 20;  // bytes; longer tracks play without a waveform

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
  let current = null;  // {file, view, visible: Uint32Array, inspected}
  let selected = -1;   // index into current.visible
  let playing = -1;    // entry position
  let audioUrl = null;
  let waveform = null; // {peaks: Float32Array, position}
  let busy = false;    // a zip is being made
  let opening = 0;     // the latest open; an older one that ends later is dropped

  function setState(s) { document.body.dataset.state = s; }
  function showMessage(text) { ui.message.textContent = text; ui.message.hidden = !text; }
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
    if (busy) { showMessage('Wait for the zip to be made before opening another archive.'); return; }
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
        return;
      }
    } catch (e) {
      if (view) view.delete();
      if (ticket === opening) showMessage(`Cannot read "${file.name}": ${readError(e)}`);
      return;
    } finally {
      directory.delete();
    }
    stopPlayback();
    if (current) current.view.delete();
    current = { file, view, visible: new Uint32Array(0), inspected: false };
    selected = -1;
    showMessage('');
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
    ui.spacer.style.height = `${n * ROW_HEIGHT}px`;
    updateButtons();
    scrollToSelected();
    scheduleRender();
  }

  function selectedPosition() { return current && selected >= 0 ? current.visible[selected] : -1; }

  function updateButtons() {
    const p = selectedPosition();
    ui.play.disabled = !(p >= 0 && current.view.playable(p));
    ui.save.disabled = !(p >= 0 && current.view.saveable(p));
    ui.zip.disabled = busy || !current || !current.inspected || current.visible.length === 0;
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
    const save = document.createElement('button');
    save.type = 'button';
    save.textContent = 'Save';
    save.tabIndex = -1;
    act.append(play, save);
    row.appendChild(act);
    cells.play = play;
    cells.save = save;
    row.cells_ = cells;
    ui.body.appendChild(row);
    return row;
  }
  function render() {
    const n = current ? current.visible.length : 0;
    const top = ui.body.scrollTop;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT));
    const shown = Math.min(n - first, Math.ceil(ui.body.clientHeight / ROW_HEIGHT) + 1);
    while (rowPool.length < shown) rowPool.push(makeRow());
    for (let k = 0; k < rowPool.length; ++k) {
      const row = rowPool[k];
      if (k >= shown) { row.hidden = true; continue; }
      const i = first + k;
      const position = current.visible[i];
      const r = current.view.row(position);
      const c = row.cells_;
      row.hidden = false;
      row.style.top = `${i * ROW_HEIGHT}px`;
      row.dataset.i = i;
      row.dataset.position = position;
      c.index.textContent = r.index;
      c.name.textContent = r.name;
      c.name.title = r.problem ? `${r.name}: ${r.problem}` : r.name;
      c.type.textContent = r.type;
      c.size.textContent = r.sizeKnown ? r.size : '?';
      c.dur.textContent = r.duration;
      c.ch.textContent = r.channels || '';
      c.rate.textContent = r.sampleRate || '';
      c.problem.textContent = r.problem;
      c.play.disabled = !current.view.playable(position);
      c.save.disabled = !current.view.saveable(position);
      row.classList.toggle('selected', i === selected);
      row.classList.toggle('bad', r.problem !== '');
      row.classList.toggle('playing', position === playing);
      row.setAttribute('aria-selected', i === selected ? 'true' : 'false');
    }
  }
  function scrollToSelected() {
    if (selected < 0) return;
    const top = selected * ROW_HEIGHT, h = ui.body.clientHeight;
    if (top < ui.body.scrollTop) ui.body.scrollTop = top;
    else if (top + ROW_HEIGHT > ui.body.scrollTop + h) ui.body.scrollTop = top + ROW_HEIGHT - h;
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
    ui.now.textContent = 'nothing';
    drawWave();
  }
  function play(position) {
    if (!current || !current.view.playable(position)) return;
    const view = current.view;
    const [start, end] = view.data(position);
    const slice = current.file.slice(start, end, view.type(position) === 'ogg' ? 'audio/ogg' : 'audio/wav');
    stopPlayback();
    showMessage('');
    playing = position;
    audioUrl = URL.createObjectURL(slice);
    ui.audio.src = audioUrl;
    ui.now.textContent = view.row(position).name;
    ui.audio.play().catch((e) => { if (playing === position && e.name !== 'AbortError') showMessage(`Cannot play: ${readError(e)}`); });
    scheduleRender();
    loadWaveform(position, slice);
  }
  async function loadWaveform(position, slice) {
    if (slice.size > WAVEFORM_LIMIT) return;
    try {
      const bytes = await slice.arrayBuffer();
      const audio = await new OfflineAudioContext(1, 1, 44100).decodeAudioData(bytes);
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

  // Downloads.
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
    const [start, end] = view.data(position);
    const slice = current.file.slice(start, end, 'application/octet-stream');
    try {
      // A file that changed since it was opened fails here, not in the download.
      await current.file.slice(0, 1).arrayBuffer();
    } catch (e) {
      showMessage(`Cannot read "${current.file.name}": ${readError(e)}`);
      return;
    }
    showMessage('');
    download(slice, view.saveName(position));
  }
  // CRC-32 of each of `ranges` (sorted or not, shared or not), reading the
  // file in order in chunks of at most CRC_CHUNK bytes, a few at a time;
  // ranges that follow each other are read together.
  async function checksums(file, ranges, onBytes) {
    const reads = [];
    for (let k = 0; k < ranges.length; ++k) {
      const r = ranges[k];
      const last = reads[reads.length - 1];
      let at = r.start;
      if (last && last.end === r.start && last.end - last.start < CRC_CHUNK) {
        const take = Math.min(r.end, last.start + CRC_CHUNK);
        last.end = take;
        last.ranges.push(k);
        at = take;
      }
      for (; at < r.end; at += CRC_CHUNK) reads.push({ start: at, end: Math.min(r.end, at + CRC_CHUNK), ranges: [k] });
    }
    const crcs = new Array(ranges.length).fill(0);
    const pending = [];
    let next = 0;
    const launch = () => {
      while (next < reads.length && pending.length < CRC_READS_IN_FLIGHT) {
        const r = reads[next++];
        pending.push(read(file, r.start, r.end).then((bytes) => ({ r, bytes })));
      }
    };
    launch();
    while (pending.length > 0) {
      const { r, bytes } = await pending.shift();
      launch();
      for (const k of r.ranges) {
        const from = Math.max(r.start, ranges[k].start), to = Math.min(r.end, ranges[k].end);
        crcs[k] = mod.crc32(crcs[k], toModule(bytes.subarray(from - r.start, to - r.start)));
      }
      await onBytes(bytes.length);
    }
    return crcs;
  }

  // A stored zip: headers and directory from the module, the data as slices
  // of the file, so the zip is never in memory. Entries sharing their data
  // are summed once.
  async function saveZip() {
    if (!current || !current.inspected || busy) return;
    const state = current;
    const plan = state.view.zipPlan(Array.from(state.visible));
    if (plan.length === 0) { showMessage('No entry here can be saved.'); return; }
    busy = true;
    updateButtons();
    setState('zipping');
    const left = state.visible.length - plan.length;
    const zip = new mod.StoredZip();
    try {
      const ranges = [], rangeOf = new Map(), itemRange = [];
      for (const item of plan) {
        const [start, end] = state.view.data(item.position);
        const key = `${start}:${end}`;
        if (!rangeOf.has(key)) { rangeOf.set(key, ranges.length); ranges.push({ start, end }); }
        itemRange.push(rangeOf.get(key));
      }
      const total = ranges.reduce((n, r) => n + r.end - r.start, 0);
      let done = 0, shown = 0;
      const crcs = await checksums(state.file, ranges, async (n) => {
        done += n;
        if (done - shown >= 64 << 20 || done === total) {
          shown = done;
          ui.progress.textContent = `Checksums: ${Math.round(done / 1048576)} of ${Math.round(total / 1048576)} MiB`;
          await new Promise((r) => setTimeout(r, 0));
        }
      });
      const parts = [];
      plan.forEach((item, k) => {
        const r = ranges[itemRange[k]];
        parts.push(zip.member(item.name, crcs[itemRange[k]], r.end - r.start), state.file.slice(r.start, r.end));
      });
      parts.push(zip.finish());
      const blob = new Blob(parts, { type: 'application/zip' });
      download(blob, `${state.file.name}.zip`);
      ui.progress.textContent = `Saved ${plan.length} files as ${state.file.name}.zip (${bytesText(blob.size)})` +
        (left > 0 ? `; ${left} ${left === 1 ? 'entry' : 'entries'} with problems left out.` : '.');
    } catch (e) {
      ui.progress.textContent = '';
      showMessage(`Cannot read "${state.file.name}": ${readError(e)}. No zip was saved.`);
    } finally {
      zip.delete();
      busy = false;
      updateButtons();
      setState(state === current ? 'ready' : document.body.dataset.state);
    }
  }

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
  ui.body.addEventListener('scroll', scheduleRender);
  window.addEventListener('resize', () => { scheduleRender(); drawWave(); });
  ui.body.addEventListener('click', (ev) => {
    const row = ev.target.closest('.row');
    if (!row || row.dataset.i === undefined) return;
    const i = Number(row.dataset.i), position = Number(row.dataset.position);
    select(i);
    ui.table.focus({ preventScroll: true });
    if (ev.target.closest('button')) {
      if (ev.target.textContent === 'Play') togglePlay(position); else save(position);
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
    const page = Math.max(1, Math.floor(ui.body.clientHeight / ROW_HEIGHT) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (ev.key in moves) select(selected + moves[ev.key]);
    else if (ev.key === 'Home' && !inFilter) select(0);
    else if (ev.key === 'End' && !inFilter) select(current.visible.length - 1);
    else if (ev.key === ' ' && !inFilter) togglePlay(selectedPosition());
    else if (ev.key === 'Enter') save(selectedPosition());
    else return;
    ev.preventDefault();
  });
  setState('empty');
  drawWave();
})();
