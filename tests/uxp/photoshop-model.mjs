// A model of Photoshop as the plug-in sees it through require('photoshop'): open documents
// with their layers, groups, masks, channels, selection and history, behind the documented
// objects (app, core.executeAsModal, action.batchPlay, imaging, constants). It refuses what
// Photoshop refuses: a change outside a modal scope, a descriptor without "_obj", a pixel
// buffer that does not fit its bounds, a reference to a layer or document that is gone.
//
// What the model draws: each document's own picture (the capture texture of the plug-in
// double, a PNG a test gives, or a stack of layer pictures); what the plug-in places or
// writes is kept as files and records, not painted into later reads, as the double did.
//
// Every change it sees goes out through `emit` as one JSON-able record (see EVENTS below),
// for the tests to read what happened in Photoshop.
import { copyFileSync, existsSync, readFileSync, writeFileSync, statSync, truncateSync, openSync, closeSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { decode, crc32 } from '../ui/lib/png.mjs';

// EVENTS (ev): placed, layer (a new layer that is not a placed image), deleted, layerProps,
// group, moved, docCreated, docOpened, active, selection, pixels, mask, read, saved, history,
// rolledBack, tool, color, zoom, refused, model, layerDump.

export const CONSTANTS = Object.freeze({
  LayerKind: Object.freeze({ BLACKANDWHITE: 'blackAndWhite', BRIGHTNESSCONTRAST: 'brightnessContrast', CHANNELMIXER: 'channelMixer', COLORBALANCE: 'colorBalance', CURVES: 'curves', EXPOSURE: 'exposure', GRADIENTFILL: 'gradientFill', GRADIENTMAP: 'gradientMap', HUESATURATION: 'hueSaturation', INVERSION: 'inversion', LEVELS: 'levels', NORMAL: 'pixel', PATTERNFILL: 'pattern', PHOTOFILTER: 'photoFilter', POSTERIZE: 'posterize', SELECTIVECOLOR: 'selectiveColor', SMARTOBJECT: 'smartObject', SOLIDFILL: 'solidColor', TEXT: 'text', THRESHOLD: 'threshold', LAYER3D: 'threeD', VIBRANCE: 'vibrance', VIDEO: 'video', GROUP: 'group', COLORLOOKUP: 'colorLookup' }),
  ElementPlacement: Object.freeze({ PLACEBEFORE: 'placeBefore', PLACEATBEGINNING: 'placeAtBeginning', PLACEATEND: 'placeAtEnd', PLACEAFTER: 'placeAfter', PLACEINSIDE: 'placeInside' }),
  AnchorPosition: Object.freeze({ BOTTOMCENTER: 'bottom-center', BOTTOMLEFT: 'bottom-left', BOTTOMRIGHT: 'bottom-right', MIDDLECENTER: 'middle-center', MIDDLELEFT: 'middle-left', MIDDLERIGHT: 'middle-right', TOPCENTER: 'top-center', TOPLEFT: 'top-left', TOPRIGHT: 'top-right' }),
  RasterizeType: Object.freeze({ ENTIRELAYER: 'entire', FILLCONTENT: 'content', LAYERCLIPPINGPATH: 'clippingPath', LINKEDLAYERS: 'linked', SHAPE: 'shape', TEXTCONTENTS: 'type', VECTORMASK: 'vectorMask', PLACED: 'placed', VIDEO: 'video', LAYERSTYLE: 'layerStyle' }),
  SelectionType: Object.freeze({ DIMINISH: 'subtractFrom', EXTEND: 'addTo', INTERSECT: 'intersectWith', REPLACE: 'select' }),
  BlendMode: Object.freeze({ COLOR: 'color', COLORBURN: 'colorBurn', COLORDODGE: 'colorDodge', DARKEN: 'darken', DARKERCOLOR: 'darkerColor', DIFFERENCE: 'difference', DISSOLVE: 'dissolve', DIVIDE: 'divide', EXCLUSION: 'exclusion', HARDLIGHT: 'hardLight', HARDMIX: 'hardMix', HUE: 'hue', LIGHTEN: 'lighten', LIGHTERCOLOR: 'lighterColor', LINEARBURN: 'linearBurn', LINEARDODGE: 'linearDodge', LINEARLIGHT: 'linearLight', LUMINOSITY: 'luminosity', MULTIPLY: 'multiply', NORMAL: 'normal', OVERLAY: 'overlay', PASSTHROUGH: 'passThrough', PINLIGHT: 'pinLight', SATURATION: 'saturation', SCREEN: 'screen', SOFTLIGHT: 'softLight', SUBTRACT: 'subtract', VIVIDLIGHT: 'vividLight' }),
  NewDocumentMode: Object.freeze({ BITMAP: 'bitmapMode', CMYK: 'CMYKColorMode', GRAYSCALE: 'grayscaleMode', LAB: 'labColorMode', RGB: 'RGBColorMode' }),
  DocumentFill: Object.freeze({ BACKGROUNDCOLOR: 'backgroundColor', BLACK: 'black', COLOR: 'color', TRANSPARENT: 'transparent', WHITE: 'white' }),
  ChannelType: Object.freeze({ COMPONENT: 'component', MASKEDAREA: 'maskedAreaAlphaChannel', SELECTEDAREA: 'selectedAreaAlphaChannel', SPOTCOLOR: 'spotColorChannel' }),
});

// The texture of the plug-in double's captures (tests/doubles/uxp_plugin_double.py): every
// channel within 40..200, shifted per document so two documents never look alike.
export function texturePixel(x, y, pattern = 0) {
  x += pattern;
  return [60 + ((x * 7 + y * 3) % 120), 70 + ((x * 3 + y * 11) % 100), 50 + (((x ^ y) * 5) % 130)];
}

// Photoshop's own words for the refusals the model shares with it.
const NOT_MODAL = (what) => new Error(`Event: ${what} may modify the state of Photoshop. Such events are only allowed from inside a modal scope`);
const GONE = (what) => new Error(`The object “${what}” is not currently available.`);

const copyRect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
const sizeOf = (r) => ({ width: r.right - r.left, height: r.bottom - r.top });

function pngBytes(width, height, channels, pixels) {
  const type = { 1: 0, 2: 4, 3: 2, 4: 6 }[channels];
  const raw = Buffer.alloc((width * channels + 1) * height);
  for (let y = 0; y < height; y++) Buffer.from(pixels.buffer, pixels.byteOffset + y * width * channels, width * channels).copy(raw, y * (width * channels + 1) + 1);
  const chunk = (t, d) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(d.length);
    const body = Buffer.concat([Buffer.from(t, 'latin1'), d]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const h = Buffer.alloc(13); h.writeUInt32BE(width, 0); h.writeUInt32BE(height, 4); h[8] = 8; h[9] = type;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', h), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

// The size of a file Photoshop can place, from its header; null for what it cannot open.
function imageSize(bytes) {
  if (bytes.length > 24 && bytes.readUInt32BE(0) === 0x89504e47) return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), format: 'png' };
  if (bytes.length > 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let i = 2; i + 9 < bytes.length;) {
      if (bytes[i] !== 0xff) return null;
      const marker = bytes[i + 1];
      const len = bytes.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) return { width: bytes.readUInt16BE(i + 7), height: bytes.readUInt16BE(i + 5), format: 'jpg' };
      i += 2 + len;
    }
    return null;
  }
  if (bytes.length > 30 && bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WEBP') {
    const kind = bytes.toString('latin1', 12, 16);
    if (kind === 'VP8X') return { width: 1 + bytes.readUIntLE(24, 3), height: 1 + bytes.readUIntLE(27, 3), format: 'webp' };
    if (kind === 'VP8 ') return { width: bytes.readUInt16LE(26) & 0x3fff, height: bytes.readUInt16LE(28) & 0x3fff, format: 'webp' };
    if (kind === 'VP8L') { const b = bytes.readUInt32LE(21); return { width: 1 + (b & 0x3fff), height: 1 + ((b >> 14) & 0x3fff), format: 'webp' }; }
  }
  return null;
}

// A 16x12 baseline JPEG: what the model's imaging.encodeImageData gives for any image (it has
// no JPEG encoder; the plug-in only passes the text on).
const SMALL_JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KSEiMEExNDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAMABADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAUG/8QAGRAAAQUAAAAAAAAAAAAAAAAAAAITFFFh/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/xAAXEQADAQAAAAAAAAAAAAAAAAAAAxZh/9oADAMBAAIRAxEAPwDFS9EvSO4qw4qyxl0YO0bj/9k=',
  'base64');

