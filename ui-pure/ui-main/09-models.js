// ui-main/09-models — the back-end model list and the model choices of the generation card.
// Filled by the area that owns it; until then this part adds nothing to the page.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──
