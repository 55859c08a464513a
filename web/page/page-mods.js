// Mods. "Save as mod…": the tracks of "Replace…" as a mod zip, byte for
// byte what `pakx mod create ORIGINAL MODDED -o ARCHIVE-mod.zip` makes of
// the archive that "Save archive" gives: the manifest and zip from the
// module (libpak's mod format), the tracks straight from their files.
// "Apply mod…": mod zips read and checked as `pakx mod apply` checks them,
// each fitting track then put in as "Replace…" puts a file in, so that
// "Save archive" gives what `pakx mod apply -o` writes.
function gravemireMods(page) {
  const { mod, ui } = page;
  const CHUNK = 1 << 20;
  async function bytesOf(file, start, end) {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }
  async function sha256Of(file) {
    const sha = new mod.Sha256();
    try {
      for (let at = 0; at < file.size; at += CHUNK) sha.update(await bytesOf(file, at, Math.min(file.size, at + CHUNK)));
      return sha.hex();
    } finally {
      sha.delete();
    }
  }
  async function saveMod() {
    const state = page.current();
    if (!state || page.busy() || state.replaced.size === 0) return;
    const replaced = [...state.replaced].sort((x, y) => x[0] - y[0]);
    const zipName = `${state.file.name}-mod.zip`;
    ui.progress.textContent = `Preparing ${zipName}…`;
    try {
      const changes = [];
      for (const [position, r] of replaced) {
        const [start, end] = state.view.data(position);
        changes.push({
          position,
          beforeSize: end - start,
          beforeCrc: await page.crcOf(state.file, start, end),
          afterSize: r.file.size,
          afterCrc: await page.crcOf(r.file, 0, r.file.size),
          sha256: await sha256Of(r.file),
          head: await bytesOf(r.file, 0, 12),
        });
      }
      const zip = mod.modZip(state.view, changes, zipName.replace(/\.zip$/, ''), state.codePage);
      if (!zip) {
        ui.progress.textContent = '';
        page.showMessage(page.sentences('The mod would reach 4 GiB, more than its zip holds', 'No mod was saved'));
        return;
      }
      const files = replaced.map(([, r]) => r.file);
      const parts = zip.pieces.map((p) => page.piecePart(p, state.file, files));
      const blob = new Blob(parts, { type: 'application/zip' });
      page.download(blob, zipName);
      const n = changes.length;
      ui.progress.textContent = `Download started: ${zipName}, ${page.shortBytes(blob.size)}, ${n} ` +
        `${n === 1 ? 'track' : 'tracks'}: a mod of ${state.file.name} to share (pakx mod apply, or "Apply mod…").`;
    } catch (e) {
      ui.progress.textContent = '';
      page.showMessage(page.sentences(`Cannot read: ${page.readError(e)}`, 'No mod was saved'));
    }
  }
  ui.savemod.addEventListener('click', saveMod);

  async function applyMods(files) {
    const state = page.current();
    if (!state || page.busy()) return;
    page.showMessage('');
    ui.progress.textContent = `Reading ${files.map((f) => f.name).join(', ')}…`;
    const problems = [], already = [], apply = [], owner = new Map();
    try {
      for (const file of files) {
        const reader = new mod.ModRead(file.size);
        try {
          for (let w = reader.wanted(); w; w = reader.wanted()) reader.give(await bytesOf(file, w[0], w[0] + w[1]));
          if (reader.problem()) {
            problems.push(`'${file.name}'${reader.problem()}`);
            continue;
          }
          const changes = reader.changes(state.view, state.codePage);
          for (let k = 0; k < changes.length; k++) {
            const c = changes[k];
            if (owner.has(c.index)) {
              problems.push(`'${owner.get(c.index)}' and '${file.name}' both change entry ${c.index} '${c.name}'; ` +
                'apply one of them');
              continue;
            }
            owner.set(c.index, file.name);
            let crc = 0;
            if (c.needsCrc) {
              const [start, end] = state.view.data(c.index);
              crc = await page.crcOf(state.file, start, end);
            }
            const fit = reader.assess(state.view, k, crc, state.codePage);
            const label = `entry ${c.index} '${c.name}'`;
            if (fit.kind === 2) problems.push(fit.message);
            else if (fit.kind === 1) already.push(`${label}: already applied ('${c.file}' of '${file.name}')`);
            else {
              const track = new File([file.slice(c.data, c.data + c.afterSize)], c.file);
              const got = await page.crcOf(track, 0, track.size);
              if (got !== c.afterCrc) {
                problems.push(`'${file.name}': '${c.file}' has CRC ${reader.hex(got)}, not the ${reader.hex(c.afterCrc)} ` +
                  'the mod gives (damaged)');
              } else if (await sha256Of(track) !== c.sha256) {
                problems.push(`'${file.name}': '${c.file}' does not have the SHA-256 the mod gives (damaged)`);
              } else {
                apply.push({ position: c.index, track, line: `${label}: '${c.file}' of '${file.name}'` });
              }
            }
          }
        } finally {
          reader.delete();
        }
      }
    } catch (e) {
      ui.progress.textContent = '';
      page.showMessage(page.sentences(`Cannot read: ${page.readError(e)}`, 'Nothing was changed'));
      return;
    }
    if (state !== page.current()) return;
    if (problems.length > 0) {
      ui.progress.textContent = '';
      page.showMessage(page.sentences(...problems, 'Nothing was changed'));
      return;
    }
    // Each track through Replace…'s checks; one refused (or one that would
    // need a second yes: pakx mod apply takes no mismatch) undoes them all.
    const before = new Map(state.replaced);
    for (const a of apply) await page.checkReplacement(state, a.position, a.track);
    page.hideConfirm();
    const refused = apply.filter((a) => !(state.replaced.get(a.position) || {}).file ||
      state.replaced.get(a.position).file !== a.track);
    if (refused.length > 0) {
      const why = ui.message.hidden ? '' : ui.message.textContent;
      state.replaced.clear();
      for (const [p, r] of before) state.replaced.set(p, r);
      page.refresh();
      ui.progress.textContent = '';
      page.showMessage(page.sentences(why || `${refused[0].line} needs another sample rate or channel count than the ` +
        'entry has, which a mod may not change', 'Nothing was changed'));
      return;
    }
    page.showMessage('');
    page.refresh();
    ui.progress.textContent = page.sentences(...already, ...apply.map((a) => `replaces ${a.line}`),
      apply.length > 0 ? 'Save archive to keep it' : 'Already applied: nothing to change');
  }
  ui.applymod.addEventListener('click', () => ui.modfile.click());
  ui.modfile.addEventListener('change', () => {
    const files = [...ui.modfile.files];
    ui.modfile.value = '';
    if (files.length > 0) applyMods(files);
  });
}