class ImageData {
  constructor(width, height, components, pixels, colorSpace = components >= 3 ? 'RGB' : 'Grayscale') {
    Object.assign(this, { width, height, components, colorSpace, componentSize: 8, chunky: true, type: 'image/uncompressed', colorProfile: colorSpace === 'RGB' ? 'sRGB IEC61966-2.1' : 'Dot Gain 20%' });
    this.hasAlpha = components === 2 || components === 4;
    this.pixelFormat = { 1: 'Grayscale', 2: 'GrayscaleAlpha', 3: 'RGB', 4: 'RGBA' }[components];
    this._pixels = pixels;
    this._disposed = false;
  }
  async getData() {
    if (this._disposed) throw new Error('The image data has been disposed');
    return new Uint8Array(this._pixels);
  }
  async dispose() { this._disposed = true; }
}

let layerSerial = 1000;

class LayerState {
  constructor(fields) {
    Object.assign(this, {
      id: ++layerSerial, name: '图层', kind: 'pixel', visible: true, opacity: 100, blendMode: 'normal', bounds: null, parent: null,
      children: null, clipped: false, mask: null, file: null, pixels: null, picture: null, locked: { all: false, pixels: false, position: false, transparency: false },
      color: 'none', expanded: true, adjustment: null,
    }, fields);
    if (this.kind === 'group' && !this.children) this.children = [];
  }
}

export class PhotoshopModel {
  // `docs`: [{id, name, width, height, pattern, selection, layers, capturePng, seamPng,
  // historyStateId, transparent, export: {size, seed, sparse} (or a list of them, one per save
  // in turn), path}], the first one in front.
  // `placedDir`: where placed images and written masks are kept.
  constructor({ docs = [], emit = () => {}, placedDir, tempDir, dataDir, pluginDir, manifest = {}, pickFile = null } = {}) {
    this.emit = emit;
    this.placedDir = placedDir;
    this.docs = new Map();
    this.order = [];
    this.active = null;
    this.modal = null;
    this.busyText = '';
    this.clipRefused = false;
    this.blendRefused = false;
    this.selectionIgnored = false;
    this.readbackOff = false;
    this.drift = false;
    this.listeners = [];
    this.refusals = [];
    this.historySerial = 1;
    this.tokens = new Map();
    this.tool = null;
    this.colors = { foregroundColor: '#000000', backgroundColor: '#ffffff' };
    this.loadedPresets = [];
    this.storage = { tempDir, dataDir, pluginDir, manifest, pickFile };
    for (const d of docs) this.addDoc(d);
    if (this.order.length) this.active = this.order[0];
  }

  // ── state ────────────────────────────────────────────────────────────────────────────
  addDoc(d) {
    const id = Number(d.id);
    const doc = {
      id, title: d.name || `文档-${id}.psd`, width: Number(d.width), height: Number(d.height), resolution: Number(d.dpi || 72),
      pattern: Number(d.pattern || 0), transparent: !!d.transparent, path: d.path || '',
      picture: null, layers: [], selection: null, history: [], activeLayerIds: [], zoom: Number(d.zoom || 100),
      center: null, exportSpec: d.export || null, channels: [{ name: '红', visible: true }, { name: '绿', visible: true }, { name: '蓝', visible: true }],
      maskSelected: false,
    };
    // A PNG the test gives is what the document shows, stretched over its canvas.
    if (d.capturePng || d.seamPng) doc.picture = decode(readFileSync(d.capturePng || d.seamPng));
    const first = Number(d.historyStateId || 1);
    doc.history.push({ id: first, name: '打开' });
    this.historySerial = Math.max(this.historySerial, first);
    if (d.selection) doc.selection = { ...copyRect(d.selection), shape: 'rect' };
    for (const l of d.layers || []) {
      const layer = this.specLayer(doc, l);
      doc.layers.push(layer);
    }
    // An opened document has its top layer active, as in Photoshop.
    if (doc.layers.length) doc.activeLayerIds = [doc.layers[0].id];
    this.docs.set(id, doc);
    this.order.push(id);
    return doc;
  }

  specLayer(doc, l) {
    const layer = new LayerState({
      id: Number(l.id), name: l.name || '图层', kind: l.kind || 'pixel', visible: l.visible !== false,
      bounds: { left: 0, top: 0, right: doc.width, bottom: doc.height }, picture: l.picture || null,
    });
    if (l.locked) layer.locked = { all: true, pixels: true, position: true, transparency: true };
    if (layer.kind === 'group') layer.children = (l.children || []).map((c) => { const x = this.specLayer(doc, c); x.parent = layer; return x; });
    layerSerial = Math.max(layerSerial, layer.id);
    return layer;
  }

  doc(id) {
    const d = this.docs.get(Number(id));
    if (!d) throw GONE('document');
    return d;
  }

  *walk(list) {
    for (const l of list) { yield l; if (l.children) yield* this.walk(l.children); }
  }

  findLayer(doc, id) {
    for (const l of this.walk(doc.layers)) if (l.id === id) return l;
    return null;
  }

  layerOf(docId, id) {
    const doc = this.doc(docId);
    const l = this.findLayer(doc, id);
    if (!l) throw GONE('layer');
    return { doc, layer: l };
  }

  containerOf(doc, layer) { return layer.parent ? layer.parent.children : doc.layers; }

  activeLayer(doc) {
    const id = doc.activeLayerIds[0];
    return id === undefined ? null : this.findLayer(doc, id);
  }

  refuse(what, reason) {
    this.refusals.push({ what, reason });
    this.emit({ ev: 'refused', what, reason });
  }

  requireModal(what) {
    if (!this.modal) {
      this.refuse(what, 'outside a modal scope');
      throw NOT_MODAL(what);
    }
  }

  // Every change goes through here: inside a suspended history it joins that one state,
  // otherwise it is a history state of its own, as in Photoshop.
  changed(doc, what) {
    const s = this.modal && this.modal.suspensions.find((x) => x.docId === doc.id && x.open);
    if (s) { s.changes += 1; return; }
    this.pushHistory(doc, what);
    this.notify('historyStateChanged', { documentID: doc.id, name: what });
  }

  pushHistory(doc, name) {
    this.historySerial += 1;
    doc.history.push({ id: this.historySerial, name });
    this.emit({ ev: 'history', docId: doc.id, name, id: this.historySerial });
  }

  notify(event, descriptor) {
    for (const { events, fn } of this.listeners) if (events.includes(event)) { try { fn(event, { _obj: event, ...descriptor }); } catch (_) { /* a listener's fault stays its own */ } }
  }

  created(doc, layer) {
    if (this.modal) this.modal.created.push({ docId: doc.id, layer });
    else this.announceLayer(doc, layer);
  }

  announceLayer(doc, layer) {
    if (!this.findLayer(doc, layer.id)) return;
    const base = { docId: doc.id, layerId: layer.id, name: layer.name, kind: layer.kind, bounds: layer.bounds ? copyRect(layer.bounds) : null, parentId: layer.parent ? layer.parent.id : null };
    if (layer.kind === 'group') {
      this.emit({ ev: 'group', op: 'create', ...base, groupId: layer.id, children: layer.children.map((c) => c.id), history: this.lastHistory(doc) });
    } else if (layer.file) {
      this.emit({
        ev: 'placed', ...base, file: layer.file, clippedTo: layer.clipped ? this.clipBase(doc, layer) : null,
        mask: layer.mask ? layer.mask.file || null : null, maskOutside: layer.mask ? layer.mask.outside : null, blendMode: layer.blendMode,
        history: this.lastHistory(doc),
      });
    } else {
      this.emit({ ev: 'layer', ...base, clippedTo: layer.clipped ? this.clipBase(doc, layer) : null, mask: layer.mask ? layer.mask.file || null : null, children: layer.children ? layer.children.map((c) => c.id) : null });
    }
  }

  lastHistory(doc) { const h = doc.history[doc.history.length - 1]; return h ? h.name : null; }

  clipBase(doc, layer) {
    const list = this.containerOf(doc, layer);
    for (let i = list.indexOf(layer) + 1; i < list.length; i++) if (!list[i].clipped) return list[i].id;
    return null;
  }

  insertAbove(doc, layer, anchor) {
    const list = anchor ? this.containerOf(doc, anchor) : doc.layers;
    const at = anchor ? list.indexOf(anchor) : 0;
    list.splice(Math.max(0, at), 0, layer);
    layer.parent = anchor ? anchor.parent : null;
    doc.activeLayerIds = [layer.id];
  }

  remove(doc, layer) {
    const list = this.containerOf(doc, layer);
    list.splice(list.indexOf(layer), 1);
    doc.activeLayerIds = doc.activeLayerIds.filter((id) => id !== layer.id);
  }

  snapshot(doc) {
    const clone = (l, parent) => {
      const c = Object.assign(Object.create(LayerState.prototype), l, { parent, bounds: l.bounds && copyRect(l.bounds), locked: { ...l.locked } });
      if (l.children) c.children = l.children.map((x) => clone(x, c));
      return c;
    };
    return { layers: doc.layers.map((l) => clone(l, null)), selection: doc.selection && { ...doc.selection }, activeLayerIds: [...doc.activeLayerIds], maskSelected: doc.maskSelected };
  }

