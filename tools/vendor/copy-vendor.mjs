// Build-time step: the page libraries of the pixel tools, copied from their npm packages
// (installed here by scripts/setup at the versions of package-lock.json) into the served
// assets under vendor/, with their licences under assets/licenses/. Nothing of them is kept
// in the tree.
//
//   node tools/vendor/copy-vendor.mjs <output root>
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) { console.error('usage: copy-vendor.mjs <output root>'); process.exit(2); }
const mods = join(here, 'node_modules');

// OpenCV's web build (one file, the wasm inside), and the face mesh and iris models of
// @vladmandic/human with its browser bundle: the landmark step of the eye-gaze worker.
const FILES = [
  ['@techstark/opencv-js/dist/opencv.js', 'vendor/opencv.js'],
  ['@vladmandic/human/dist/human.js', 'vendor/human/human.js'],
  ...['blazeface', 'facemesh', 'iris'].flatMap((m) => [
    [`@vladmandic/human/models/${m}.json`, `vendor/human/models/${m}.json`],
    [`@vladmandic/human/models/${m}.bin`, `vendor/human/models/${m}.bin`],
  ]),
  // three.js for the 3D preview of the camera and light workspace (a classic script: THREE).
  ['three/build/three.min.js', 'vendor/three.min.js'],
  ['three/LICENSE', 'assets/licenses/three.txt'],
  // litegraph.js for the node editor of the canvas workbench (a classic script: LiteGraph).
  ['litegraph.js/build/litegraph.core.js', 'vendor/litegraph.core.js'],
  ['litegraph.js/css/litegraph.css', 'vendor/litegraph.css'],
  ['litegraph.js/LICENSE', 'assets/licenses/litegraph.txt'],
  // mp4-muxer for the process videos' MP4 files (a classic script: Mp4Muxer).
  ['mp4-muxer/build/mp4-muxer.js', 'vendor/mp4-muxer.js'],
  ['mp4-muxer/LICENSE', 'assets/licenses/mp4-muxer.txt'],
  ['@techstark/opencv-js/LICENSE', 'assets/licenses/opencv-js.txt'],
  ['@vladmandic/human/LICENSE', 'assets/licenses/vladmandic-human.txt'],
];
for (const [from, to] of FILES) {
  const dst = join(out, to);
  mkdirSync(dirname(dst), { recursive: true });
  copyFileSync(join(mods, from), dst);
}
const version = (p) => JSON.parse(readFileSync(join(mods, p, 'package.json'), 'utf8')).version;
console.log(`vendor: @techstark/opencv-js ${version('@techstark/opencv-js')}, @vladmandic/human ${version('@vladmandic/human')}, three ${version('three')}, litegraph.js ${version('litegraph.js')}, mp4-muxer ${version('mp4-muxer')}`);
