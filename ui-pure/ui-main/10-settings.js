// ui-main/10-settings — settings load, migration and apply; cloud tools; shortcuts and the always-on-top policy.
// Filled by the area that owns it; until then this part adds nothing to the page.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──
