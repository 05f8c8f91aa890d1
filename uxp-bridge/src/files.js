'use strict';
// Files the plug-in writes or hands to Photoshop: result images on their way into a
// document, and the copies the program asks for at paths of its own.
const { storage } = require('uxp');
const { fail } = require('./params.js');

const lfs = storage.localFileSystem;
let serial = 0;

/** @param {Uint8Array} bytes */
function bufferOf(bytes) {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
    ? bytes.buffer
    : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

/**
 * Writes `bytes` to a new file in the plug-in's temporary folder and returns it with the
 * session token Photoshop opens it by.
 * @param {Uint8Array} bytes @param {string} ext
 */
async function temporaryImage(bytes, ext) {
  const folder = await lfs.getTemporaryFolder();
  serial += 1;
  const file = await folder.createFile('k4-place-' + Date.now().toString(36) + '-' + serial + '.' + ext, { overwrite: true });
  await file.write(bufferOf(bytes), { format: storage.formats.binary });
  return { file, token: lfs.createSessionToken(file) };
}

/** @param {{delete: () => unknown}} file */
async function removeQuietly(file) {
  // A left-over temporary file is harmless; a failed clean-up must not fail the placement.
  try { await file.delete(); } catch (_) { /* the system empties the temporary folder */ }
}

/** @param {unknown} path */
function absolutePath(path) {
  if (typeof path !== 'string' || !path.trim()) throw fail('BAD_PATH', '没有保存路径');
  const p = path.trim();
  if (!/^(\/|[A-Za-z]:[\\/]|\\\\)/.test(p)) throw fail('BAD_PATH', '保存路径必须是完整路径：' + p);
  if (/(^|[\\/])\.\.([\\/]|$)/.test(p)) throw fail('BAD_PATH', '保存路径里不能有 “..”：' + p);
  return p;
}

/** @param {string} path */
function fileUrl(path) {
  return 'file:' + path.replace(/\\/g, '/');
}

/**
 * A file entry at an absolute path, created (or replaced) for writing.
 * @param {string} path
 */
async function fileForWriting(path) {
  try {
    return await lfs.createEntryWithUrl(fileUrl(path), { overwrite: true });
  } catch (e) {
    throw fail('EXPORT_FAILED', '没法在这里写文件：' + path + '（' + String(e && /** @type {Error} */ (e).message || e) + '）');
  }
}

/** @param {string} path @returns {Promise<any>} the entry, or null when nothing is there */
async function existing(path) {
  try {
    return await lfs.getEntryWithUrl(fileUrl(path));
  } catch (_) {
    return null;
  }
}

/** @param {any} entry @returns {Promise<number>} */
async function sizeOf(entry) {
  const meta = await entry.getMetadata();
  return Number(meta && meta.size) || 0;
}

module.exports = { temporaryImage, removeQuietly, absolutePath, fileForWriting, existing, sizeOf, lfs };
