// Makes the built-in body silhouette: ui-pure/assets/body/body_full.png (the drawing) and
// body_full_map.png (every region filled in its flat colour of the region table, transparent
// elsewhere), both 2000 × 3000. Edges are hard and the drawing is opaque wherever a region
// is, so the split regions put back together give the drawing pixel for pixel. No region is
// a plain rectangle: a selection that fills its whole box would read as painted on an
// opaque background and hit nothing.
//   node tools/presets/make-body.mjs [output folder]
import { writeFileSync, mkdirSync } from 'node:fs';
import zlib from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '..', '..', 'ui-pure', 'assets', 'body'));
const W = 2000, H = 3000;

// Map colour, drawing tone (RGB) — the map colours are the ones the page's region table names.
const REGIONS = {
  head: [[255, 0, 0], [236, 200, 178]], hair: [[0, 255, 0], [58, 44, 52]], neck: [[0, 0, 255], [222, 186, 166]],
  torso: [[255, 255, 0], [92, 116, 168]], arms: [[0, 255, 255], [230, 194, 172]], hands: [[255, 0, 255], [238, 204, 184]],
  legs: [[255, 128, 0], [214, 178, 160]], feet: [[128, 0, 255], [66, 60, 74]], clothing: [[255, 0, 128], [150, 70, 96]],
  accessory: [[128, 64, 0], [214, 170, 60]], fullbody: [[128, 128, 128], [120, 150, 200]], lighting: [[192, 192, 192], [250, 220, 120]],
  background: [[0, 128, 0], [88, 132, 110]], weapon: [[0, 0, 128], [196, 204, 216]], cleanup: [[128, 128, 0], [230, 120, 140]],
  effects: [[255, 128, 255], [255, 140, 60]], other: [[64, 64, 64], [170, 170, 184]],
};

// Shapes in fractions of the width (x) and height (y); later shapes paint over earlier ones.
const ellipse = (cx, cy, rx, ry) => ({ box: [cx - rx, cy - ry, cx + rx, cy + ry], hit: (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1 });
function capsule(x1, y1, x2, y2, r) {
  // r in width fractions; distances are measured in width units (y scaled by H / W).
  const k = H / W;
  return {
    box: [Math.min(x1, x2) - r, Math.min(y1, y2) - r / k, Math.max(x1, x2) + r, Math.max(y1, y2) + r / k],
    hit(x, y) {
      const ax = x - x1, ay = (y - y1) * k, bx = x2 - x1, by = (y2 - y1) * k;
      const t = Math.max(0, Math.min(1, (ax * bx + ay * by) / (bx * bx + by * by)));
      return (ax - t * bx) ** 2 + (ay - t * by) ** 2 <= r * r;
    },
  };
}
function polygon(points) {
  const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
  return {
    box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)],
    hit(x, y) {
      let inside = false;
      for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
        const [xi, yi] = points[i], [xj, yj] = points[j];
        if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
      }
      return inside;
    },
  };
}
const hills = { box: [0, 0.27, 1, 0.86], hit: (x, y) => y <= 0.86 && y >= 0.335 + 0.065 * Math.sin(x * Math.PI * 3 + 0.5) };

