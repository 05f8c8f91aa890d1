/* K4DebugCard — the content of the debug card: one markup source whose sections the card takes
 * over by their markers (error tests, the performance card, restart, browser preferences,
 * fake reference images, the preview trace) and the binding of its buttons, which the settings
 * page's binding calls with the hook names fixed. Restart asks first while tasks are running.
 * The main script's functions (its shared scope's global functions) are called by their names;
 * its helpers and the task list come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let settingsText;
  let wiring = null;
  function configure(services) { wiring = services; ({ settingsText } = services); }

  // ── Debug card content ──
  function debugMarkup() {
    return settingsSection('运行状态', settingsGrid(wiring.SC()('debugMode', '调试模式（把运行状态实时弹出来）', 'checkbox')))
      + settingsSection('报错分级调试', '<div class="settings-actions">' + settingsBtn('L1 胶囊', 'data-error-test="L1"') + settingsBtn('L2 通知', 'data-error-test="L2"')
        + settingsBtn('L3 确认', 'data-error-test="L3"') + settingsBtn('L4 冻结', 'data-error-test="L4"', 'danger') + '</div>'
        + settingsNote('L1~L3 在报错堆里显示；L4 是盖住整个显示器的独立冻结窗口，只能点按钮解除。'))
      + settingsSection('参考图调试', '<div class="settings-actions">' + settingsBtn('加 2 张假参考图', 'data-ref-fake="2"') + settingsBtn('加满 5 张', 'data-ref-fake="5"')
        + settingsBtn('清空全部参考图', 'data-ref-fake-clear', 'danger') + '</div>'
        + settingsNote('这些是这次运行的临时参考图，不存进预设；照常受 5 张的上限。'))
      + settingsSection('开发调试', settingsGrid(wiring.SC()('bridgePollMs', 'Photoshop 轮询间隔（毫秒）', 'number'))
        + settingsNote('决定 Photoshop 跟着缩略图悬停切换有多紧：默认 180，调到 40 左右明显更快，代价是轮询更多；不用重载插件就生效。')
        + '<div class="settings-actions">' + settingsBtn('性能监视', 'data-perf-open') + settingsBtn('重启软件', 'data-app-restart', 'danger') + '</div>'
        + settingsNote('性能监视卡实时显示帧率、内存和命令耗时。') + settingsNote('重启后已完成的任务从缓存里回来，正在跑的任务会丢。'))
      + settingsSection('浏览器书签与任务锁', settingsNote('内置浏览器的本地书签和任务锁都存在这台电脑上。')
        + '<div class="settings-actions">' + settingsBtn('打开书签与任务锁', 'data-browser-preferences') + '</div>')
      + settingsSection('预览链追踪', settingsNote('记下谁打开、谁关掉了任务预览条和大预览，排查预览自己跳出来或关不掉的问题。') + '<div data-preview-trace></div>');
  }
  const DEBUG_SHAPES = [['方', 512, 512], ['横', 768, 512], ['竖', 512, 768], ['圆', 640, 640], ['小方', 400, 400]];
  const DEBUG_COLOURS = [['#ff5d5d', '#8a1f1f'], ['#4ea1ff', '#123a6b'], ['#41d18b', '#12543a'], ['#ffc94d', '#7a5410'], ['#b48cff', '#3d2470']];
  function debugFakeImage(i) {
    const [label, w, h] = DEBUG_SHAPES[i % 5];
    const [c0, c1] = DEBUG_COLOURS[i % 5];
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    const s = Math.min(w, h);
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, c0);
    grad.addColorStop(1, c1);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    const m = Math.round(s * 0.18);
    g.strokeStyle = 'rgba(255,255,255,.9)';
    g.lineWidth = Math.max(6, Math.round(s / 28));
    g.beginPath();
    if (label === '圆') g.arc(w / 2, h / 2, s / 2 - m, 0, Math.PI * 2); else g.rect(m, m, w - 2 * m, h - 2 * m);
    g.stroke();
    g.fillStyle = '#fff';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.font = 'bold ' + Math.round(s * 0.34) + 'px sans-serif';
    g.fillText(String(i + 1), w / 2, h / 2);
    g.font = Math.round(s * 0.09) + 'px sans-serif';
    g.fillText(label + ' ' + w + '×' + h, w / 2, Math.round(h * 0.5 + 0.28 * s));
    return { name: '调试假图 ' + (i + 1) + ' ' + label, dataUrl: canvas.toDataURL('image/png'), width: w, height: h };
  }
  async function debugAddFakeRefs(requested) {
    const refs = window.K4PresetReferences;
    if (!refs || typeof refs.state !== 'function' || typeof refs.append !== 'function') { settingsToast('参考图模块没加载', 'warn', 2600); return; }
    const st = refs.state() || {};
    const present = (Array.isArray(st.fixed) ? st.fixed.length : 0) + (Array.isArray(st.temporary) ? st.temporary.length : 0);
    const cap = (window.K4ReferenceLimits && Number(K4ReferenceLimits.REFS_MAX)) || 5;
    const room = cap - present;
    if (room <= 0) { settingsToast('已经有 ' + present + ' 张了（上限 ' + cap + '），先清一下再加', 'warn', 3200); return; }
    const want = Number.isFinite(Number(requested)) && Number(requested) > 0 ? Number(requested) : 1;
    const n = Math.min(want, room);
    try {
      const images = [];
      for (let i = present; i < present + n; i++) images.push(debugFakeImage(i));
      await refs.append(images);
      settingsToast('加了 ' + n + ' 张假参考图' + (n < want ? '（上限 ' + cap + '，只加了这么多）' : ''), 'ok', 2600);
    } catch (e) {
      const msg = settingsText(e && e.message ? e.message : e);
      settingsToast('加假参考图失败：' + msg.slice(0, 80), 'warn', 4000);
      if (window.ERR) ERR.report('PRESET_REFERENCE_FAILED', { message: '调试假图：' + msg });
    }
  }
  function debugRunningTasks() {
    return (typeof wiring.taskList() !== 'undefined' && Array.isArray(wiring.taskList()) ? wiring.taskList() : []).filter((t) => t && !['done', 'failed', 'cancelled', 'success', 'completed'].includes(t.status)).length;
  }
  function debugBindButtons(root) {
    const on = (sel, fn) => root.querySelectorAll(sel).forEach((b) => b.addEventListener('click', (e) => { e.preventDefault(); fn(b); }));
    on('[data-error-test]', (b) => {
      if (!window.UI) return;
      const lv = b.dataset.errorTest;
      if (lv === 'L1') UI.toast('L1 测试：这是一条会自己消失的胶囊提示', 'ok', 2600);
      else if (lv === 'L2') UI.notice({ level: 'info', title: 'L2 测试 · 通知卡', body: '确认后消失。向右滑动可以看详细信息。', detail: '这里是 L2 的详细信息区，用来放错误原文或排查线索。' });
      else if (lv === 'L3') UI.dialog({ level: 'warn', title: 'L3 测试 · 需要你决定', body: 'L3 同时给确认和取消两个选择。', detail: '这里是 L3 的详细信息区。', onConfirm: () => linkLog('L3 测试：点了确定'), onCancel: () => linkLog('L3 测试：点了取消') });
      else if (lv === 'L4') UI.block({ title: 'L4 测试 · 全屏冻结', body: '这是盖住整个显示器的独立冻结窗口。', detail: '只能点下面的按钮解除；Esc 和 Alt+F4 都被挡住。', action: '我知道了', onAction: () => linkLog('L4 测试已解除') });
    });
    on('[data-ref-fake]', (b) => debugAddFakeRefs(b.dataset.refFake));
    on('[data-ref-fake-clear]', () => {
      const refs = window.K4PresetReferences;
      if (!refs || typeof refs.clearAll !== 'function') { settingsToast('参考图模块没加载', 'warn', 2600); return; }
      Promise.resolve().then(() => refs.clearAll()).then(() => settingsToast('参考图已清空', 'ok', 2200),
        (e) => settingsToast('清空失败：' + settingsText(e && e.message ? e.message : e).slice(0, 80), 'warn', 3600));
    });
    on('[data-perf-open]', () => { if (typeof openPerfCard === 'function') openPerfCard(); else settingsToast('性能监视卡没加载', 'warn', 2600); });
    on('[data-app-restart]', () => {
      if (!window.uiwin || typeof uiwin.restart !== 'function') { settingsToast('当前环境不支持重启', 'warn', 2600); return; }
      const running = debugRunningTasks();
      if (!running) { uiwin.restart(); return; }
      UI.dialog({ level: 'warn', danger: true, title: '还有 ' + running + ' 个任务在跑', body: '正在跑的任务还没写进缓存，重启会丢掉（已完成的不受影响）。',
        confirm: '照样重启', cancel: '先等等', onConfirm: () => uiwin.restart() });
    });
  }

  root.K4DebugCard = Object.freeze({
    configure, debugMarkup, debugBindButtons,
  });
})(window);
