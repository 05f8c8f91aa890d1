// ui-main/08-matting — matting, segmentation and point-to-cut task kinds.
// Filled by the area that owns it; until then this part adds nothing to the page.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──
