'use strict';
// What every action shares: its failure (a code and a message the program shows as it is)
// and the checks of its parameters, so that a wrong type is refused with a clear record
// instead of reaching Photoshop as NaN or "undefined".

class ActionError extends Error {
  /** @param {string} code @param {string} message @param {object} [extra] */
  constructor(code, message, extra) {
    super(message);
    this.code = code;
    this.extra = extra || null;
  }
}

/** @param {string} code @param {string} message @param {object} [extra] */
function fail(code, message, extra) {
  return new ActionError(code, message, extra);
}

/** @typedef {Record<string, unknown>} Params */

/** @param {unknown} v */
function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * A whole number parameter; a text of digits counts (several pages send ids as text).
 * @param {Params} p @param {string} key @param {{required?: boolean, min?: number, max?: number, text?: boolean}} [o]
 * @returns {number | undefined}
 */
function intParam(p, key, o = {}) {
  const v = p[key];
  if (v === undefined || v === null || v === '') {
    if (o.required) throw fail('INVALID_PARAMS', '缺少参数 ' + key);
    return undefined;
  }
  let n = NaN;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && o.text !== false && /^-?\d+$/.test(v.trim())) n = Number(v.trim());
  if (!Number.isInteger(n)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为整数');
  if ((o.min !== undefined && n < o.min) || (o.max !== undefined && n > o.max)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 超出范围');
  return n;
}

/**
 * @param {Params} p @param {string} key @param {{required?: boolean, min?: number, max?: number}} [o]
 * @returns {number | undefined}
 */
function numParam(p, key, o = {}) {
  const v = p[key];
  if (v === undefined || v === null || v === '') {
    if (o.required) throw fail('INVALID_PARAMS', '缺少参数 ' + key);
    return undefined;
  }
  if (typeof v !== 'number' || !Number.isFinite(v)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为数字');
  if ((o.min !== undefined && v < o.min) || (o.max !== undefined && v > o.max)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 超出范围');
  return v;
}

/** @param {Params} p @param {string} key @param {{required?: boolean, max?: number}} [o] */
function textParam(p, key, o = {}) {
  const v = p[key];
  if (v === undefined || v === null) {
    if (o.required) throw fail('INVALID_PARAMS', '缺少参数 ' + key);
    return undefined;
  }
  if (typeof v !== 'string') throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为文字');
  if (o.required && !v.trim()) throw fail('INVALID_PARAMS', '参数 ' + key + ' 不能为空');
  return o.max ? v.slice(0, o.max) : v;
}

/** @param {Params} p @param {string} key @returns {boolean | undefined} */
function boolParam(p, key) {
  const v = p[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== 'boolean') throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为 true 或 false');
  return v;
}

/**
 * A rectangle in document pixels, {left, top, right, bottom} (width and height may stand in
 * for right and bottom); rounded outward to whole pixels.
 * @param {unknown} v @param {string} key
 * @returns {{left: number, top: number, right: number, bottom: number} | undefined}
 */
function rectParam(v, key) {
  if (v === undefined || v === null) return undefined;
  if (!isObject(v)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为矩形 {left, top, right, bottom}');
  const r = /** @type {Record<string, unknown>} */ (v);
  /** @param {string} k */
  const num = (k) => (typeof r[k] === 'number' && Number.isFinite(r[k]) ? /** @type {number} */ (r[k]) : undefined);
  const left = num('left'), top = num('top');
  let right = num('right'), bottom = num('bottom');
  const w = num('width'), h = num('height');
  if (right === undefined && left !== undefined && w !== undefined) right = left + w;
  if (bottom === undefined && top !== undefined && h !== undefined) bottom = top + h;
  if (left === undefined || top === undefined || right === undefined || bottom === undefined) {
    throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为矩形 {left, top, right, bottom}');
  }
  const out = { left: Math.floor(left), top: Math.floor(top), right: Math.ceil(right), bottom: Math.ceil(bottom) };
  if (out.right <= out.left || out.bottom <= out.top) throw fail('INVALID_PARAMS', '参数 ' + key + ' 是空矩形');
  return out;
}

/** @param {{left: number, top: number, right: number, bottom: number}} r */
function withSize(r) {
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.right - r.left, height: r.bottom - r.top };
}

module.exports = { ActionError, fail, isObject, intParam, numParam, textParam, boolParam, rectParam, withSize };
