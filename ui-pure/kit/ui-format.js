/* K4Format — one way of writing times and numbers, and the empty, loading and error
 * blocks of lists. Loaded in the head before every feature script; also loadable as a
 * CommonJS module (node tests, workers). */
(function (root) {
  'use strict';

  const DAY = 86400000;
  const pad2 = (n) => String(n).padStart(2, '0');

  function toMs(value) {
    if (value === null || value === undefined || value === '') return NaN;
    if (value instanceof Date) return value.getTime();
    if (typeof value === 'number') {
      if (!Number.isFinite(value)) return NaN;
      // Unix seconds are still common in server replies; 1e11 ms is 1973, 1e11 s is year 5138.
      return value > 0 && value < 1e11 ? value * 1000 : value;
    }
    const text = String(value).trim();
    if (/^\d+$/.test(text)) return toMs(Number(text));
    const parsed = Date.parse(text);
    return Number.isFinite(parsed) ? parsed : NaN;
  }

  function hhmm(d) { return pad2(d.getHours()) + ':' + pad2(d.getMinutes()); }

  function full(value) {
    const ms = toMs(value);
    if (!Number.isFinite(ms)) return '';
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + hhmm(d);
  }

  function ago(value, now) {
    const t = toMs(value);
    if (!Number.isFinite(t)) return '';
    const nowMs = Number.isFinite(toMs(now)) ? toMs(now) : Date.now();
    const s = Math.round((nowMs - t) / 1000);
    if (s < -60) return full(t);
    if (s < 45) return '刚刚';
    if (s < 3600) return Math.max(1, Math.round(s / 60)) + ' 分钟前';
    const midnightDate = new Date(nowMs);
    midnightDate.setHours(0, 0, 0, 0);
    const midnight = midnightDate.getTime();
    if (t >= midnight) return Math.floor(s / 3600) + ' 小时前';
    const yesterday = new Date(midnight);
    yesterday.setDate(yesterday.getDate() - 1);
    if (t >= yesterday.getTime()) return '昨天 ' + hhmm(new Date(t));
    const sixDays = new Date(midnight);
    sixDays.setDate(sixDays.getDate() - 6);
    if (t >= sixDays.getTime()) return Math.ceil((midnight - t) / DAY) + ' 天前';
    const d = new Date(t);
    if (d.getFullYear() === new Date(nowMs).getFullYear()) return (d.getMonth() + 1) + '月' + d.getDate() + '日';
    return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
  }

  function esc(text) {
    return String(text == null ? '' : text).replace(/[&<>"']/g, (c) => (
      { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  }

  function agoHtml(value, fallback) {
    const ms = toMs(value);
    if (!Number.isFinite(ms)) return '<time>' + esc(fallback || '时间未知') + '</time>';
    return '<time datetime="' + esc(new Date(ms).toISOString()) + '" title="' + esc(full(ms)) +
      '" data-ago="' + ms + '">' + esc(ago(ms)) + '</time>';
  }

  function setAgo(el, value) {
    if (!el) return;
    const ms = toMs(value);
    if (!Number.isFinite(ms)) { el.textContent = '时间未知'; return; }
    el.textContent = ago(ms);
    el.title = full(ms);
    el.setAttribute('data-ago', String(ms));
  }

  function num(value, digits) {
    if (value === null || value === undefined || value === '' || typeof value === 'boolean') return '—';
    const n = typeof value === 'number' ? value : Number(String(value).trim());
    if (!Number.isFinite(n)) return '—';
    const d = Number.isInteger(digits) && digits >= 0 && digits <= 20 ? digits : 2;
    return n.toLocaleString('zh-CN', { maximumFractionDigits: d });
  }

  function refreshAll() {
    if (typeof document === 'undefined') return 0;
    let changed = 0;
    document.querySelectorAll('[data-ago]').forEach((el) => {
      const text = ago(Number(el.getAttribute('data-ago')));
      if (text && el.textContent !== text) { el.textContent = text; changed++; }
    });
    return changed;
  }

  // The action button's attributes come from callers as a map (or legacy `a="b" c` text);
  // either way every value is escaped and only plain attribute names pass, so a caller that
  // forwards outside text can never open a new attribute or an inline handler.
  const ATTR_NAME = /^[A-Za-z_][-A-Za-z0-9_.:]*$/;
  function attrText(attrs) {
    const pairs = [];
    if (typeof attrs === 'string') {
      const re = /([^\s=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
      let m;
      while ((m = re.exec(attrs))) pairs.push([m[1], m[2] ?? m[3] ?? m[4] ?? '']);
    } else if (attrs && typeof attrs === 'object') {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === false || v === null || v === undefined) continue;
        pairs.push([k, v === true ? '' : v]);
      }
    }
    return pairs
      .filter(([name]) => ATTR_NAME.test(name) && !/^on/i.test(name))
      .map(([name, value]) => ' ' + name + '="' + esc(value) + '"')
      .join('');
  }

  function block(role, cls, opts, defTitle) {
    const o = opts || {};
    let html = '<div class="' + cls + '" role="' + role + '">';
    html += '<div class="k4-empty-t">' + esc(o.title || defTitle) + '</div>';
    if (o.hint) html += '<div class="k4-empty-h">' + esc(o.hint) + '</div>';
    if (o.action && o.action.label) {
      html += '<button type="button" class="k4-empty-btn"' + attrText(o.action.attrs) + '>' + esc(o.action.label) + '</button>';
    }
    return html + '</div>';
  }

  function emptyHtml(opts) { return block('status', 'k4-empty', opts, ''); }
  function errorHtml(opts) { return block('alert', 'k4-empty k4-error', opts, '没读出来'); }

  function skeletonHtml(rows, opts) {
    let n = Math.round(Number(rows));
    if (!Number.isFinite(n)) n = 3;
    n = Math.min(12, Math.max(1, n));
    const thumb = !!(opts && opts.thumb);
    let html = '<div class="k4-skel" aria-busy="true" aria-label="正在读取">';
    for (let i = 0; i < n; i++) {
      html += '<div class="k4-skel-row">' + (thumb ? '<div class="k4-skel-box"></div>' : '') +
        '<div class="k4-skel-bar" style="width:' + (52 + (17 * i) % 36) + '%"></div>' +
        '<div class="k4-skel-bar sm" style="width:' + (28 + (11 * i) % 24) + '%"></div></div>';
    }
    return html + '</div>';
  }

  function cacheListError(result) {
    const r = result || {};
    const error = r.error == null ? '' : String(r.error);
    const place = r.root ? '（现在的缓存位置：' + r.root + '）' : '';
    if (!error.trim()) return '缓存目录读取失败' + place + '。去 设置 → 缓存 看一下缓存位置还在不在、能不能打开。';
    if (error.includes('CACHE_LINK_DENIED')) {
      return '缓存位置读不了' + place + '：这条路径上有一层是「快捷链接 / 目录联接」（比如把文档或用户文件夹用 mklink 指到了别的盘）。软件为了安全不读这种路径。去 设置 → 缓存，把缓存位置直接选成真正的那个文件夹（比如 D 盘上的实际位置）就好。';
    }
    if (/os error 5\b|拒绝访问|access is denied/i.test(error)) {
      return '缓存位置读不了' + place + '：系统拒绝访问（多半是这个文件夹没有读写权限，或者被杀毒软件拦了）。去 设置 → 缓存 换一个自己能写的文件夹。原话：' + error;
    }
    if (/os error 112\b|磁盘空间不足|not enough space/i.test(error)) {
      return '缓存位置所在的盘满了' + place + '。清一些空间，或者去 设置 → 缓存 换到别的盘。原话：' + error;
    }
    return '缓存目录读取失败' + place + '。原因：' + error;
  }

  const K4Format = Object.freeze({
    toMs, full, ago, agoHtml, setAgo, num, refreshAll, emptyHtml, skeletonHtml, errorHtml, cacheListError, escapeHtml: esc,
  });

  if (typeof module === 'object' && module.exports) module.exports = K4Format;
  if (root) {
    root.K4Format = K4Format;
    if (typeof root.setInterval === 'function' && typeof document !== 'undefined') root.setInterval(refreshAll, 60000);
  }
})(typeof window !== 'undefined' ? window : (typeof self !== 'undefined' ? self : null));