  // ── steering: what the user does in Photoshop meanwhile, as lines of the plug-in double ──
  // "activate <doc>", "close <doc>", "select <doc> l t r b", "deselect <doc>", "rename <doc>
  // <name>", "resize <doc> <w> <h>", "edit <doc>" (a history step), "save <doc>", "layer <doc>
  // <name>", "stamp <doc> <groupId>" (a stamp right above that group), "delete <doc> <layerId>",
  // "layerdoc <file>", "layeradd <json>", "layerdrift on|off", "layerdump"; and what Photoshop
  // refuses or cannot do: "clip off" (no clipping masks), "blend off" (no linear light),
  // "apply off" (selections are not taken), "readback off" (a selection cannot be read back),
  // "zoom off" (no scripted zoom), "modal <text>" (a dialog holds Photoshop; "modal -" ends it).
  command(line) {
    const parts = line.trim().split(/\s+/);
    const verb = parts[0];
    const id = parts.length > 1 && /^-?\d+$/.test(parts[1]) ? Number(parts[1]) : null;
    const doc = id !== null ? this.docs.get(id) : null;
    if (verb === 'activate' && doc) { this.active = id; this.notify('select', { documentID: id }); }
    else if (verb === 'close' && doc) this.closeDoc(id);
    else if (verb === 'select' && doc && parts.length === 6) { const [l, t, r, b] = parts.slice(2).map(Number); doc.selection = { left: l, top: t, right: r, bottom: b, shape: 'rect' }; }
    else if (verb === 'deselect' && doc) doc.selection = null;
    else if (verb === 'rename' && doc && parts.length === 3) doc.title = parts[2];
    else if (verb === 'resize' && doc && parts.length === 4) { doc.width = Number(parts[2]); doc.height = Number(parts[3]); }
    else if (verb === 'clip' && parts.length === 2) this.clipRefused = parts[1] === 'off';
    else if (verb === 'blend' && parts.length === 2) this.blendRefused = parts[1] === 'off';
    else if (verb === 'apply' && parts.length === 2) this.selectionIgnored = parts[1] === 'off';
    else if (verb === 'readback' && parts.length === 2) this.readbackOff = parts[1] === 'off';
    else if (verb === 'zoom' && parts.length === 2) this.zoomRefused = parts[1] === 'off';
    else if (verb === 'delete' && doc && parts.length === 3) {
      const l = this.findLayer(doc, Number(parts[2]));
      if (l) { this.remove(doc, l); this.pushHistory(doc, '删除图层'); }
    }
    else if (verb === 'modal') this.busyText = parts.length < 2 || parts[1] === '-' ? '' : line.trim().split(/\s+/).slice(1).join(' ');
    else if (verb === 'edit' && doc) { this.pushHistory(doc, '画笔工具'); this.notify('historyStateChanged', { documentID: doc.id, name: '画笔工具' }); }
    else if (verb === 'save' && doc) this.notify('save', { documentID: doc.id });
    else if ((verb === 'layer' || verb === 'stamp') && doc && parts.length >= 3) {
      const layer = new LayerState({ name: verb === 'layer' ? parts[2] : '盖印', bounds: { left: 0, top: 0, right: doc.width, bottom: doc.height } });
      let at = 0;
      if (verb === 'stamp') at = Math.max(0, doc.layers.findIndex((x) => String(x.id) === parts[2]));
      doc.layers.splice(at, 0, layer);
      this.emit({ ev: 'userLayer', docId: doc.id, layerId: layer.id, index: at });
    } else if (verb === 'layerdoc' && parts.length === 2) this.loadLayerDoc(parts[1]);
    else if (verb === 'layeradd') {
      const spec = JSON.parse(line.trim().slice('layeradd'.length));
      const d = this.docs.get(this.active);
      if (d) { d.layers.unshift(this.specLayer(d, spec)); this.emit({ ev: 'layerAdded', id: spec.id }); }
    } else if (verb === 'layerdrift' && parts.length === 2) { this.drift = parts[1] === 'on'; this.emit({ ev: 'layerDrift', on: this.drift }); }
    else if (verb === 'layerdump') {
      const d = this.docs.get(this.active);
      this.emit({ ev: 'layerDump', visible: d ? Object.fromEntries(d.layers.map((l) => [String(l.id), l.visible])) : {} });
    }
    this.emit({ ev: 'model', line: line.trim(), active: this.active, open: [...this.order] });
  }

  // A document of the process-video tool: {id, name, width, height, layers: [top first:
  // {id, name, kind, visible, locked, picture}]}, replacing whatever was open.
  loadLayerDoc(file) {
    const spec = JSON.parse(readFileSync(file, 'utf8'));
    this.docs.clear();
    this.order = [];
    const doc = this.addDoc({ id: spec.id, name: spec.name, width: spec.width, height: spec.height, layers: spec.layers || [] });
    doc.layerPictures = true;
    this.active = doc.id;
    this.emit({ ev: 'layerDoc', id: spec.id, layers: (spec.layers || []).map((x) => x.id) });
  }

  closeDoc(id) {
    this.docs.delete(id);
    this.order = this.order.filter((x) => x !== id);
    if (this.active === id) this.active = this.order.length ? this.order[0] : null;
    this.notify('close', { documentID: id });
  }

  // ── pixels ───────────────────────────────────────────────────────────────────────────
  pictureLayers(doc) {
    if (!doc.layerPictures) return null;
    return [...doc.layers].reverse().filter((l) => l.visible);
  }

  // The document's composite at a source rectangle sampled to `tw`×`th`.
  composite(doc, src, tw, th, { matte }) {
    const sw = src.right - src.left, sh = src.bottom - src.top;
    const layered = this.pictureLayers(doc);
    const picture = doc.picture;
    const comps = matte || !doc.transparent ? 3 : 4;
    const out = new Uint8Array(tw * th * comps);
    if (layered) {
      this.compositeLayers(doc, layered, src, tw, th, comps, out);
      return out;
    }
    for (let y = 0; y < th; y++) {
      const sy = src.top + Math.floor((y * sh) / th);
      for (let x = 0; x < tw; x++) {
        const sx = src.left + Math.floor((x * sw) / tw);
        const o = (y * tw + x) * comps;
        if (picture) {
          const px = Math.min(picture.width - 1, Math.floor((sx * picture.width) / doc.width));
          const py = Math.min(picture.height - 1, Math.floor((sy * picture.height) / doc.height));
          const i = (py * picture.width + px) * picture.channels;
          const c = picture.channels;
          out[o] = picture.pixels[i]; out[o + 1] = picture.pixels[i + (c >= 3 ? 1 : 0)]; out[o + 2] = picture.pixels[i + (c >= 3 ? 2 : 0)];
          if (comps === 4) out[o + 3] = c === 4 ? picture.pixels[i + 3] : 255;
        } else {
          const v = texturePixel(sx, sy, doc.pattern);
          out[o] = v[0]; out[o + 1] = v[1]; out[o + 2] = v[2];
          if (comps === 4) out[o + 3] = 255;
        }
      }
    }
    return out;
  }

  // The visible layers' pictures laid bottom up over white, sampled at pixel centres. A picture
  // is drawn a whole layer at a time from per-row and per-column tables (the texture's terms
  // are products of a column and a row term), so a 1920-pixel read takes a fraction of a second.
  compositeLayers(doc, layers, src, tw, th, comps, out) {
    const n = tw * th;
    const acc = new Float32Array(n * 3).fill(255);
    for (const l of layers) {
      const rgba = this.layerImage(doc, l, src, tw, th);
      for (let i = 0, j = 0; i < n * 4; i += 4, j += 3) {
        const a = rgba[i + 3];
        if (a === 0) continue;
        if (a === 255) { acc[j] = rgba[i]; acc[j + 1] = rgba[i + 1]; acc[j + 2] = rgba[i + 2]; continue; }
        const f = a / 255;
        acc[j] = acc[j] * (1 - f) + rgba[i] * f; acc[j + 1] = acc[j + 1] * (1 - f) + rgba[i + 1] * f; acc[j + 2] = acc[j + 2] * (1 - f) + rgba[i + 2] * f;
      }
    }
    for (let i = 0, j = 0; i < n; i++, j += 3) {
      const o = i * comps;
      out[o] = Math.floor(acc[j] + 0.5); out[o + 1] = Math.floor(acc[j + 1] + 0.5); out[o + 2] = Math.floor(acc[j + 2] + 0.5);
      if (comps === 4) out[o + 3] = 255;
    }
  }

