// ui-main/06-task-view — task card rendering, previews and the viewer's close and step events.
// Filled by the area that owns it; until then this part adds nothing to the page.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──
