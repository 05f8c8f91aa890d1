// A jsdom main page for the interaction kit: the skeleton regions the kit reads (pile, zones,
// detail, task and error stacks, navigation bar) and a layout stand-in. jsdom does no layout,
// so every element's box comes from its data-rect attribute ("left top width height"); an
// element without one has an empty box, as a hidden element has in a browser.
import { makePage, joinMain } from './page.mjs';

export const CARD_IDS = ['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant', 'debug', 'feedback', 'community', 'midjourney', 'teach'];
const LABELS = ['生成', '预设', '设置', '外挂能力', '记录与恢复', '项目', '助手', '调试', '问题反馈', '社区', 'Midjourney', '授课'];

export function skeleton() {
  const cards = CARD_IDS.map((id, i) => `<div class="block-card" data-b="${i}" data-card="${id}" data-bgkey="card.${id}" data-bglabel="${LABELS[i]}" data-bgtype="main"><div class="dragbar" data-dragbar><span class="db-line"></span></div><button class="collapse-toggle" data-collapse-toggle>折叠</button></div>`).join('');
  const zones = [0, 1, 2, 3].map((z) => `<div class="zone" data-z="${z}"><div class="z-body"><span class="z-ic"></span><span class="z-name"></span><span class="z-sub"></span></div><div class="zone-edgehint"></div></div>`).join('');
  const big = ['presetZone', 'promptZone', 'recordsZone', 'settingsZone', 'enginesZone', 'generationZone', 'assistantZone', 'feedbackZone', 'communityZone', 'midjourneyZone', 'teachZone']
    .map((id) => `<div id="${id}" class="zone pzone"></div>`).join('');
  return `<!doctype html><html><head></head><body>
<nav id="k4PrimaryNav" class="k4-primary-nav"></nav>
<div class="anchor"><div id="stack">${cards}</div><div id="zones" class="zones">${zones}${big}</div>
<div id="detail" class="detail-card"><div class="dc-scroll"><div class="dc-slide"><div class="dc-name"></div><div id="dcBody"></div></div></div></div></div>
<div id="popupLock" class="popup-lock"></div><div id="popupStack" class="popup-stack"></div><div id="errors" class="errors"></div><div id="tasks" class="tasks"></div>
</body></html>`;
}

// Boxes from data-rect; scroll metrics from data-scroll ("clientHeight scrollHeight").
export function installLayout(window) {
  const proto = window.Element.prototype;
  proto.getBoundingClientRect = function () {
    const v = (this.getAttribute && this.getAttribute('data-rect') || '').trim().split(/\s+/).map(Number);
    const [left, top, width, height] = v.length === 4 && v.every(Number.isFinite) ? v : [0, 0, 0, 0];
    return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top };
  };
  for (const [prop, at] of [['clientHeight', 0], ['scrollHeight', 1]]) {
    Object.defineProperty(window.HTMLElement.prototype, prop, {
      configurable: true,
      get() { const s = (this.getAttribute('data-scroll') || '').split(/\s+/).map(Number); return Number.isFinite(s[at]) ? s[at] : 0; },
    });
  }
}

export function setRect(node, left, top, width, height) { node.setAttribute('data-rect', `${left} ${top} ${width} ${height}`); }

// The standard pile: the current card at (60, 100) 300×400, each buried card 34 px lower.
export function layPile(document, order, cur = order[0]) {
  const cards = [...document.querySelectorAll('.block-card')];
  cards.forEach((c) => c.removeAttribute('data-rect'));
  const pos = order.indexOf(cur);
  const visibleBelow = Math.min(order.length - 1, 3);
  setRect(document.getElementById('stack'), 60, 100, 300, 400);
  setRect(cards[cur], 60, 100, 300, 400);
  for (let k = 1; k <= visibleBelow; k++) {
    const i = order[(pos + k) % order.length];
    setRect(cards[i], 60 + 0, 100 + 34 * k, 300, 400);
  }
}

// Loads the kit's parts of the main script (with the base and error parts they build on).
// `tail` runs in the same evaluation as the main script: jsdom's eval does not share top-level
// let/const between evaluations the way a page's script elements do.
export function kitPage({ uiwin, before, parts = /^(01|02|05|11|12|18)-/, extra = [], tail = '' } = {}) {
  return makePage({
    html: skeleton(),
    before(window) {
      installLayout(window);
      if (uiwin) window.uiwin = uiwin;
      if (before) before(window);
    },
    scripts: ['kit/hover-intent.js', ...extra, joinMain((f) => parts.test(f)) + '\n' + tail],
  });
}

export function recordingUiwin() {
  const calls = [];
  const uiwin = {
    setIgnoreMouse: (v) => { calls.push(['ignore', v]); return Promise.resolve({ ok: true }); },
    dragStart: () => { calls.push(['dragStart']); return Promise.resolve({ ok: true }); },
    dragEnd: () => { calls.push(['dragEnd']); return Promise.resolve(); },
    inputGuard: { beat: (p) => { calls.push(['beat', p]); return Promise.resolve({ ok: true }); } },
    debugLog: () => Promise.resolve(),
  };
  return { uiwin, calls };
}