  // One layer's picture at a read's sampling, as clamped RGBA; the same frames are read again
  // and again while the tool switches visibilities, so the last few renderings are kept.
  layerImage(doc, l, src, tw, th) {
    const key = [doc.id, l.id, src.left, src.top, src.right, src.bottom, tw, th].join(':');
    this.rendered = this.rendered || new Map();
    const hit = this.rendered.get(key);
    if (hit && hit.picture === l.picture) return hit.rgba;
    const sw = src.right - src.left, sh = src.bottom - src.top, n = tw * th;
    const xs = new Float64Array(tw), ys = new Float64Array(th);
    for (let x = 0; x < tw; x++) xs[x] = src.left + ((x + 0.5) * sw) / tw;
    for (let y = 0; y < th; y++) ys[y] = src.top + ((y + 0.5) * sh) / th;
    const pic = l.picture || {};
    const f = new Float32Array(n * 4);
    if (pic.png) {
      if (!pic._img) pic._img = decode(readFileSync(pic.png));
      const img = pic._img, c = img.channels;
      for (let y = 0; y < th; y++) {
        const py = Math.min(img.height - 1, Math.max(0, Math.floor((ys[y] * img.height) / doc.height)));
        for (let x = 0; x < tw; x++) {
          const px = Math.min(img.width - 1, Math.max(0, Math.floor((xs[x] * img.width) / doc.width)));
          const i = (py * img.width + px) * c, o = (y * tw + x) * 4;
          f[o] = img.pixels[i]; f[o + 1] = img.pixels[i + 1]; f[o + 2] = img.pixels[i + 2]; f[o + 3] = c === 4 ? img.pixels[i + 3] : 255;
        }
      }
    } else {
      if ('texture' in pic) {
        const sd = Number(pic.texture);
        const col = (fn) => Float64Array.from(xs, fn), row = (fn) => Float64Array.from(ys, fn);
        const sx1 = col((X) => Math.sin(X / 97 + sd)), cy1 = row((Y) => Math.cos(Y / 131));
        const sx2 = col((X) => Math.sin(X / 53 - sd)), sy2 = row((Y) => Math.sin(Y / 89 + sd));
        const cxa = col((X) => Math.cos(X / 151 + sd)), sxa = col((X) => Math.sin(X / 151 + sd));
        const cyb = row((Y) => Math.cos(Y / 151)), syb = row((Y) => Math.sin(Y / 151));
        for (let y = 0; y < th; y++) for (let x = 0; x < tw; x++) {
          const o = (y * tw + x) * 4;
          f[o] = 128 + 70 * sx1[x] * cy1[y];
          f[o + 1] = 128 + 70 * sx2[x] * sy2[y];
          f[o + 2] = 128 + 70 * (cxa[x] * cyb[y] - sxa[x] * syb[y]);
          f[o + 3] = 255;
        }
      }
      if (pic.tint) for (let o = 0; o < n * 4; o += 4) { f[o] += pic.tint[0]; f[o + 1] += pic.tint[1]; f[o + 2] += pic.tint[2]; }
      for (const p of pic.patches || []) {
        let x0 = 0; while (x0 < tw && xs[x0] < p[0]) x0++;
        let x1 = x0; while (x1 < tw && xs[x1] < p[2]) x1++;
        for (let y = 0; y < th; y++) {
          if (!(ys[y] >= p[1] && ys[y] < p[3])) continue;
          for (let x = x0; x < x1; x++) { const o = (y * tw + x) * 4; f[o] = p[4]; f[o + 1] = p[5]; f[o + 2] = p[6]; f[o + 3] = p.length > 7 ? p[7] : 255; }
        }
      }
    }
    const rgba = new Uint8ClampedArray(f);
    this.rendered.set(key, { picture: l.picture, rgba });
    while (this.rendered.size > 16) this.rendered.delete(this.rendered.keys().next().value);
    return rgba;
  }

  writeFileAs(name, bytes) {
    const file = path.join(this.placedDir, name);
    writeFileSync(file, bytes);
    return file;
  }

  // ── the documented objects ───────────────────────────────────────────────────────────
  photoshop() {
    if (this._photoshop) return this._photoshop;
    const m = this;
    const app = {
      get documents() {
        const list = m.order.map((id) => m.docProxy(id));
        const docs = Object.assign(list, { getByName: (n) => list.find((d) => d.title === n) || null });
        return docs;
      },
      get activeDocument() { return m.active === null ? null : m.docProxy(m.active); },
      set activeDocument(d) {
        m.requireModal('select document');
        const id = d && d.id;
        if (!m.docs.has(id)) throw GONE('document');
        m.active = id;
        m.emit({ ev: 'active', docId: id });
      },
      async createDocument(o = {}) {
        m.requireModal('make document');
        const id = Math.max(900, ...m.order) + 1;
        const doc = m.addDoc({ id, name: o.name || '未标题-1', width: o.width, height: o.height, dpi: o.resolution });
        m.active = id;
        m.emit({ ev: 'docCreated', docId: id, docName: doc.title, width: doc.width, height: doc.height, dpi: doc.resolution });
        return m.docProxy(id);
      },
      async open(entry) {
        m.requireModal('open');
        const file = entry && entry.nativePath;
        if (!file || !existsSync(file)) throw new Error('Could not open the file because it was not found');
        const bytes = readFileSync(file);
        const size = imageSize(bytes) || { width: 1024, height: 768 };
        const id = Math.max(900, ...m.order) + 1;
        const doc = m.addDoc({ id, name: path.basename(file), width: size.width, height: size.height, path: file });
        m.active = id;
        m.emit({ ev: 'docOpened', docId: id, docName: doc.title, path: file });
        return m.docProxy(id);
      },
    };
    const core = {
      apiVersion: 2,
      isModal: () => !!m.modal,
      executeAsModal: (fn, options) => m.executeAsModal(fn, options),
    };
    const action = {
      batchPlay: (descriptors, options) => m.batchPlay(descriptors, options),
      addNotificationListener: async (events, fn) => { m.listeners.push({ events: [...events], fn }); },
      removeNotificationListener: async (events, fn) => { m.listeners = m.listeners.filter((l) => l.fn !== fn); },
    };
    const imaging = {
      getPixels: (o) => m.getPixels(o),
      putPixels: (o) => m.putPixels(o),
      getLayerMask: (o) => m.getLayerMask(o),
      putLayerMask: (o) => m.putLayerMask(o),
      getSelection: (o) => m.getSelection(o),
      putSelection: (o) => m.putSelection(o),
      createImageDataFromBuffer: async (buffer, o) => {
        // The plug-in's arrays are of its own realm: kinds are told by their tag, not instanceof.
        if (Object.prototype.toString.call(buffer) !== '[object Uint8Array]') { m.refuse('createImageDataFromBuffer', 'buffer is not a Uint8Array'); throw new Error('Only 8-bit Uint8Array buffers are modelled'); }
        const n = o.width * o.height * o.components;
        if (!Number.isInteger(n) || n <= 0 || buffer.length !== n) {
          m.refuse('createImageDataFromBuffer', `buffer of ${buffer.length} bytes for ${o.width}×${o.height}×${o.components}`);
          throw new Error('The buffer size does not match width × height × components');
        }
        return new ImageData(o.width, o.height, o.components, new Uint8Array(buffer), o.colorSpace);
      },
      encodeImageData: async ({ imageData, base64 }) => {
        if (!(imageData instanceof ImageData) || imageData._disposed) throw new Error('Invalid image data');
        return base64 ? SMALL_JPEG.toString('base64') : [...SMALL_JPEG];
      },
    };
    this._photoshop = { app, core, action, imaging, constants: CONSTANTS };
    return this._photoshop;
  }

  async executeAsModal(fn, options) {
    if (!options || typeof options.commandName !== 'string' || !options.commandName) {
      this.refuse('executeAsModal', 'no commandName');
      throw new Error('executeAsModal needs a commandName');
    }
    if (this.modal || this.busyText) {
      const e = new Error(this.busyText || 'host is in a modal state');
      e.number = 9;
      throw e;
    }
    const scope = { name: options.commandName, suspensions: [], created: [], touched: new Set() };
    this.modal = scope;
    const m = this;
    const context = {
      isCancelled: false, onCancel: undefined, reportProgress: () => {},
      hostControl: {
        async suspendHistory({ documentID, name }) {
          const doc = m.doc(documentID);
          if (typeof name !== 'string' || !name) throw new Error('suspendHistory needs a name');
          const s = { id: scope.suspensions.length + 1, docId: doc.id, name, open: true, changes: 0, snapshot: m.snapshot(doc) };
          scope.suspensions.push(s);
          return { historySuspensionID: s.id };
        },
        async resumeHistory(h, commit = true) {
          const s = scope.suspensions.find((x) => x.id === (h && h.historySuspensionID));
          if (!s || !s.open) throw new Error('Invalid history suspension');
          s.open = false;
          const doc = m.docs.get(s.docId);
          if (!doc) return;
          if (commit) {
            if (s.changes > 0) { m.pushHistory(doc, (h && h.finalName) || s.name); m.notify('historyStateChanged', { documentID: doc.id, name: s.name }); }
          } else {
            Object.assign(doc, s.snapshot);
            scope.created = scope.created.filter((c) => c.docId !== doc.id);
            m.emit({ ev: 'rolledBack', docId: doc.id, name: s.name });
          }
        },
        registerAutoCloseDocument: async () => {},
        unregisterAutoCloseDocument: async () => {},
      },
    };
    try {
      return await fn(context, options.descriptor);
    } finally {
      for (const s of scope.suspensions) {
        if (s.open) { this.refuse('resumeHistory', `history of "${s.name}" left suspended`); s.open = false; const doc = this.docs.get(s.docId); if (doc && s.changes) this.pushHistory(doc, s.name); }
      }
      this.modal = null;
      for (const { docId, layer } of scope.created) { const doc = this.docs.get(docId); if (doc) this.announceLayer(doc, layer); }
      const fresh = new Set(scope.created.map((c) => c.layer));
      for (const layer of scope.touched) {
        if (fresh.has(layer)) continue;
        const doc = [...this.docs.values()].find((d) => this.findLayer(d, layer.id) === layer);
        if (doc) this.emit({ ev: 'layerProps', docId: doc.id, layerId: layer.id, name: layer.name, visible: layer.visible, opacity: layer.opacity, blendMode: layer.blendMode, color: layer.color });
      }
    }
  }

