// The first-use terms as a user meets them on the real main page: the decision card the terms
// gate raises, answered by its own buttons, and what the page sent the back end meanwhile.
import { until } from './page.mjs';

export const TERMS_TITLE = '首次使用说明与条款';
const cardTitled = (w, title) => [...w.document.querySelectorAll('#errors .error-card:not(.leaving)')].find((c) => (c.querySelector('.ec-title') || {}).textContent === title) || null;
export const termsCard = (w) => cardTitled(w, TERMS_TITLE);
export const declinedNotice = (w) => cardTitled(w, '尚未同意使用条款');

// Presses 「我知道了并同意」 or 「暂不使用」 in it.
export async function answerTerms(w, accept) {
  const card = await until(() => termsCard(w), 10000);
  if (!card) throw new Error('the terms of use were never asked');
  // The card's buttons are in the detail layer laid just before it; a decision card opens it by
  // itself, any other card on a click.
  const detail = card.previousElementSibling && card.previousElementSibling.classList.contains('error-detail') ? card.previousElementSibling : null;
  if (detail && !detail.classList.contains('show')) card.click();
  const button = detail && detail.querySelector('[data-a="' + (accept ? 'confirm' : 'cancel') + '"]');
  const label = accept ? '我知道了并同意' : '暂不使用';
  if (!button || button.textContent !== label) throw new Error('the terms card has no 「' + label + '」 button');
  button.click();
}

// What spends something or touches Photoshop: any Photoshop action, and a relayed request that
// sends something (an image or model request, the online service's quotes and charges are
// POSTs). The page's own background reads (health, public prices and catalogues) are GETs that
// cost nothing and run on its timers; usage reports are no spending either.
export function spendingSince(shell, mark) {
  const out = [];
  for (const c of shell.calls.slice(mark)) {
    if (c.command === 'link_enqueue') out.push('link_enqueue ' + c.args.payload.action);
    if (c.command !== 'http_fetch') continue;
    const a = (c.args && c.args.args) || {};
    const method = String(a.method || 'GET').toUpperCase();
    if (method === 'GET' || method === 'HEAD' || /\/v1\/telemetry(\/|$)/.test(String(a.url))) continue;
    out.push('http_fetch ' + method + ' ' + a.url);
  }
  return out;
}
