// "Save as mod…": the tracks of "Replace…" as a mod zip, byte for byte what
// `pakx mod create ORIGINAL MODDED -o ARCHIVE-mod.zip` makes of the archive
// that "Save archive" gives: the manifest and zip from the module (libpak's
// mod format), the tracks straight from their files.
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
      const parts = [];
      let at = 0;
      for (let k = 0; k < zip.pieces.length; k += 3) {
        const kind = zip.pieces[k], size = zip.pieces[k + 1];
        if (kind === 0) {
          parts.push(zip.bytes.slice(at, at + size));
          at += size;
        } else {
          parts.push(replaced[zip.pieces[k + 2]][1].file);
        }
      }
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
}
