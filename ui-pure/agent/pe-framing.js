// The framing standard: how big a Photoshop selection should be around what an edit changes,
// as a text the assistant reads and as the two checks its selection tool runs. Every number in
// the texts comes from the five constants, so what the assistant is told and what is checked
// never disagree.
(function (root) {
  'use strict';

  const MAX_SIDE = 2048;
  const OCCUPY_MIN = 0.35;
  const OCCUPY_MAX = 0.65;
  const OCCUPY_BEST = 0.5;
  const MIN_SIDE = 768;

  const pct = (v) => Math.round(v * 100);
  const padAt = (occupy) => Math.round(((1 / occupy) - 1) / 2 * 100);

  const TEXT = [
    '# 框选标准（改图时建选区、写提示词都按这个来）',
    '',
    '## 1. 提到即生成（最重要）',
    '提示词里写到的东西，模型就会往选区里画。所以只写改完以后选区里应该有的东西：要去掉的东西不写它的名字，写它被什么替代（例如「干净的墙面」，不写「去掉电线」）；选区外的东西、不用改的东西一律不提。交付前把提示词里的每个名词过一遍：它是不是改完后选区里该有的？不是就删掉。',
    '',
    '## 2. 选区长边不超过 ' + MAX_SIDE,
    '选区长边超过 ' + MAX_SIDE + ' 像素时，发给模型的图会先被缩小，细节就对不准了。目标本身就超过 ' + MAX_SIDE + ' 时，先告诉用户，建议分几块框、分几次生成；用户同意了才整块框。',
    '',
    '## 3. 多包一圈周围环境',
    '目标的长边占选区边长的 ' + pct(OCCUPY_MIN) + '%～' + pct(OCCUPY_MAX) + '%，最好一半（' + pct(OCCUPY_BEST) + '%）。框得太紧，模型看不到周围，认不出这是哪里、生成不到位；框得太松，改动容易散到别处。小目标的选区边长至少 ' + MIN_SIDE + '（画布够大时）。往外多包的那圈到 ' + MAX_SIDE + ' 为止：宁可少包一点，也不要超过 ' + MAX_SIDE + '。',
    '',
    '## 4. 用工具量、用工具框',
    '先用看图工具（canvas_look）量出贴着目标的紧框（原图像素坐标），再用建选区工具（ps_select_shapes）按紧框加 padPercent 建选区：padPercent 是每边往外多包目标长边的百分之几，工具会把选区做成正方形。目标占一半大约是 padPercent ' + padAt(OCCUPY_BEST) + '，占 ' + pct(OCCUPY_MAX) + '% 大约是 ' + padAt(OCCUPY_MAX) + '；默认的 15 会占到 77%，太紧。建完看返回的 framingCheck：ok 为 false 就按它给的 suggestPadPercent 重建。只有用户明确要按原框建时才用 exact（不加边），并提醒用户第 2、3 条。',
  ].join('\n');

  const BRIEF = '框选标准：①提到即生成——提示词只写改完后应有的东西，不写不要的、不写选区外的；②选区长边 ≤ ' + MAX_SIDE + '；③多包周围环境，目标占选区边长 ' + pct(OCCUPY_MIN) + '%～' + pct(OCCUPY_MAX) + '%（最好一半），太紧 AI 认不出区域。';

  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const sizeOf = (r) => ({ w: Math.abs(num(r && r.right) - num(r && r.left)), h: Math.abs(num(r && r.bottom) - num(r && r.top)) });
  const round2 = (v) => Math.round(v * 100) / 100;

  // The padding to ask for around a tight box so that the target takes about half the frame.
  function padFor(rect, docWidth, docHeight) {
    const s = sizeOf(rect);
    const long = Math.max(1, s.w, s.h);
    const W = num(docWidth);
    const H = num(docHeight);
    const limit = W > 0 && H > 0 ? Math.min(MAX_SIDE, W, H) : MAX_SIDE;
    if (long >= limit) {
      return { padPercent: 10, side: Math.round(long), occupy: 1, note: long > MAX_SIDE ? '目标本身就超过 ' + MAX_SIDE + '，建议分块框' : '目标已经快占满画布短边，只能少包一点' };
    }
    const side = Math.min(limit, Math.max(long / OCCUPY_BEST, Math.min(MIN_SIDE, limit)));
    const padPercent = Math.min(100, Math.max(10, Math.round(((side / long) - 1) / 2 * 100)));
    return { padPercent, side: Math.round(side), occupy: round2(long / side) };
  }

  // The verdict on selections actually built, each against the tight box it was built from.
  function check(asked, fitted, docWidth, docHeight) {
    const given = Array.isArray(asked) ? asked : [];
    const items = (Array.isArray(fitted) ? fitted : []).map((f, index) => {
      const a = given[index] || f;
      const fs = sizeOf(f);
      const as = sizeOf(a);
      const side = Math.max(fs.w, fs.h);
      const long = Math.max(as.w, as.h);
      const occupy = side ? round2(long / side) : 1;
      let problem = '';
      if (side > MAX_SIDE) problem = '选区长边 ' + side + ' 超过 ' + MAX_SIDE + '：发给 AI 会被缩小，细节对不准。减小 padPercent，目标本身太大就跟用户说分块';
      else if (occupy > OCCUPY_MAX) problem = '框得太紧：目标占了选区 ' + pct(occupy) + '%（标准 ' + pct(OCCUPY_MIN) + '%～' + pct(OCCUPY_MAX) + '%），周围环境太少，AI 容易认不出区域、生成不到';
      else if (occupy < OCCUPY_MIN && side > MIN_SIDE) problem = '框得太松：目标只占选区 ' + pct(occupy) + '%，改动容易散到别处';
      const item = { index, side, occupy, ok: !problem };
      if (problem) {
        const p = padFor(a, docWidth, docHeight);
        item.problems = [problem];
        item.suggestPadPercent = p.padPercent;
        if (p.note) item.note = p.note;
      }
      return item;
    });
    return { ok: items.every((i) => i.ok), items, rule: BRIEF };
  }

  const K4PEFraming = Object.freeze({ TEXT, BRIEF, MAX_SIDE, OCCUPY_MIN, OCCUPY_MAX, OCCUPY_BEST, MIN_SIDE, padFor, check });
  root.K4PEFraming = K4PEFraming;
  if (typeof module === 'object' && module.exports) module.exports = K4PEFraming;
})(typeof window !== 'undefined' ? window : globalThis);
