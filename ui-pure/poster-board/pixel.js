// The poster builder's pixel animations: a tiny software rasteriser for lit, outlined pixel
// figures built from geometric parts, a studio backdrop, a two-layer mode that lets text sit
// between backdrop and figures, one shared 80 ms clock and four small scenes (trial, standard,
// pro, charge). Every canvas carrying a scene key shows its scene; an exported poster shows the
// frame of that moment.
(function () {
  'use strict';

  const W = 336;
  const H = 216;
  const GROUND = 190;
  const SCALE = 3;
  const TICK_MS = 80;
  const LIGHT = [-0.55, -0.835];
  const BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]];

  // ---- colour: 32-bit words as canvas pixel data reads little-endian (alpha, blue, green, red
  // from the high byte)
  function rgb(hex) {
    const h = String(hex).replace('#', '');
    const n = parseInt(h.length === 3 ? h.replace(/./g, '$&$&') : h, 16) || 0;
    return ((0xff << 24) | ((n & 0xff) << 16) | (n & 0xff00) | ((n >> 16) & 0xff)) >>> 0;
  }
  const chan = (c, s) => (c >>> s) & 0xff;
  const clamp255 = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));
  function mix(a, b, t) {
    const m = (s) => clamp255(chan(a, s) + (chan(b, s) - chan(a, s)) * t);
    return ((m(24) << 24) | (m(16) << 16) | (m(8) << 8) | m(0)) >>> 0;
  }
  const WHITE = rgb('#ffffff');

  function bayer(x, y) { return BAYER[((y % 4) + 4) % 4][((x % 4) + 4) % 4] / 16; }
  function passes(x, y, d) { return bayer(x, y) < d; }

  // ---- materials
  function material(base, shadow, highlight, line) {
    const m = { base: rgb(base), shadow: rgb(shadow), highlight: highlight ? rgb(highlight) : 0, line: rgb(line) };
    m.inner = mix(m.shadow, m.line, 0.3);
    return m;
  }
  // Far limbs: the shadow as base, no highlight, the same line.
  function dimmed(m) {
    const d = { base: m.shadow, shadow: mix(m.shadow, m.line, 0.45), highlight: 0, line: m.line };
    d.inner = mix(d.shadow, d.line, 0.3);
    return d;
  }

  // ---- shapes: bounds and an inside test giving the surface vector (u, v), or null
  function ellipse(cx, cy, rx, ry) {
    return {
      box: [cx - rx, cy - ry, cx + rx, cy + ry],
      at(x, y) {
        const u = (x - cx) / rx, v = (y - cy) / ry;
        return u * u + v * v <= 1 ? [u, v] : null;
      },
    };
  }
  function capsule(x1, y1, x2, y2, r1, r2) {
    if (r2 === undefined) r2 = r1;
    const dx = x2 - x1, dy = y2 - y1, len2 = dx * dx + dy * dy;
    const r = Math.max(r1, r2);
    return {
      box: [Math.min(x1, x2) - r, Math.min(y1, y2) - r, Math.max(x1, x2) + r, Math.max(y1, y2) + r],
      at(x, y) {
        let t = len2 ? ((x - x1) * dx + (y - y1) * dy) / len2 : 0;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const ox = x - (x1 + dx * t), oy = y - (y1 + dy * t);
        const rr = r1 + (r2 - r1) * t;
        return ox * ox + oy * oy <= rr * rr ? [ox / rr, oy / rr] : null;
      },
    };
  }
  function rrect(x, y, w, h, r) {
    const rr = Math.max(0, Math.min(r || 0, w / 2, h / 2));
    return {
      box: [x, y, x + w, y + h],
      at(px, py) {
        if (px < x || px > x + w || py < y || py > y + h) return null;
        const cx = px < x + rr ? x + rr : px > x + w - rr ? x + w - rr : px;
        const cy = py < y + rr ? y + rr : py > y + h - rr ? y + h - rr : py;
        if ((px - cx) * (px - cx) + (py - cy) * (py - cy) > rr * rr) return null;
        return [(px - (x + w / 2)) / (w / 2), (py - (y + h / 2)) / (h / 2)];
      },
    };
  }
  function polygon(points) {
    const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
    const x0 = Math.min(...xs), y0 = Math.min(...ys), x1 = Math.max(...xs), y1 = Math.max(...ys);
    const hx = (x1 - x0) / 2 || 1, hy = (y1 - y0) / 2 || 1;
    return {
      box: [x0, y0, x1, y1],
      at(x, y) {
        let inside = false;
        for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
          const [xi, yi] = points[i], [xj, yj] = points[j];
          if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
        }
        return inside ? [(x - (x0 + hx)) / hx, (y - (y0 + hy)) / hy] : null;
      },
    };
  }
  function ring(cx, cy, ro, ri) {
    return {
      box: [cx - ro, cy - ro, cx + ro, cy + ro],
      at(x, y) {
        const d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        return d2 <= ro * ro && d2 >= ri * ri ? [(x - cx) / ro, (y - cy) / ro] : null;
      },
    };
  }
  const SHAPES = { ellipse, capsule, rrect, polygon, ring };

  // A part: {shape, mat, flat, noLine, noOutline, dither}.
  function part(shape, mat, options) { return Object.assign({ shape, mat }, options || {}); }

  // ---- the rasteriser: a figure into a small buffer of its own, then out at an origin
  // Lit colour of one part's pixel.
  function shade(p, uv) {
    const m = p.mat;
    if (p.flat) return m.base;
    const l = uv[0] * LIGHT[0] + uv[1] * LIGHT[1];
    if (l > 0.5 && m.highlight) return m.highlight;
    if (l < -0.3) return m.shadow;
    return m.base;
  }

  // Renders the figure into {x0, y0, w, h, px (colours, 0 empty)} in figure coordinates.
  function rasterFigure(fig, outline) {
    const parts = fig.parts || [];
    const dots = fig.dots || [];
    let bx0 = Infinity, by0 = Infinity, bx1 = -Infinity, by1 = -Infinity;
    for (const p of parts) {
      const b = p.shape.box;
      bx0 = Math.min(bx0, b[0]); by0 = Math.min(by0, b[1]); bx1 = Math.max(bx1, b[2]); by1 = Math.max(by1, b[3]);
    }
    for (const d of dots) {
      const rows = d.rows || ['x'];
      bx0 = Math.min(bx0, d.x); by0 = Math.min(by0, d.y);
      bx1 = Math.max(bx1, d.x + rows[0].length); by1 = Math.max(by1, d.y + rows.length);
    }
    if (!Number.isFinite(bx0)) return { x0: 0, y0: 0, w: 0, h: 0, px: new Uint32Array(0) };
    const x0 = Math.floor(bx0) - 2, y0 = Math.floor(by0) - 2;
    const w = Math.ceil(bx1) + 2 - x0 + 1, h = Math.ceil(by1) + 2 - y0 + 1;
    const px = new Uint32Array(w * h);
    const owner = new Int16Array(w * h).fill(-1);
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      const b = p.shape.box;
      const sx = Math.max(0, Math.floor(b[0]) - x0 - 1), ex = Math.min(w - 1, Math.ceil(b[2]) - x0 + 1);
      const sy = Math.max(0, Math.floor(b[1]) - y0 - 1), ey = Math.min(h - 1, Math.ceil(b[3]) - y0 + 1);
      for (let ly = sy; ly <= ey; ly++) {
        for (let lx = sx; lx <= ex; lx++) {
          const fx = lx + x0, fy = ly + y0;
          const uv = p.shape.at(fx + 0.5, fy + 0.5);
          if (!uv) continue;
          if (p.dither !== undefined && !passes(fx, fy, p.dither)) continue;
          let c = shade(p, uv);
          if (!p.noLine && i > 0) {
            // A border against an earlier part is drawn as an inner line.
            for (const [nx, ny] of [[fx - 1, fy], [fx + 1, fy], [fx, fy - 1], [fx, fy + 1]]) {
              if (p.shape.at(nx + 0.5, ny + 0.5)) continue;
              let earlier = false;
              for (let j = 0; j < i && !earlier; j++) earlier = !!parts[j].shape.at(nx + 0.5, ny + 0.5);
              if (earlier) { c = p.mat.inner; break; }
            }
          }
          px[ly * w + lx] = c;
          owner[ly * w + lx] = i;
        }
      }
    }
    // Outlines follow the material of the part they border, unless one colour is asked for.
    const out = new Uint32Array(px);
    for (let ly = 0; ly < h; ly++) {
      for (let lx = 0; lx < w; lx++) {
        if (owner[ly * w + lx] >= 0) continue;
        for (const [nx, ny] of [[lx - 1, ly], [lx + 1, ly], [lx, ly - 1], [lx, ly + 1]]) {
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const o = owner[ny * w + nx];
          if (o < 0 || parts[o].noOutline) continue;
          out[ly * w + lx] = outline || parts[o].mat.line;
          break;
        }
      }
    }
    for (const d of dots) {
      const rows = d.rows || ['x'];
      const pal = d.palette || { x: d.c };
      for (let r = 0; r < rows.length; r++) {
        for (let k = 0; k < rows[r].length; k++) {
          const ch = rows[r][k];
          if (ch === '.' || !pal[ch]) continue;
          const lx = d.x + k - x0, ly = d.y + r - y0;
          if (lx >= 0 && ly >= 0 && lx < w && ly < h) out[ly * w + lx] = pal[ch];
        }
      }
    }
    return { x0, y0, w, h, px: out };
  }

  // ---- the frame: a 336×216 buffer and its primitives
  function makeFrame(buf) {
    const f = {
      buf: buf || new Uint32Array(W * H),
      px(x, y, c) {
        x = Math.round(x); y = Math.round(y);
        if (x >= 0 && y >= 0 && x < W && y < H) f.buf[y * W + x] = c;
      },
      rect(x, y, w, h, c) {
        const x0 = Math.max(0, Math.round(x)), y0 = Math.max(0, Math.round(y));
        const x1 = Math.min(W, Math.round(x + w)), y1 = Math.min(H, Math.round(y + h));
        for (let yy = y0; yy < y1; yy++) f.buf.fill(c, yy * W + x0, yy * W + Math.max(x0, x1));
      },
      line(x0, y0, x1, y1, c) {
        x0 = Math.round(x0); y0 = Math.round(y0); x1 = Math.round(x1); y1 = Math.round(y1);
        const dx = Math.abs(x1 - x0), dy = -Math.abs(y1 - y0);
        const sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        let err = dx + dy;
        for (let guard = 0; guard < 4096; guard++) {
          f.px(x0, y0, c);
          if (x0 === x1 && y0 === y1) break;
          const e2 = 2 * err;
          if (e2 >= dy) { err += dy; x0 += sx; }
          if (e2 <= dx) { err += dx; y0 += sy; }
        }
      },
      ditherRect(x, y, w, h, c, d) {
        for (let yy = Math.max(0, Math.round(y)); yy < Math.min(H, Math.round(y + h)); yy++)
          for (let xx = Math.max(0, Math.round(x)); xx < Math.min(W, Math.round(x + w)); xx++)
            if (passes(xx, yy, d)) f.buf[yy * W + xx] = c;
      },
      ditherEllipse(cx, cy, rx, ry, c, d) {
        for (let yy = Math.max(0, Math.floor(cy - ry)); yy <= Math.min(H - 1, Math.ceil(cy + ry)); yy++) {
          for (let xx = Math.max(0, Math.floor(cx - rx)); xx <= Math.min(W - 1, Math.ceil(cx + rx)); xx++) {
            const u = (xx + 0.5 - cx) / rx, v = (yy + 0.5 - cy) / ry;
            if (u * u + v * v <= 1 && passes(xx, yy, d)) f.buf[yy * W + xx] = c;
          }
        }
      },
      sprite(x, y, rows, palette) {
        for (let r = 0; r < rows.length; r++)
          for (let k = 0; k < rows[r].length; k++) {
            const ch = rows[r][k];
            if (ch !== '.' && palette[ch]) f.px(x + k, y + r, palette[ch]);
          }
      },
      // A figure at an origin: mirrored, thinned to a density, outlined in one colour, rotated.
      figure(fig, ox, oy, opt) {
        const o = opt || {};
        const r = rasterFigure(fig, o.outline);
        const density = o.density === undefined ? 1 : o.density;
        const put = (x, y, c) => { if (c && (density >= 1 || passes(Math.round(x), Math.round(y), density))) f.px(x, y, c); };
        if (!o.rot) {
          for (let ly = 0; ly < r.h; ly++) {
            for (let lx = 0; lx < r.w; lx++) {
              const c = r.px[ly * r.w + lx];
              if (!c) continue;
              const fx = lx + r.x0;
              put(o.mirror ? ox - 1 - fx : ox + fx, oy + ly + r.y0, c);
            }
          }
          return;
        }
        // Inverse mapping over a square of the box's farthest corner, nearest neighbour.
        let R = 0;
        for (const [cx, cy] of [[r.x0, r.y0], [r.x0 + r.w, r.y0], [r.x0, r.y0 + r.h], [r.x0 + r.w, r.y0 + r.h]]) R = Math.max(R, Math.hypot(cx, cy));
        R = Math.ceil(R);
        const cos = Math.cos(-o.rot), sin = Math.sin(-o.rot);
        for (let dy = -R; dy <= R; dy++) {
          for (let dx = -R; dx <= R; dx++) {
            const sx = Math.floor((dx + 0.5) * cos - (dy + 0.5) * sin) - r.x0;
            const sy = Math.floor((dx + 0.5) * sin + (dy + 0.5) * cos) - r.y0;
            if (sx < 0 || sy < 0 || sx >= r.w || sy >= r.h) continue;
            const c = r.px[sy * r.w + sx];
            if (c) put(o.mirror ? ox - 1 - dx : ox + dx, oy + dy, c);
          }
        }
      },
    };
    return f;
  }

  // ---- the studio backdrop, cached per scene and light-pool position
  const THEMES = {
    trial: { base: '#ffe27a', light: '#fff3bd', floor: '#f2cc4c', shade: '#c9a12a' },
    standard: { base: '#8fdcf7', light: '#d2f3ff', floor: '#5fc6ea', shade: '#2f93b8' },
    pro: { base: '#ffb0dc', light: '#ffe0f1', floor: '#ff8cc8', shade: '#d4579b' },
    charge: { base: '#8fe3bd', light: '#cdf6e2', floor: '#5ccf9c', shade: '#2b9b6a' },
  };
  const themeCache = new Map();
  function theme(key) {
    if (!themeCache.has(key)) {
      const t = THEMES[key];
      themeCache.set(key, { base: rgb(t.base), light: rgb(t.light), floor: rgb(t.floor), shade: rgb(t.shade) });
    }
    return themeCache.get(key);
  }
  const backdropCache = new Map();
  function backdrop(key, poolX) {
    const id = key + '@' + poolX;
    if (backdropCache.has(id)) return backdropCache.get(id);
    const t = theme(key);
    const f = makeFrame();
    f.buf.fill(t.base);
    for (let y = 0; y < 150; y++) {
      for (let x = 0; x < W; x++) {
        const a = (x + 0.5 - poolX) / 125, b = (y + 0.5 - 70) / 80;
        const e = a * a + b * b;
        if (e < 0.3 || (e < 1 && bayer(x, y) > (e - 0.3) / 0.7)) f.buf[y * W + x] = t.light;
      }
    }
    for (let y = 136; y < H; y++) {
      const d = Math.min(1, (y - 136) / 38);
      for (let x = 0; x < W; x++) if (passes(x, y, d)) f.buf[y * W + x] = t.floor;
    }
    // Far studio gear, pulled towards the base so it stays behind.
    const metal = mix(rgb('#9a9da5'), t.base, 0.55);
    const paper = mix(WHITE, t.base, 0.35);
    const caps = mix(rgb('#555860'), t.base, 0.45);
    const edge = mix(rgb('#141418'), t.base, 0.5);
    const gearMat = { base: metal, shadow: mix(metal, edge, 0.25), highlight: 0, line: edge };
    gearMat.inner = mix(gearMat.shadow, edge, 0.3);
    const paperMat = { base: paper, shadow: mix(paper, t.base, 0.4), highlight: 0, line: edge };
    paperMat.inner = mix(paperMat.shadow, edge, 0.3);
    const capMat = { base: caps, shadow: mix(caps, edge, 0.3), highlight: 0, line: edge };
    capMat.inner = mix(capMat.shadow, edge, 0.3);
    for (const sx of [16, 320]) {
      f.figure({ parts: [
        part(rrect(-1, 4, 2, 174, 1), gearMat, { flat: true }),
        part(capsule(0, 176, -9, 182, 1), gearMat, { flat: true }),
        part(capsule(0, 176, 9, 182, 1), gearMat, { flat: true }),
      ] }, sx, 0, { outline: edge });
    }
    f.figure({ parts: [
      part(rrect(16, 5, 304, 2, 0), gearMat, { flat: true }),
      part(rrect(30, 6, 276, 12, 6), paperMat),
      part(ellipse(30, 12, 3, 6), capMat, { flat: true }),
      part(ellipse(306, 12, 3, 6), capMat, { flat: true }),
    ] }, 0, 0, { outline: edge });
    const dotted = mix(t.base, rgb('#141418'), 0.12);
    for (let x = 34; x <= 301; x++) if (x % 3 !== 0) f.px(x, 18, dotted);
    backdropCache.set(id, f.buf);
    return f.buf;
  }

  // ---- what every scene draws the same way
  function groundShadow(g, cx, rx, shadeColour) {
    g.ditherEllipse(cx, 191, rx, 3.5, shadeColour, 0.55);
    g.ditherEllipse(cx, 191, 0.7 * rx, 2.2, shadeColour, 1);
  }
  function floorMarks(g, scroll, gap, len, colour) {
    const off = ((Math.round(scroll) % gap) + gap) % gap;
    for (let x = -off; x < W; x += gap) g.rect(x, 203, len, 2, colour);
  }

  // The characters share one palette of materials.
  const INK = '#26242a';
  const M = {
    skin: material('#ffd9bf', '#eeb08f', '#fff0e4', '#8a4a34'),
    hair: material('#3a3440', '#26222b', '#5a5263', '#141418'),
    shirtY: material('#ffcc00', '#e0a800', '#ffe47a', '#7a5600'),
    shirtB: material('#2d5bff', '#1f40b8', '#6f8dff', '#0f1f63'),
    shirtP: material('#a44fd4', '#7b37a3', '#c98ae9', '#3d1756'),
    shirtG: material('#00b86b', '#008a50', '#4fd79a', '#00452a'),
    pants: material('#444752', '#31333b', '#5c606d', '#141418'),
    metal: material('#c9ccd4', '#9a9da5', '#f0f1f5', '#3b3d44'),
    dark: material('#34363e', '#22242a', '#4a4d57', '#0c0c10'),
    red: material('#ff2d55', '#c81e40', '#ff7a93', '#5e0a1b'),
    white: material('#ffffff', '#d8d8de', '#ffffff', '#55565c'),
    wood: material('#c98a55', '#9c6336', '#e6b283', '#4d2c12'),
  };

  // A person standing (or sitting) with the feet at (0, 0); `swing` moves arms and legs.
  function person(shirt, swing, opts) {
    const o = opts || {};
    const s = Math.sin(swing || 0) * (o.stride === undefined ? 6 : o.stride);
    const parts = [
      part(capsule(-2, -26, -2 - s, -2, 3.2, 2.6), dimmed(M.pants)),
      part(capsule(-2 - s, -2, 1 - s, 0, 2.4), dimmed(M.dark)),
      part(capsule(-3, -46, -4 + s * 0.8, -30, 2.6, 2.2), dimmed(M.skin)),
      part(rrect(-8, -50, 14, 26, 5), shirt),
      part(capsule(2, -26, 2 + s, -2, 3.2, 2.6), M.pants),
      part(capsule(2 + s, -2, 5 + s, 0, 2.4), M.dark),
      part(capsule(3, -46, 4 - s * 0.8 + (o.reach || 0), -30 - (o.lift || 0), 2.6, 2.2), M.skin),
      part(ellipse(0, -58, 8, 8.5), M.skin),
      part(capsule(-7, -62, 6, -64, 4.5), M.hair, { noLine: true }),
    ];
    const dots = [{ x: 3, y: -59, c: rgb(INK) }];
    return { parts, dots };
  }

  // ---- the scenes
  const scenes = {};

  // Trial: a student on a bike; taps speed it up, and fast enough it lifts off.
  scenes.trial = {
    theme: 'trial',
    init: () => ({ speed: 1, phase: 0, scroll: 0, wheel: 0 }),
    tap(s) { s.speed = Math.min(5.5, s.speed + 1.1); },
    step(s) {
      s.speed = Math.max(1, s.speed - (s.speed > 4 ? 0.035 : 0.05));
      s.phase += 0.34 * Math.min(s.speed, 3.5);
      s.scroll += 4 * s.speed;
      s.wheel += 0.2 * s.speed;
    },
    draw(s, frame, g) {
      const t = theme('trial');
      g.backdrop('trial', 168);
      g.layer();
      floorMarks(g, s.scroll, 60, 14 + Math.round(5 * (s.speed - 1)), t.shade);
      const lift = s.speed > 3.9 ? Math.round((s.speed - 3.9) * 10) : 0;
      const bob = Math.round(Math.sin(s.phase) * 1);
      groundShadow(g, 168, 34 - lift, t.shade);
      if (s.speed > 2.4) for (let i = 0; i < 5; i++) g.rect(96 - ((s.scroll * 2 + i * 37) % 60), 120 + i * 12 - lift, 22, 1, WHITE);
      const blur = s.speed > 2.4;
      const wheel = (cx) => {
        const spokes = [];
        for (let k = 0; k < (blur ? 0 : 3); k++) {
          const a = s.wheel + (k * Math.PI) / 3;
          spokes.push(part(capsule(cx - Math.cos(a) * 10, -12 - Math.sin(a) * 10, cx + Math.cos(a) * 10, -12 + Math.sin(a) * 10, 0.8), M.metal, { flat: true, noOutline: true }));
        }
        return [part(ring(cx, -12, 12, blur ? 6 : 9.5), M.dark), ...spokes, part(ellipse(cx, -12, 2, 2), M.metal, { flat: true })];
      };
      const bike = { parts: [
        ...wheel(-24), ...wheel(24),
        part(capsule(-24, -12, -2, -30, 2), M.red),
        part(capsule(-2, -30, 20, -30, 2), M.red),
        part(capsule(20, -30, 24, -12, 2), M.red),
        part(capsule(-2, -30, -4, -36, 1.6), M.dark),
        part(capsule(18, -30, 16, -42, 1.5), M.metal),
      ] };
      const rider = person(M.shirtY, s.phase, { stride: 4, reach: 10, lift: 6 });
      g.figure(bike, 168, GROUND - lift + bob);
      g.figure(rider, 164, GROUND - 30 - lift + bob);
    },
  };

  // The before/after picture of the standard scene: 45×33, the after image on a pink gradient
  // with a small figure, the before image its dull copy with four blemishes.
  const PIC_W = 45, PIC_H = 33;
  let pictures = null;
  function standardPictures() {
    if (pictures) return pictures;
    const after = new Uint32Array(PIC_W * PIC_H);
    const top = rgb('#ffd0e8'), bottom = rgb('#ff8cc4');
    for (let y = 0; y < PIC_H; y++) after.fill(mix(top, bottom, y / (PIC_H - 1)), y * PIC_W, (y + 1) * PIC_W);
    const f = makeFrame(new Uint32Array(W * H));
    f.figure({ parts: [part(ellipse(0, -12, 7, 8), M.skin), part(capsule(-7, -16, 6, -19, 4), M.hair, { noLine: true }), part(rrect(-9, -4, 18, 12, 5), M.shirtP)] }, 22, 30);
    for (let y = 0; y < PIC_H; y++) for (let x = 0; x < PIC_W; x++) { const c = f.buf[y * W + x]; if (c) after[y * PIC_W + x] = c; }
    const before = new Uint32Array(after.length);
    for (let i = 0; i < after.length; i++) {
      const c = after[i];
      const r = chan(c, 0), gg = chan(c, 8), b = chan(c, 16);
      const l = 0.3 * r + 0.59 * gg + 0.11 * b;
      before[i] = ((0xff << 24) | (clamp255(0.62 * l + 0.18 * b + 30) << 16) | (clamp255(0.62 * l + 0.18 * gg + 20) << 8) | clamp255(0.62 * l + 0.18 * r + 18)) >>> 0;
    }
    for (const [x, y] of [[19, 14], [25, 16], [21, 19], [26, 12]]) before[y * PIC_W + x] = rgb('#8a6a62');
    pictures = { after, before };
    return pictures;
  }
  const PIC_X = 200, PIC_Y = 62;

  // The seat back of the standard scene's chair over its 170-tick cycle.
  function seatBack(cycle) {
    const c = cycle;
    const ease = (u) => u * u * (3 - 2 * u);
    if (c < 56) return 0.12;
    if (c < 72) return 0.12 + (1 - 0.12) * ease((c - 56) / 16);
    if (c < 118) return 1;
    if (c < 122) return 1 + (-0.2 - 1) * ((c - 118) / 4);
    if (c < 134) { const u = (c - 122) / 12; return 0.12 - 0.2 * Math.cos(2.5 * Math.PI * u) * (1 - u); }
    return 0.12;
  }

  // Standard: a retoucher leaning back before a screen that sweeps between before and after;
  // the split can be dragged.
  scenes.standard = {
    theme: 'standard',
    init: () => ({ cycle: 0, split: 0, drag: false, idle: 0, counter: 0, sparkle: 0, scroll: 0 }),
    down(s, p) {
      if (p.x >= PIC_X - 10 && p.x <= PIC_X + PIC_W + 10 && p.y >= PIC_Y - 10 && p.y <= PIC_Y + PIC_H + 10) {
        s.drag = true;
        s.split = Math.max(0, Math.min(PIC_W, Math.round(p.x - PIC_X)));
      }
    },
    move(s, p) { if (s.drag) s.split = Math.max(0, Math.min(PIC_W, Math.round(p.x - PIC_X))); },
    up(s) { if (s.drag) { s.drag = false; s.idle = 30; } },
    step(s) {
      s.cycle = (s.cycle + 1) % 170;
      s.scroll += 1.6;
      if (s.sparkle > 0) s.sparkle -= 1;
      if (s.drag) return;
      if (s.idle > 0) { s.idle -= 1; return; }
      s.counter += 1;
      const c = s.counter % 70;
      const was = s.split;
      s.split = c < 32 ? Math.round((c / 32) * PIC_W) : c < 60 ? PIC_W : 0;
      if (s.split === PIC_W && was !== PIC_W) s.sparkle = 12;
    },
    draw(s, frame, g) {
      const t = theme('standard');
      g.backdrop('standard', 168);
      g.layer();
      floorMarks(g, s.scroll, 80, 10, t.shade);
      groundShadow(g, 120, 30, t.shade);
      groundShadow(g, 222, 36, t.shade);
      // The monitor and its picture.
      g.figure({ parts: [
        part(rrect(PIC_X - 5, PIC_Y - 5, PIC_W + 10, PIC_H + 10, 3), M.dark),
        part(rrect(PIC_X + 18, PIC_Y + PIC_H + 5, 9, 20, 1), M.metal),
        part(rrect(PIC_X + 4, GROUND - 62, 37, 6, 2), M.metal),
        part(rrect(PIC_X - 20, GROUND - 56, 85, 6, 2), M.wood),
        part(rrect(PIC_X - 14, GROUND - 50, 5, 50, 1), M.wood),
        part(rrect(PIC_X + 54, GROUND - 50, 5, 50, 1), M.wood),
      ] }, 0, 0);
      const pics = standardPictures();
      for (let y = 0; y < PIC_H; y++)
        for (let x = 0; x < PIC_W; x++) g.px(PIC_X + x, PIC_Y + y, (x < s.split ? pics.after : pics.before)[y * PIC_W + x]);
      g.rect(PIC_X + s.split, PIC_Y, 1, PIC_H, WHITE);
      g.rect(PIC_X + s.split - 1, PIC_Y + Math.floor(PIC_H / 2) - 2, 3, 4, WHITE);
      if (s.sparkle > 0) {
        for (let k = 0; k < 4; k++) {
          const a = (frame * 0.7 + k * 1.7) % (Math.PI * 2);
          g.px(PIC_X + PIC_W + 6 + Math.round(Math.cos(a) * 6), PIC_Y - 2 + Math.round(Math.sin(a) * 6), WHITE);
        }
      }
      // The chair leans with the cycle; the sitter leans with it.
      const lean = seatBack(s.cycle);
      g.figure({ parts: [
        part(capsule(0, -2, 0, -22, 2), M.metal),
        part(rrect(-14, -26, 28, 6, 3), M.dark),
        part(capsule(-12, -26, -12 - lean * 12, -60, 3), M.dark),
      ] }, 120, GROUND);
      g.figure(person(M.shirtB, 0, { stride: 0, reach: 16, lift: 8 }), 122, GROUND - 22, { rot: -lean * 0.35 });
    },
  };

  // Pro: a photographer shooting a runner; taps shoot, and it shoots by itself now and then.
  scenes.pro = {
    theme: 'pro',
    init: () => ({ speed: 1, phase: 0, scroll: 0, wheel: 0, flash: 0, flight: -1, slide: 32, auto: 30, sweat: 0, runner: 232 }),
    tap(s) { shoot(s); s.auto = 60; },
    step(s) {
      s.speed = Math.max(1, 0.988 * s.speed);
      s.phase += 0.36 * s.speed;
      s.scroll += 6 * s.speed;
      s.wheel += 0.32 * s.speed;
      if (s.flash > 0) s.flash -= 1;
      if (s.sweat > 0) s.sweat -= 1;
      if (s.flight >= 0) {
        s.flight += 1;
        if (s.flight >= 9) { s.flight = -1; s.slide = 0; }
      } else if (s.slide < 32) {
        s.slide = Math.min(32, s.slide + 2);
      }
      s.auto -= 1;
      if (s.auto <= 0) { shoot(s); s.auto = 44; }
      s.runner += (232 + 16 * (s.speed - 1) - s.runner) * 0.2;
    },
    draw(s, frame, g) {
      const t = theme('pro');
      g.backdrop('pro', 210);
      g.layer();
      floorMarks(g, s.scroll, 70, 20, t.shade);
      groundShadow(g, 96, 28, t.shade);
      groundShadow(g, Math.round(s.runner), 24, t.shade);
      g.figure(person(M.shirtG, s.phase, { stride: 8 }), Math.round(s.runner), GROUND, { mirror: true });
      if (s.sweat > 0) g.sprite(Math.round(s.runner) - 12, GROUND - 74 - (16 - s.sweat), ['.x.', 'xxx', '.x.'], { x: WHITE });
      // The photographer with the camera; the print flies out and slides back in.
      g.figure(person(M.shirtP, 0, { stride: 0, reach: 12, lift: 16 }), 96, GROUND);
      g.figure({ parts: [part(rrect(100, -52, 18, 12, 2), M.dark), part(ellipse(118, -46, 4, 4), M.metal)] }, 0, GROUND);
      if (s.flight >= 0) g.figure({ parts: [part(rrect(-5, -4, 10, 8, 1), M.white)] }, 112 - s.flight * 4, GROUND - 66 - s.flight * 3, { rot: s.flight * 0.4 });
      else g.figure({ parts: [part(rrect(0, 0, 10, 8, 1), M.white)] }, 30, GROUND - 8 - Math.round(s.slide / 4));
      if (s.flash > 0) g.flash(s.flash / 2 * 0.6);
    },
  };
  function shoot(s) { s.flash = 2; s.speed = Math.min(4, s.speed + 0.7); s.flight = 0; s.sweat = 16; }

  // Charge: hold to fill the battery; full, a lesson runs and the month counter pops.
  scenes.charge = {
    theme: 'charge',
    init: () => ({ level: 0, hold: false, phase: 'charge', timer: 0 }),
    down(s) { s.hold = true; },
    up(s) { s.hold = false; },
    step(s, frame, card) {
      if (s.phase === 'charge') {
        s.level += s.hold ? 0.06 : 0.012;
        if (s.level >= 1) {
          s.level = 1;
          s.phase = 'lesson';
          s.timer = 0;
          if (card && typeof card.pop === 'function') card.pop('+1 个月');
        }
      } else {
        s.timer += 1;
        if (s.timer >= 100) { s.phase = 'charge'; s.level = 0; s.timer = 0; }
      }
    },
    draw(s, frame, g) {
      const t = theme('charge');
      g.backdrop('charge', 110);
      // The projected screen belongs to the backdrop layer: text may sit over it.
      if (s.phase === 'lesson') {
        const a = s.timer < 16 ? 0 : s.timer < 24 ? (s.timer - 16) / 8 : s.timer < 84 ? 1 : s.timer < 90 ? 1 - (s.timer - 84) / 6 : 0;
        if (a > 0) g.ditherRect(150, 34, 150, 82, WHITE, a);
      }
      g.layer();
      groundShadow(g, 110, 30, t.shade);
      groundShadow(g, 236, 20, t.shade);
      g.figure(person(M.shirtY, s.phase === 'lesson' ? frame * 0.3 : 0, { stride: 1, reach: 14, lift: s.hold ? 12 : 4 }), 110, GROUND);
      // The battery: its cells fill with the level.
      g.figure({ parts: [part(rrect(220, GROUND - 60, 32, 58, 5), M.dark), part(rrect(230, GROUND - 66, 12, 7, 2), M.dark)] }, 0, 0);
      const cells = Math.floor(s.level * 5 + 1e-9);
      for (let k = 0; k < 5; k++) g.rect(225, GROUND - 14 - k * 10, 22, 7, k < cells ? rgb('#00b86b') : rgb('#4a4d57'));
    },
  };

  const SCENE_KEYS = Object.freeze(['trial', 'standard', 'pro', 'charge']);

  // ---- cards: one per mounted canvas
  const cardsByCanvas = new WeakMap();
  const cards = [];
  let frameNo = 0;
  let timer = null;

  // Splits a drawn frame: what equals the backdrop layer stays behind, the rest goes in front.
  function splitLayers(buf, bg, fg) {
    for (let i = 0; i < buf.length; i++) fg[i] = buf[i] === bg[i] ? 0 : buf[i];
  }
  function whiten(buf, strength) {
    for (let i = 0; i < buf.length; i++) if (buf[i]) buf[i] = mix(buf[i], WHITE, strength);
  }

  function render(card) {
    const f = card.frame;
    let flash = 0;
    const bg = card.bgBuf;
    const g = Object.assign(Object.create(f), {
      backdrop(key, poolX) {
        f.buf.set(backdrop(key, poolX));
        if (bg) bg.set(f.buf);
      },
      layer() { if (bg) bg.set(f.buf); },
      flash(strength) { flash = Math.max(flash, strength); },
    });
    f.buf.fill(0);
    if (bg) bg.fill(0);
    card.scene.draw(card.state, frameNo, g);
    if (bg) {
      splitLayers(f.buf, bg, card.fgBuf);
      if (flash > 0) { whiten(bg, flash); whiten(card.fgBuf, flash); }
    } else if (flash > 0) {
      whiten(f.buf, flash);
    }
  }

  // The logical frame scaled by 3, nearest neighbour, into the canvas's own pixel buffer.
  function blit(canvas, src, image) {
    const ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx || typeof ctx.putImageData !== 'function') return image;
    if (!image) image = ctx.createImageData(W * SCALE, H * SCALE);
    const out = new Uint32Array(image.data.buffer);
    const row = W * SCALE;
    for (let y = 0; y < H; y++) {
      const o = y * SCALE * row;
      for (let x = 0; x < W; x++) {
        const c = src[y * W + x];
        const k = o + x * SCALE;
        out[k] = c; out[k + 1] = c; out[k + 2] = c;
      }
      out.copyWithin(o + row, o, o + row);
      out.copyWithin(o + 2 * row, o, o + row);
    }
    ctx.putImageData(image, 0, 0);
    return image;
  }

  function paint(card) {
    render(card);
    if (card.fg) {
      card.image = blit(card.canvas, card.bgBuf, card.image);
      card.fgImage = blit(card.fg, card.fgBuf, card.fgImage);
    } else {
      card.image = blit(card.canvas, card.frame.buf, card.image);
    }
  }

  function logicalPoint(canvas, e) {
    const r = canvas.getBoundingClientRect();
    const w = r.width || W, h = r.height || H;
    return { x: ((e.clientX - r.left) / w) * W, y: ((e.clientY - r.top) / h) * H };
  }

  function wirePointer(card) {
    const c = card.canvas;
    const call = (name, e) => {
      const fn = card.scene[name];
      if (typeof fn === 'function') fn(card.state, logicalPoint(c, e), card);
    };
    c.addEventListener('pointerdown', (e) => {
      try { c.setPointerCapture(e.pointerId); } catch (_) { /* a synthetic event has no pointer to capture */ }
      call('down', e);
      call('tap', e);
      e.stopPropagation();
    });
    c.addEventListener('pointermove', (e) => call('move', e));
    for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture']) c.addEventListener(ev, (e) => call('up', e));
  }

  function popLabel(card, text) {
    const host = card.canvas.parentNode;
    const el = host && host.querySelector ? host.querySelector(':scope > .pop') : null;
    if (!el) return;
    el.textContent = String(text);
    el.classList.remove('go');
    void el.offsetWidth; // restarts the animation
    el.classList.add('go');
  }

  function mount(canvas) {
    if (!canvas || canvas.nodeType !== 1) return null;
    if (cardsByCanvas.has(canvas)) return cardsByCanvas.get(canvas);
    const key = canvas.getAttribute('data-scene');
    if (!SCENE_KEYS.includes(key)) return null;
    const scene = scenes[key];
    canvas.width = W * SCALE;
    canvas.height = H * SCALE;
    const card = { canvas, scene, key, state: scene.init(), frame: makeFrame(), fg: null, fgBuf: null, bgBuf: null, image: null, fgImage: null };
    card.paint = () => paint(card);
    card.pop = (text) => popLabel(card, text);
    if (canvas.hasAttribute('data-split')) {
      const parent = canvas.parentNode;
      let fg = parent ? parent.querySelector(':scope > canvas.fg') : null;
      if (!fg && parent) {
        fg = canvas.ownerDocument.createElement('canvas');
        fg.className = 'fg';
        parent.appendChild(fg);
      }
      if (fg) {
        fg.width = W * SCALE;
        fg.height = H * SCALE;
        card.fg = fg;
      }
      card.bgBuf = new Uint32Array(W * H);
      card.fgBuf = new Uint32Array(W * H);
    }
    cardsByCanvas.set(canvas, card);
    cards.push(card);
    wirePointer(card);
    paint(card);
    startClock();
    return card;
  }

  function paintNow(canvas) {
    const card = mount(canvas);
    if (card) paint(card);
    return card;
  }

  // A canvas inside a hidden page has no boxes: it costs nothing until it is shown.
  function shown(canvas) { return canvas.getClientRects().length > 0; }

  function tick() {
    frameNo += 1;
    for (let i = cards.length - 1; i >= 0; i--) {
      const card = cards[i];
      if (!card.canvas.isConnected) { cards.splice(i, 1); cardsByCanvas.delete(card.canvas); continue; }
      if (!shown(card.canvas)) continue;
      card.scene.step(card.state, frameNo, card);
      paint(card);
    }
    if (!cards.length) stopClock();
  }
  function startClock() { if (!timer) timer = setInterval(tick, TICK_MS); }
  function stopClock() { if (timer) { clearInterval(timer); timer = null; } }

  function mountAll(root) {
    const scope = root || document;
    for (const c of scope.querySelectorAll('canvas[data-scene]')) mount(c);
  }

  window.ClassIcons = Object.freeze({
    mount,
    paintNow,
    mountAll,
    scenes: SCENE_KEYS,
    // The pieces below are the module's own, exposed for its tests and the benchmark.
    internals: Object.freeze({
      W, H, GROUND, rgb, mix, bayer, passes, material, dimmed, part, shapes: SHAPES, rasterFigure, makeFrame, backdrop,
      theme, scenes, seatBack, standardPictures, splitLayers, render, tick, cards: () => cards.slice(), frame: () => frameNo,
      stop: stopClock,
    }),
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => mountAll());
  else mountAll();
})();