  // ── DOM proxies: live views by id, failing once their object is gone ────────────────
  docProxy(id) {
    const m = this;
    const live = () => m.doc(id);
    return {
      typename: 'Document',
      get id() { live(); return id; },
      get title() { return live().title; },
      get name() { return live().title; },
      get width() { return live().width; },
      get height() { return live().height; },
      get resolution() { return live().resolution; },
      get path() { return live().path; },
      get mode() { return 'RGBColorMode'; },
      get layers() {
        const d = live();
        if (m.drift && d.layerPictures) d.layers.unshift(new LayerState({ name: '图层 ' + (layerSerial + 1), bounds: { left: 0, top: 0, right: d.width, bottom: d.height } }));
        return d.layers.map((l) => m.layerProxy(id, l.id));
      },
      get activeLayers() { return live().activeLayerIds.filter((l) => m.findLayer(live(), l)).map((l) => m.layerProxy(id, l)); },
      get activeHistoryState() { const h = live().history[live().history.length - 1]; return { id: h.id, name: h.name, docId: id }; },
      get historyStates() { return live().history.map((h) => ({ id: h.id, name: h.name, docId: id })); },
      get channels() {
        return live().channels.map((c) => ({
          get name() { return c.name; }, kind: 'component',
          get visible() { return c.visible; },
          set visible(v) { m.requireModal('set channel visibility'); c.visible = !!v; m.emit({ ev: 'channel', docId: id, name: c.name, visible: c.visible }); },
        }));
      },
      get selection() { return m.selectionProxy(id); },
      async createPixelLayer(o = {}) { return this.createLayer('pixel', o); },
      async createLayer(kind = 'pixel', o = {}) {
        m.requireModal('make layer');
        const d = live();
        const layer = new LayerState({ name: o.name || '图层 1', kind: kind === 'group' ? 'group' : 'pixel', bounds: null });
        if (o.opacity !== undefined) layer.opacity = o.opacity;
        m.insertAbove(d, layer, m.activeLayer(d));
        m.changed(d, '新建图层');
        m.created(d, layer);
        return m.layerProxy(id, layer.id);
      },
      async createLayerGroup(o = {}) {
        if (o.fromLayers) return this.groupLayers([].concat(o.fromLayers));
        return this.createLayer('group', o);
      },
      async groupLayers(layers) {
        m.requireModal('make group');
        const d = live();
        const states = layers.map((p) => m.findLayer(d, p.id));
        if (!states.length || states.some((s) => !s)) throw GONE('layer');
        const top = states.reduce((a, b) => (m.depthIndex(d, a) <= m.depthIndex(d, b) ? a : b));
        const group = new LayerState({ name: '组 1', kind: 'group', bounds: null });
        const list = m.containerOf(d, top);
        list.splice(list.indexOf(top), 0, group);
        group.parent = top.parent;
        for (const s of [...states].sort((a, b) => m.depthIndex(d, a) - m.depthIndex(d, b))) { m.remove(d, s); group.children.push(s); s.parent = group; }
        d.activeLayerIds = [group.id];
        m.changed(d, '图层编组');
        m.created(d, group);
        return m.layerProxy(id, group.id);
      },
      closeWithoutSaving() { m.requireModal('close'); m.closeDoc(id); },
      async close() { m.requireModal('close'); m.closeDoc(id); },
    };
  }

  // Position of a layer in a top-first walk of the tree: what "above" means across groups.
  depthIndex(doc, layer) {
    let i = 0;
    for (const l of this.walk(doc.layers)) { if (l === layer) return i; i += 1; }
    return Infinity;
  }

