// The previous-generation move's planning: `K3Migration.planImport` of 10,000 manifest
// entries against a library of 5,000 presets (a fifth of the entries already there by
// content, a tenth by source id, titles that repeat so numbering is needed, one in twenty a
// Forge file), against the least any planner must do with the same data: parse every file
// and write its payload in the stable form. Printed as a ratio.
//   node bench/ui/k3-migration.bench.mjs
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sandbox = { TextEncoder, TextDecoder, crypto: globalThis.crypto };
vm.createContext(sandbox);
vm.runInContext(readFileSync(path.join(here, '../../ui-pure/presets/k3-migration.js'), 'utf8'), sandbox);
const M = sandbox.K3Migration;

const words = ['磨皮', '发丝', '光影', '背景', '手部', '服装', '眼神', '精修', '肤色', '祛斑', '提亮', '柔光'];
const library = Array.from({ length: 5000 }, (_, i) => ({
  id: 'p' + i, title: words[i % 12] + ' ' + words[(i * 5) % 12] + ' ' + (i % 400), kind: 'prompt',
  content: 'retouch the ' + words[(i * 7) % 12] + ' step ' + i + ', keep the texture, soft light', source: i % 3 ? 'local' : 'k3', category: '__unsorted',
}));
const files = Array.from({ length: 10000 }, (_, i) => {
  let payload;
  if (i % 5 === 0) { const p = library[(i * 3) % 5000]; payload = { id: 'k3-' + i, title: p.title, content: p.content + '  ' }; }
  else if (i % 10 === 1) payload = { id: library[(i * 7) % 5000].id, title: 'old ' + i, content: 'seen before ' + i };
  else if (i % 20 === 3) payload = { id: 'f' + i, title: 'Forge ' + (i % 300), _forgeData: { prompt: 'forge prompt ' + i, steps: 20 + (i % 10), model: 'model-' + (i % 4) } };
  else payload = { id: 'k3-' + i, title: words[i % 12] + ' ' + (i % 700), content: 'a new prompt ' + i + ' with ' + words[(i * 11) % 12], refImages: [] };
  return { name: 'preset_' + i + '.json', text: JSON.stringify(payload) };
});
const manifest = M.manifestFromFiles(files, '/k3/presets', '');
const forge = M.manifestFromFiles(files.filter((_, i) => i % 20 === 3), '/k3/forge_presets', '');
const byName = new Map(forge.entries.map((e) => [e.sourceFile, e]));
manifest.entries = manifest.entries.map((e) => byName.get(e.sourceFile) || e);

const time = (fn, rounds) => { fn(); const t0 = performance.now(); for (let r = 0; r < rounds; r++) fn(); return (performance.now() - t0) / rounds; };
let sink = 0;
const plan = time(() => { const p = M.planImport(manifest, library, { importedAt: '2025-01-01T00:00:00.000Z' }); sink += p.counts.add; }, 5);
const base = time(() => { for (const f of files) sink += M.stable(JSON.parse(f.text)).length; }, 5);
const last = M.planImport(manifest, library, { importedAt: '2025-01-01T00:00:00.000Z' });
const reasons = {};
for (const r of last.records) if (r.action === 'skipped') reasons[r.reason] = (reasons[r.reason] || 0) + 1;
console.log(`planImport, 10000 entries against 5000 presets: ${plan.toFixed(1)} ms (add ${last.counts.add}, skipped ${JSON.stringify(reasons)}, Forge ${last.counts.forgeReview})`);
console.log(`JSON.parse + stable of the same payloads: ${base.toFixed(1)} ms; ratio ${(plan / base).toFixed(2)}${sink < 0 ? '' : ''}`);
