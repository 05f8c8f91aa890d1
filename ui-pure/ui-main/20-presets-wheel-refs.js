// ui-main/20-presets-wheel-refs — the composition root: every feature module receives the
// services of the main script through one configure call. An optional module is wired
// through wireModule (only when its global exists, so a missing one only turns its feature
// off); a module the page cannot run without is configured directly, so that its absence
// stops the main script and the boot watchdog reports it. Each module's owner adds its row
// here, in the order of the wiring table, together with the module's script in ui.html.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const wiredModules = [];

// Runs one guarded configure call. A module that throws while configuring loses its
// feature, never the boot.
function wireModule(name, services, after) {
  const mod = window[name];
  if (!mod || typeof mod.configure !== 'function') return false;
  try {
    mod.configure(typeof services === 'function' ? services() : services);
    if (typeof after === 'function') after(mod);
    wiredModules.push(name);
    return true;
  } catch (e) {
    console.warn('[接线] ' + name + ' 没接上：' + (e && e.message ? e.message : e));
    return false;
  }
}

// Services several modules receive, with one meaning everywhere.
const hostServices = {
  // confirm(title, body) or confirm({title, body, confirm, cancel, danger}) → true or false.
  confirm(titleOrRequest, body) {
    const req = titleOrRequest && typeof titleOrRequest === 'object' ? titleOrRequest : { title: titleOrRequest, body };
    return new Promise((resolve) => {
      const handle = UI.dialog({
        title: req.title, body: req.body, detail: req.detail, confirm: req.confirm || '确认', cancel: req.cancel || '取消', danger: req.danger,
        onConfirm: () => resolve(true), onCancel: () => resolve(false),
      });
      if (!handle) resolve(false);
    });
  },
  toast(text, level, ms) { return UI.toast(text, level || 'info', ms); },
  // report(code) → a reporter of errors under that module's own code.
  reporter(code) {
    return (error, extra) => (window.ERR ? ERR.report((error && error.code) || code, Object.assign({ message: error && error.message ? error.message : String(error == null ? '' : error) }, extra || {})) : null);
  },
  openExternal(url) { return window.uiwin ? uiwin.openExternalUrl(url) : Promise.resolve(false); },
};

// The setup window opens by itself only for a real start, never in automated tests or
// inside the tutorial.
const setupAutoOpen = !UI_TEST && !IN_TUTORIAL;