const PAINT = [
  ['background', hills],
  ['hair', ellipse(0.435, 0.18, 0.195, 0.11)],
  ['legs', capsule(0.44, 0.64, 0.40, 0.87, 0.04)], ['legs', capsule(0.56, 0.64, 0.61, 0.87, 0.04)],
  ['feet', ellipse(0.37, 0.93, 0.09, 0.035)], ['feet', ellipse(0.63, 0.93, 0.09, 0.035)],
  ['arms', capsule(0.42, 0.255, 0.29, 0.46, 0.03)], ['arms', capsule(0.58, 0.255, 0.71, 0.46, 0.03)],
  ['torso', polygon([[0.40, 0.24], [0.60, 0.24], [0.565, 0.39], [0.435, 0.39]])],
  ['clothing', polygon([[0.40, 0.38], [0.60, 0.38], [0.71, 0.65], [0.29, 0.65]])],
  ['accessory', ellipse(0.285, 0.475, 0.05, 0.014)], ['accessory', ellipse(0.715, 0.475, 0.05, 0.014)],
  ['hands', ellipse(0.245, 0.52, 0.06, 0.04)], ['hands', ellipse(0.72, 0.52, 0.06, 0.04)],
  ['neck', ellipse(0.495, 0.21, 0.085, 0.02)],
  ['head', ellipse(0.50, 0.155, 0.07, 0.045)],
  ['weapon', capsule(0.75, 0.51, 0.935, 0.82, 0.018)], ['weapon', ellipse(0.765, 0.525, 0.045, 0.01)],
  ['fullbody', ellipse(0.08, 0.045, 0.03, 0.022)], ['fullbody', ellipse(0.08, 0.105, 0.06, 0.045)],
  ['lighting', ellipse(0.915, 0.06, 0.06, 0.045)], ['lighting', polygon([[0.885, 0.1], [0.945, 0.1], [0.935, 0.14], [0.895, 0.14]])],
  ['cleanup', polygon([[0.02, 0.87], [0.13, 0.80], [0.22, 0.91], [0.11, 0.985]])],
  ['effects', polygon([[0.935, 0.89], [0.99, 0.96], [0.96, 0.995], [0.91, 0.995], [0.875, 0.96]])],
  ['other', ellipse(0.03, 0.515, 0.02, 0.0133)], ['other', ellipse(0.08, 0.515, 0.02, 0.0133)], ['other', ellipse(0.13, 0.515, 0.02, 0.0133)],
];

const drawing = Buffer.alloc(W * H * 4);
const map = Buffer.alloc(W * H * 4);
const order = PAINT.slice().reverse();
for (let py = 0; py < H; py++) {
  const y = (py + 0.5) / H;
  for (let px = 0; px < W; px++) {
    const x = (px + 0.5) / W;
    let id = null;
    for (const [rid, s] of order) {
      const b = s.box;
      if (x < b[0] || x > b[2] || y < b[1] || y > b[3]) continue;
      if (s.hit(x, y)) { id = rid; break; }
    }
    if (!id) continue;
    const [flat, tone] = REGIONS[id];
    const o = (py * W + px) * 4;
    // Light from the top left: a gentle ramp keeps the picture readable and exact to rebuild.
    const light = 1.12 - 0.22 * y - 0.08 * x;
    drawing[o] = Math.min(255, Math.round(tone[0] * light));
    drawing[o + 1] = Math.min(255, Math.round(tone[1] * light));
    drawing[o + 2] = Math.min(255, Math.round(tone[2] * light));
    drawing[o + 3] = 255;
    map[o] = flat[0]; map[o + 1] = flat[1]; map[o + 2] = flat[2]; map[o + 3] = 255;
  }
}

const CRC = new Int32Array(256).map((_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c; });
function crc32(buf) { let c = -1; for (const b of buf) c = CRC[(c ^ b) & 255] ^ (c >>> 8); return (c ^ -1) >>> 0; }
function chunk(type, data) {
  const head = Buffer.alloc(8); head.writeUInt32BE(data.length, 0); head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function png(rgba) {
  const raw = Buffer.alloc((W * 4 + 1) * H);
  for (let y = 0; y < H; y++) { raw[y * (W * 4 + 1)] = 0; rgba.copy(raw, y * (W * 4 + 1) + 1, y * W * 4, (y + 1) * W * 4); }
  const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(W, 0); ihdr.writeUInt32BE(H, 4); ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'body_full.png'), png(drawing));
writeFileSync(path.join(out, 'body_full_map.png'), png(map));
console.log('body: %d × %d written to %s', W, H, out);