  selectionProxy(docId) {
    const m = this;
    const live = () => m.doc(docId);
    const set = (what, fn) => {
      m.requireModal(what);
      const d = live();
      if (m.selectionIgnored) return;
      fn(d);
      m.changed(d, what);
      m.emit({ ev: 'selection', docId, bounds: d.selection ? copyRect(d.selection) : null, shape: d.selection ? d.selection.shape : null });
    };
    const combine = (d, r, mode, shape) => {
      const rect = { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom), shape };
      const s = d.selection;
      if (!s || mode === undefined || mode === 'select') d.selection = rect;
      else if (mode === 'addTo') d.selection = { left: Math.min(s.left, rect.left), top: Math.min(s.top, rect.top), right: Math.max(s.right, rect.right), bottom: Math.max(s.bottom, rect.bottom), shape: 'mixed' };
      else if (mode === 'intersectWith') {
        const i = { left: Math.max(s.left, rect.left), top: Math.max(s.top, rect.top), right: Math.min(s.right, rect.right), bottom: Math.min(s.bottom, rect.bottom), shape: 'mixed' };
        d.selection = i.right > i.left && i.bottom > i.top ? i : null;
      } else d.selection = { ...s, shape: 'mixed' };
    };
    return {
      typename: 'Selection',
      get docId() { live(); return docId; },
      get bounds() { const s = live().selection; return s && !m.readbackOff ? copyRect(s) : null; },
      get solid() { const s = live().selection; return !!s && s.shape === 'rect'; },
      async selectRectangle(r, mode) { set('set selection', (d) => combine(d, r, mode, 'rect')); },
      async selectEllipse(r, mode) { set('set selection', (d) => combine(d, r, mode, 'ellipse')); },
      async selectAll() { set('select all', (d) => { d.selection = { left: 0, top: 0, right: d.width, bottom: d.height, shape: 'rect' }; }); },
      async deselect() { set('deselect', (d) => { d.selection = null; }); },
      async inverse() { set('inverse', (d) => { if (d.selection) d.selection = { left: 0, top: 0, right: d.width, bottom: d.height, shape: 'mixed' }; }); },
      async feather() { set('feather', (d) => { if (d.selection) d.selection = { ...d.selection, shape: 'mixed' }; }); },
      async expand(by) { set('expand', (d) => { const s = d.selection; if (s) d.selection = { left: s.left - by, top: s.top - by, right: s.right + by, bottom: s.bottom + by, shape: s.shape }; }); },
      async contract(by) { set('contract', (d) => { const s = d.selection; if (s) { const c = { left: s.left + by, top: s.top + by, right: s.right - by, bottom: s.bottom - by, shape: s.shape }; d.selection = c.right > c.left && c.bottom > c.top ? c : null; } }); },
    };
  }

  layerProxy(docId, layerId) {
    const m = this;
    const live = () => m.layerOf(docId, layerId);
    const set = (what, fn, emitProps = true) => {
      m.requireModal(what);
      const { doc, layer } = live();
      fn(layer, doc);
      m.changed(doc, what);
      // Said once per modal scope, with the values it ends with.
      if (emitProps) m.modal.touched.add(layer);
    };
    const scaleBounds = (layer, w, h, anchor) => {
      const b = layer.bounds;
      if (!b) return;
      const bw = b.right - b.left, bh = b.bottom - b.top;
      const nw = Math.max(1, Math.round((bw * w) / 100)), nh = Math.max(1, Math.round((bh * h) / 100));
      const fx = /left/.test(anchor) ? 0 : /right/.test(anchor) ? 1 : 0.5;
      const fy = /^top/.test(anchor) ? 0 : /^bottom/.test(anchor) ? 1 : 0.5;
      const left = Math.round(b.left + (bw - nw) * fx), top = Math.round(b.top + (bh - nh) * fy);
      layer.bounds = { left, top, right: left + nw, bottom: top + nh };
    };
    const proxy = {
      typename: 'Layer',
      get id() { live(); return layerId; },
      get name() { return live().layer.name; },
      set name(v) { set('rename layer', (l) => { l.name = String(v); }); },
      get visible() { return live().layer.visible; },
      set visible(v) {
        const { layer } = live();
        if (layer.locked.all) { m.requireModal('show/hide'); throw new Error('Could not complete the command because the layer is locked.'); }
        set('show/hide', (l) => { l.visible = !!v; });
      },
      get opacity() { return live().layer.opacity; },
      set opacity(v) { if (typeof v !== 'number' || v < 0 || v > 100) throw new Error('opacity out of range'); set('opacity', (l) => { l.opacity = v; }); },
      get blendMode() { return live().layer.blendMode; },
      set blendMode(v) {
        if (!Object.values(CONSTANTS.BlendMode).includes(v)) throw new Error('Invalid blend mode');
        set('blend mode', (l) => { if (!(m.blendRefused && v === 'linearLight')) l.blendMode = v; });
      },
      get kind() { return live().layer.kind; },
      get bounds() { const b = live().layer.bounds; return b ? copyRect(b) : { left: 0, top: 0, right: 0, bottom: 0 }; },
      get boundsNoEffects() { return this.bounds; },
      get parent() { const p = live().layer.parent; return p ? m.layerProxy(docId, p.id) : null; },
      get layers() { const l = live().layer; return l.children ? l.children.map((c) => m.layerProxy(docId, c.id)) : null; },
      get document() { return m.docProxy(docId); },
      get locked() { const k = live().layer.locked; return k.all || k.pixels || k.position || k.transparency; },
      get allLocked() { return live().layer.locked.all; },
      get pixelsLocked() { return live().layer.locked.pixels; },
      get positionLocked() { return live().layer.locked.position; },
      get transparentPixelsLocked() { return live().layer.locked.transparency; },
      get isBackgroundLayer() { return false; },
      get isClippingMask() { return live().layer.clipped; },
      set isClippingMask(v) {
        m.requireModal('create clipping mask');
        const { doc, layer } = live();
        if (v) {
          const list = m.containerOf(doc, layer);
          const below = list[list.indexOf(layer) + 1];
          if (m.clipRefused || !below || below.kind === 'group') throw new Error('Could not complete the Create Clipping Mask command because the layer below cannot be clipped to.');
        }
        layer.clipped = !!v;
        m.changed(doc, '创建剪贴蒙版');
      },
      get selected() { const { doc, layer } = live(); return doc.activeLayerIds.includes(layer.id); },
      delete() {
        m.requireModal('delete layer');
        const { doc, layer } = live();
        m.remove(doc, layer);
        m.changed(doc, '删除图层');
        m.emit({ ev: 'deleted', docId, layerId });
      },
      move(rel, where) {
        m.requireModal('move layer');
        const { doc, layer } = live();
        const target = m.findLayer(doc, rel && rel.id);
        if (!target) throw GONE('layer');
        if (target === layer || (layer.children && [...m.walk(layer.children)].includes(target))) throw new Error('Could not move a layer into itself');
        m.remove(doc, layer);
        if (where === 'placeInside') {
          if (target.kind !== 'group') throw new Error('The target is not a group');
          target.children.unshift(layer); layer.parent = target;
          m.emit({ ev: 'group', op: 'addTo', docId, groupId: target.id, name: target.name, layerId, children: target.children.map((c) => c.id) });
        } else {
          const list = m.containerOf(doc, target);
          const at = list.indexOf(target) + (where === 'placeAfter' ? 1 : 0);
          if (where === 'placeAtBeginning') list.unshift(layer);
          else if (where === 'placeAtEnd') list.push(layer);
          else list.splice(at, 0, layer);
          layer.parent = target.parent;
        }
        doc.activeLayerIds = [layer.id];
        m.changed(doc, '移动图层');
        const fresh = m.modal && m.modal.created.some((c) => c.layer === layer);
        if (!fresh) m.emit({ ev: 'moved', docId, layerId, parentId: layer.parent ? layer.parent.id : null, where, relativeTo: target.id });
      },
      async scale(w, h, anchor = 'middle-center') {
        if (typeof w !== 'number' || typeof h !== 'number' || !(w > 0) || !(h > 0)) throw new Error('Invalid scale');
        set('free transform', (l) => scaleBounds(l, w, h, anchor), false);
      },
      async translate(dx, dy) {
        if (typeof dx !== 'number' || typeof dy !== 'number') throw new Error('Invalid offset');
        set('move', (l) => { if (l.bounds) l.bounds = { left: l.bounds.left + dx, top: l.bounds.top + dy, right: l.bounds.right + dx, bottom: l.bounds.bottom + dy }; }, false);
      },
      async rasterize() { set('rasterize layer', (l) => { if (l.kind === 'smartObject') l.kind = 'pixel'; }, false); },
      async duplicate(rel, where, name) {
        m.requireModal('duplicate layer');
        const { doc, layer } = live();
        const copy = new LayerState({ ...layer, id: undefined, name: name || layer.name + ' 拷贝', bounds: layer.bounds && copyRect(layer.bounds), mask: null, children: null, parent: null });
        copy.id = ++layerSerial;
        const anchor = rel ? m.findLayer(doc, rel.id) : layer;
        m.insertAbove(doc, copy, anchor || layer);
        m.changed(doc, '复制图层');
        m.created(doc, copy);
        return m.layerProxy(docId, copy.id);
      },
    };
    return proxy;
  }

  // ── imaging ──────────────────────────────────────────────────────────────────────────
  boundsOf(o, key) {
    const b = o[key];
    if (!b) return null;
    if (['left', 'top'].some((k) => typeof b[k] !== 'number')) throw new Error(`${key} is not a rectangle`);
    const right = typeof b.right === 'number' ? b.right : b.left + b.width;
    const bottom = typeof b.bottom === 'number' ? b.bottom : b.top + b.height;
    if (![right, bottom].every(Number.isFinite) || right <= b.left || bottom <= b.top) throw new Error(`${key} is empty`);
    return { left: b.left, top: b.top, right, bottom };
  }

  async getPixels(o = {}) {
    const doc = this.doc(o.documentID === undefined ? this.active : o.documentID);
    if (o.layerID !== undefined) this.layerOf(doc.id, o.layerID);
    const src = this.boundsOf(o, 'sourceBounds') || { left: 0, top: 0, right: doc.width, bottom: doc.height };
    const clip = { left: Math.max(0, src.left), top: Math.max(0, src.top), right: Math.min(doc.width, src.right), bottom: Math.min(doc.height, src.bottom) };
    if (clip.right <= clip.left || clip.bottom <= clip.top) throw new Error('The source bounds lie outside the document');
    if (o.componentSize !== undefined && ![8, -1].includes(o.componentSize)) throw new Error('Only 8-bit reads are modelled');
    const { width: sw, height: sh } = sizeOf(clip);
    let tw = sw, th = sh;
    if (o.targetSize && (o.targetSize.width || o.targetSize.height)) {
      // Photoshop keeps the aspect ratio and never enlarges.
      const s = Math.min(1, o.targetSize.width ? o.targetSize.width / sw : Infinity, o.targetSize.height ? o.targetSize.height / sh : Infinity);
      tw = Math.max(1, Math.round(sw * s)); th = Math.max(1, Math.round(sh * s));
    }
    const pixels = this.composite(doc, clip, tw, th, { matte: !!o.applyAlpha });
    const comps = pixels.length / (tw * th);
    const shown = this.pictureLayers(doc);
    this.emit({ ev: 'read', docId: doc.id, layerId: o.layerID ?? null, bounds: clip, width: tw, height: th, components: comps, visible: shown ? shown.map((l) => l.id) : undefined });
    return { imageData: new ImageData(tw, th, comps, pixels), sourceBounds: clip, level: sw === tw ? 0 : Math.max(0, Math.floor(Math.log2(sw / tw))) };
  }

  checkWrite(what, o, components) {
    this.requireModal(what);
    const img = o.imageData;
    if (!(img instanceof ImageData) || img._disposed) { this.refuse(what, 'imageData is not a live image of this Photoshop'); throw new Error('Invalid imageData'); }
    if (components && !components.includes(img.components)) { this.refuse(what, `${img.components} components`); throw new Error(`${what} takes ${components.join(' or ')} components`); }
    const { doc, layer } = this.layerOf(o.documentID === undefined ? this.active : o.documentID, o.layerID);
    const b = this.boundsOf(o, 'targetBounds') || { left: 0, top: 0, right: img.width, bottom: img.height };
    const { width, height } = sizeOf(b);
    if (width !== img.width || height !== img.height) {
      this.refuse(what, `a ${img.width}×${img.height} image into ${width}×${height} bounds`);
      throw new Error('The image data does not fit the target bounds');
    }
    return { doc, layer, b, img };
  }

  async putPixels(o = {}) {
    const { doc, layer, b, img } = this.checkWrite('putPixels', o, [3, 4]);
    if (layer.kind !== 'pixel') { this.refuse('putPixels', `a ${layer.kind} layer`); throw new Error('Pixels can only be put on a pixel layer'); }
    layer.pixels = { rect: b, bytes: img._pixels, components: img.components };
    layer.bounds = copyRect(b);
    this.changed(doc, '贴入像素');
    this.emit({ ev: 'pixels', docId: doc.id, layerId: layer.id, bounds: copyRect(b), bytes: img._pixels.length, components: img.components });
  }

  async putLayerMask(o = {}) {
    const { doc, layer, b, img } = this.checkWrite('putLayerMask', o, [1]);
    if (!layer.mask) { this.refuse('putLayerMask', 'the layer has no user mask'); throw new Error('The layer has no user mask'); }
    const file = this.writeFileAs(`mask-${doc.id}-${layer.id}-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}.png`, pngBytes(img.width, img.height, 1, img._pixels));
    layer.mask = { ...layer.mask, rect: copyRect(b), grey: img._pixels, file };
    this.changed(doc, '蒙版');
    const fresh = this.modal && this.modal.created.some((c) => c.layer === layer);
    if (!fresh) this.emit({ ev: 'mask', docId: doc.id, layerId: layer.id, rect: copyRect(b), file, outside: layer.mask.outside });
  }

  async getLayerMask(o = {}) {
    const { layer } = this.layerOf(o.documentID === undefined ? this.active : o.documentID, o.layerID);
    if (!layer.mask || !layer.mask.grey) throw new Error('The layer has no user mask');
    const r = layer.mask.rect;
    return { imageData: new ImageData(r.right - r.left, r.bottom - r.top, 1, layer.mask.grey), sourceBounds: copyRect(r) };
  }

  async getSelection(o = {}) {
    const doc = this.doc(o.documentID === undefined ? this.active : o.documentID);
    const s = doc.selection;
    if (!s) throw new Error('There is no selection');
    const r = this.boundsOf(o, 'sourceBounds') || copyRect(s);
    const { width, height } = sizeOf(r);
    const grey = new Uint8Array(width * height);
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
      const X = r.left + x, Y = r.top + y;
      grey[y * width + x] = X >= s.left && X < s.right && Y >= s.top && Y < s.bottom ? 255 : 0;
    }
    return { imageData: new ImageData(width, height, 1, grey), sourceBounds: r };
  }

  async putSelection(o = {}) {
    this.requireModal('putSelection');
    const doc = this.doc(o.documentID === undefined ? this.active : o.documentID);
    const img = o.imageData;
    const b = this.boundsOf(o, 'targetBounds') || { left: 0, top: 0, right: img.width, bottom: img.height };
    if (sizeOf(b).width !== img.width || sizeOf(b).height !== img.height) { this.refuse('putSelection', 'does not fit'); throw new Error('The image data does not fit the target bounds'); }
    doc.selection = { ...b, shape: 'mixed' };
    this.changed(doc, '选区');
  }

  // ── batchPlay ────────────────────────────────────────────────────────────────────────
  async batchPlay(descriptors, options = {}) {
    if (!Array.isArray(descriptors)) { this.refuse('batchPlay', 'descriptors are not an array'); throw new Error('batchPlay takes an array of descriptors'); }
    for (const d of descriptors) {
      if (!d || typeof d !== 'object' || typeof d._obj !== 'string' || !d._obj) {
        this.refuse('batchPlay', 'a descriptor without "_obj"');
        throw new Error('Every batchPlay descriptor needs "_obj"');
      }
    }
    const out = [];
    for (const d of descriptors) {
      if (d._obj !== 'get') this.requireModal(d._obj);
      try {
        out.push(this.play(d));
      } catch (e) {
        out.push({ _obj: 'error', message: e.message, result: -25920 });
        if (!options.continueOnError) break;
      }
    }
    return out;
  }

  targetLayer(d) {
    const doc = this.doc(this.active);
    const ref = (d._target || []).find((r) => r._ref === 'layer');
    if (ref && ref._id !== undefined) {
      const l = this.findLayer(doc, ref._id);
      if (!l) throw GONE('layer');
      return { doc, layer: l };
    }
    const l = this.activeLayer(doc);
    if (!l) throw GONE('layer');
    return { doc, layer: l };
  }

  tokenPath(spec) {
    const p = spec && this.tokens.get(spec._path);
    if (!p) throw new Error('The file reference is not a valid session token');
    return p;
  }

  play(d) {
    const t = d._target || [];
    const prop = (t.find((r) => r._ref === 'property') || {})._property;
    if (d._obj === 'get') {
      const docRef = t.find((r) => r._ref === 'document');
      const doc = this.doc(docRef && docRef._id !== undefined ? docRef._id : this.active);
      if (prop === 'hasUserMask') { const layerRef = t.find((r) => r._ref === 'layer'); const l = this.findLayer(doc, layerRef._id); if (!l) throw GONE('layer'); return { hasUserMask: !!l.mask }; }
      if (prop === 'zoom') return { zoom: { _unit: 'percentUnit', _value: doc.zoom / 100 } };
      throw this.unknown(d);
    }
    if (d._obj === 'select') {
      const first = t[0] || {};
      if (first._ref === 'layer') {
        const { doc, layer } = this.targetLayer(d);
        doc.activeLayerIds = [layer.id];
        doc.maskSelected = false;
        this.emit({ ev: 'layerSelect', docId: doc.id, id: layer.id });
        return { _obj: 'select' };
      }
      if (first._ref === 'channel' && first._value === 'mask') {
        const doc = this.doc(this.active);
        const l = this.activeLayer(doc);
        if (!l || !l.mask) throw new Error('The layer has no mask');
        doc.maskSelected = true;
        return { _obj: 'select' };
      }
      if (first._ref === 'toolPreset') { this.emit({ ev: 'tool', preset: first._name }); return { _obj: 'select' }; }
      if (first._ref && /Tool$/.test(first._ref)) { this.tool = first._ref; this.emit({ ev: 'tool', tool: first._ref }); return { _obj: 'select' }; }
      throw this.unknown(d);
    }
    if (d._obj === 'make') {
      if (d.new && d.new._class === 'channel' && d.at && d.at._value === 'mask') {
        const { doc, layer } = this.targetLayer(d);
        if (layer.mask) throw new Error('The layer already has a mask');
        const outside = d.using && d.using._value;
        if (!['revealAll', 'hideAll'].includes(outside)) throw new Error('Unknown mask kind');
        layer.mask = { outside, rect: null, grey: null, file: null };
        this.changed(doc, '添加图层蒙版');
        return { _obj: 'make' };
      }
      if (t[0] && t[0]._ref === 'adjustmentLayer' && d.using && d.using.type && d.using.type._obj === 'curves') {
        const doc = this.doc(this.active);
        const anchor = this.activeLayer(doc);
        const layer = new LayerState({ name: d.using.name || '曲线 1', kind: 'curves', bounds: null, adjustment: d.using.type.adjustment || [] });
        this.insertAbove(doc, layer, anchor);
        if (d.using.group) {
          const below = this.containerOf(doc, layer)[this.containerOf(doc, layer).indexOf(layer) + 1];
          if (!below || below.kind === 'group') throw new Error('The adjustment cannot be clipped there');
          layer.clipped = true;
        }
        this.changed(doc, '曲线图层');
        this.created(doc, layer);
        return { _obj: 'make' };
      }
      throw this.unknown(d);
    }
    if (d._obj === 'set') {
      if (t[0] && t[0]._ref === 'layer' && d.to && d.to._obj === 'layer' && d.to.color) {
        const { doc, layer } = this.targetLayer(d);
        layer.color = d.to.color._value;
        this.changed(doc, '图层属性');
        this.emit({ ev: 'layerProps', docId: doc.id, layerId: layer.id, name: layer.name, visible: layer.visible, opacity: layer.opacity, blendMode: layer.blendMode, color: layer.color });
        return { _obj: 'set' };
      }
      if (prop === 'layerSectionExpanded') { const { layer } = this.targetLayer(d); layer.expanded = !!d.to; return { _obj: 'set' }; }
      if (prop === 'zoom' || prop === 'center') {
        if (this.zoomRefused) throw new Error('The command “set” is not currently available.');
        const docRef = t.find((r) => r._ref === 'document');
        const doc = this.doc(docRef ? docRef._id : this.active);
        if (prop === 'zoom') doc.zoom = d.to.zoom._value; else doc.center = { x: d.to.horizontal._value, y: d.to.vertical._value };
        this.emit({ ev: 'zoom', docId: doc.id, zoom: doc.zoom, center: doc.center });
        return { _obj: 'set' };
      }
      if (t[0] && t[0]._ref === 'color' && /^(fore|back)groundColor$/.test(t[0]._property)) {
        const c = d.to || {};
        const hex = '#' + [c.red, c.grain, c.blue].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
        this.colors[t[0]._property] = hex;
        this.emit({ ev: 'color', slot: t[0]._property, hex });
        return { _obj: 'set' };
      }
      if (['customShape', 'brush', 'pattern', 'toolPreset'].includes(prop) && d.to && d.to._path) {
        const file = this.tokenPath(d.to);
        this.loadedPresets.push({ kind: prop, file });
        this.emit({ ev: 'presets', kind: prop, file });
        return { _obj: 'set' };
      }
      throw this.unknown(d);
    }
    if (d._obj === 'placeEvent') return this.place(d);
    if (d._obj === 'mergeVisible' && d.duplicate === true) {
      const doc = this.doc(this.active);
      const layer = new LayerState({ name: '图层 1', kind: 'pixel', bounds: { left: 0, top: 0, right: doc.width, bottom: doc.height } });
      this.insertAbove(doc, layer, this.activeLayer(doc));
      this.changed(doc, '盖印可见图层');
      this.created(doc, layer);
      return { _obj: 'mergeVisible' };
    }
    if (d._obj === 'newPlacedLayer') {
      const doc = this.doc(this.active);
      const l = this.activeLayer(doc);
      if (!l) throw GONE('layer');
      l.kind = 'smartObject';
      this.changed(doc, '转换为智能对象');
      return { _obj: 'newPlacedLayer' };
    }
    if (d._obj === 'save') return this.save(d);
    throw this.unknown(d);
  }

  unknown(d) {
    this.refuse('batchPlay', `a descriptor the model does not know: ${JSON.stringify(d).slice(0, 300)}`);
    return new Error(`The command “${d._obj}” is not currently available.`);
  }

  place(d) {
    const doc = this.doc(this.active);
    const file = this.tokenPath(d.null);
    const bytes = readFileSync(file);
    const size = imageSize(bytes);
    if (!size) throw new Error('Could not complete your request because Photoshop does not recognize this type of document.');
    // "Resize Image During Place" (on by default): a larger image is fitted into the canvas.
    const s = Math.min(1, doc.width / size.width, doc.height / size.height);
    const w = Math.max(1, Math.round(size.width * s)), h = Math.max(1, Math.round(size.height * s));
    const left = Math.round((doc.width - w) / 2), top = Math.round((doc.height - h) / 2);
    const layer = new LayerState({ name: path.basename(file).replace(/\.[^.]+$/, ''), kind: 'smartObject', bounds: { left, top, right: left + w, bottom: top + h } });
    // The smart object keeps its own copy of the file.
    layer.file = this.writeFileAs(`placed-${doc.id}-${layer.id}.${size.format}`, bytes);
    layer.source = { width: size.width, height: size.height };
    this.insertAbove(doc, layer, this.activeLayer(doc));
    this.changed(doc, '置入嵌入的智能对象');
    this.created(doc, layer);
    return { _obj: 'placeEvent', ID: layer.id };
  }

  save(d) {
    const doc = this.doc(d.documentID === undefined ? this.active : d.documentID);
    const file = this.tokenPath(d.in);
    const format = d.as && d.as._obj;
    if (format === 'PNGFormat') {
      const px = this.composite(doc, { left: 0, top: 0, right: doc.width, bottom: doc.height }, doc.width, doc.height, { matte: false });
      writeFileSync(file, pngBytes(doc.width, doc.height, px.length / (doc.width * doc.height), px));
    } else if (format === 'JPEG') writeFileSync(file, SMALL_JPEG);
    else if (format === 'photoshop35Format') {
      // A list gives what each save in turn writes (the document changes between saves); the
      // last one repeats.
      const spec = (Array.isArray(doc.exportSpec) ? (doc.exportSpec.length > 1 ? doc.exportSpec.shift() : doc.exportSpec[0]) : doc.exportSpec) || {};
      const size = Number(spec.size || 4096);
      if (spec.sparse) { closeSync(openSync(file, 'w')); truncateSync(file, size); } else {
        const period = Buffer.from(Array.from({ length: 256 }, (_, i) => (i * 7 + Number(spec.seed || 0)) & 255));
        const out = Buffer.alloc(size);
        for (let i = 0; i < size; i += 256) period.copy(out, i, 0, Math.min(256, size - i));
        writeFileSync(file, out);
      }
    } else throw new Error('Unknown file format ' + format);
    const bytes = statSync(file).size;
    if (!d.copy) { doc.path = file; }
    this.emit({ ev: 'saved', docId: doc.id, path: file, format, size: bytes, copy: !!d.copy });
    return { _obj: 'save' };
  }

  // ── uxp ──────────────────────────────────────────────────────────────────────────────
  uxp() {
    if (this._uxp) return this._uxp;
    const m = this;
    const formats = { utf8: Symbol('utf8'), binary: Symbol('binary') };
    const manifest = this.storage.manifest || {};
    const fullAccess = ((manifest.requiredPermissions || {}).localFileSystem) === 'fullAccess';
    const inside = (dir, p) => { const r = path.relative(dir, p); return !r.startsWith('..') && !path.isAbsolute(r); };
    const allowed = (p) => fullAccess || [m.storage.tempDir, m.storage.dataDir, m.storage.pluginDir].some((d) => d && inside(d, p));
    const fileEntry = (p) => ({
      isEntry: true, isFile: true, isFolder: false, name: path.basename(p), nativePath: p, url: 'file:' + p,
      async write(data, o = {}) {
        if (!allowed(p)) throw new Error('Permission denied: the plug-in may not write ' + p);
        if (o.format === formats.binary) {
          if (Object.prototype.toString.call(data) !== '[object ArrayBuffer]') throw new Error('A binary write takes an ArrayBuffer');
          writeFileSync(p, Buffer.from(data));
        } else writeFileSync(p, String(data));
        return data.byteLength || String(data).length;
      },
      async read(o = {}) {
        if (!existsSync(p)) throw new Error('File not found');
        const b = readFileSync(p);
        return o.format === formats.binary ? b.buffer.slice(b.byteOffset, b.byteOffset + b.length) : b.toString('utf8');
      },
      async delete() { const fs = await import('node:fs'); fs.rmSync(p, { force: true }); },
      async getMetadata() { const st = statSync(p); return { name: path.basename(p), size: st.size, dateCreated: st.birthtime, dateModified: st.mtime, isFile: true, isFolder: false }; },
    });
    const folderEntry = (p) => ({
      isEntry: true, isFile: false, isFolder: true, name: path.basename(p), nativePath: p, url: 'file:' + p,
      async createFile(name, o = {}) {
        const f = path.join(p, name);
        if (!allowed(f)) throw new Error('Permission denied');
        if (existsSync(f) && !o.overwrite) throw new Error('File already exists');
        writeFileSync(f, '');
        return fileEntry(f);
      },
      async getEntry(name) {
        const f = path.join(p, name);
        if (!existsSync(f)) throw new Error('Entry not found: ' + name);
        return statSync(f).isDirectory() ? folderEntry(f) : fileEntry(f);
      },
      async getEntries() { const fs = await import('node:fs'); return fs.readdirSync(p).map((n) => (statSync(path.join(p, n)).isDirectory() ? folderEntry(path.join(p, n)) : fileEntry(path.join(p, n)))); },
    });
    const fromUrl = (url) => {
      if (typeof url !== 'string' || !url.startsWith('file:')) throw new Error('Unsupported URL ' + url);
      return url.slice('file:'.length).replace(/^\/\/(?=\/)/, '');
    };
    let tokenSerial = 0;
    const localFileSystem = {
      isFileSystemProvider: true,
      async getTemporaryFolder() { return folderEntry(m.storage.tempDir); },
      async getDataFolder() { return folderEntry(m.storage.dataDir); },
      async getPluginFolder() { return folderEntry(m.storage.pluginDir); },
      async createEntryWithUrl(url, o = {}) {
        const p = fromUrl(url);
        if (!allowed(p)) throw new Error('Permission denied: the manifest does not ask for full file-system access');
        if (existsSync(p) && !o.overwrite) throw new Error('File already exists');
        if (!existsSync(path.dirname(p))) throw new Error('The folder does not exist: ' + path.dirname(p));
        writeFileSync(p, '');
        return fileEntry(p);
      },
      async getEntryWithUrl(url) {
        const p = fromUrl(url);
        if (!allowed(p)) throw new Error('Permission denied: the manifest does not ask for full file-system access');
        if (!existsSync(p)) throw new Error('Entry not found: ' + p);
        return statSync(p).isDirectory() ? folderEntry(p) : fileEntry(p);
      },
      createSessionToken(entry) {
        if (!entry || !entry.nativePath || !existsSync(entry.nativePath)) throw new Error('No such entry');
        tokenSerial += 1;
        const token = `session-token-${tokenSerial}-${Math.random().toString(36).slice(2)}`;
        m.tokens.set(token, entry.nativePath);
        return token;
      },
      getEntryForSessionToken(token) { const p = m.tokens.get(token); if (!p) throw new Error('Invalid token'); return fileEntry(p); },
      async getFileForOpening() { const p = m.storage.pickFile; return p ? fileEntry(p) : null; },
    };
    this._uxp = {
      storage: { localFileSystem, formats, types: { file: Symbol('file'), folder: Symbol('folder') }, modes: { readOnly: Symbol('r'), readWrite: Symbol('rw') }, domains: {} },
      versions: { plugin: manifest.version, uxp: 'uxp-7.3.0' },
      host: { name: 'Photoshop', version: '25.11.0', uiLocale: 'zh_CN' },
    };
    return this._uxp;
  }
}
