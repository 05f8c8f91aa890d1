// ui-main/17-navigation — card navigation (navigateCard, closeAll) and the card routes.
// Filled by the area that owns it; until then this part adds nothing to the page.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──
