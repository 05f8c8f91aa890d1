/* K4AppUpdate — the page half of the self-updater. Checks for a new version in the
 * background (20 s after start, then every 30 minutes), polls the back end while a package
 * downloads, and offers a downloaded version once per run through ERR: an ordinary offer, a
 * blocking one for a mandatory update (only once it is downloaded, so a computer without
 * network is never locked out), or a notice that an unpacked copy is updated by hand. Also
 * gives the one-line state of the settings' about row (`describe`).
 *
 * configure({update, err, planner, aiActiveCount, setTimeout, clearTimeout}) replaces what
 * it takes from the page (uiwin.update, ERR, uiwin.planner, aiActiveCount, the timers). */
(function (root) {
  'use strict';

  const FIRST_CHECK_MS = 20000;
  const CHECK_EVERY_MS = 1800000;
  const POLL_MS = 3000;

  // First match wins; the texts are matched without regard to case.
  const PLAIN_TEXTS = [
    [/os error 32(?!\d)|being used by another process|另一个程序正在使用此文件/i,
      '安装包被别的程序占着（多半是杀毒软件正在扫它，或者上一次的安装还没结束）。等一两分钟再点更新；还不行就重启电脑再试，或者到官网下载安装包手动装'],
    [/os error 5(?!\d)|access is denied|拒绝访问/i,
      '没有权限写安装包（被系统或杀毒软件拦了）。右键用管理员身份打开软件再更新，或者到官网下载安装包手动装'],
    [/os error 112(?!\d)|not enough space|磁盘空间不足/i,
      '磁盘空间不够，装不下新版本。清一下 C 盘再更新'],
  ];

  let services = {};
  let last = null;
  let offeredReady = null;    // the version offered as ready in this run
  let announcedManual = null; // the version announced as manual in this run
  let pollTimer = null;
  let firstTimer = null;
  let everyTimer = null;
  let inFlight = null;

  function configure(next) {
    services = Object.assign({}, services, next || {});
  }

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  function updateApi() {
    if ('update' in services) return services.update || null;
    const ui = root.uiwin;
    return ui && ui.update ? ui.update : null;
  }
  function later(fn, ms) { return (services.setTimeout || root.setTimeout)(fn, ms); }
  function cancel(id) { if (id !== null) (services.clearTimeout || root.clearTimeout)(id); }

  function report(code, options) {
    const err = services.err || root.ERR;
    if (err && typeof err.report === 'function') return err.report(code, options);
    return null;
  }

  function runningTasks() {
    try {
      const count = services.aiActiveCount || root.aiActiveCount;
      const n = typeof count === 'function' ? Number(count()) : 0;
      return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
    } catch (_) {
      return 0;
    }
  }

  function quitProgram() {
    const ui = root.uiwin;
    const planner = services.planner || (ui && ui.planner);
    if (planner && typeof planner.request === 'function') return planner.request({ op: 'quit' });
    return null;
  }

  function plainInstallError(raw) {
    const said = text(raw);
    for (const [pattern, plain] of PLAIN_TEXTS) {
      if (pattern.test(said)) return plain + '。（原话：' + said.replace(/^APP_UPDATE_INSTALL_FAILED:\s*/, '') + '）';
    }
    return said;
  }

  function withNotes(message, status) {
    const notes = text(status.notes);
    return notes ? message + '\n' + notes : message;
  }

  function offer(status) {
    if (!status) return;
    const version = text(status.version);
    if (status.phase === 'ready' && version && offeredReady !== version) {
      offeredReady = version;
      const tasks = runningTasks();
      const warning = tasks > 0 ? '\n⚠ 还有 ' + tasks + ' 个任务在跑，现在安装会中断它们（已经出的图不会丢）。' : '';
      if (status.mandatory) {
        report('APP_UPDATE_REQUIRED', {
          message: withNotes('新版本 ' + version + ' 必须更新后才能继续使用。', status) + warning,
          confirm: '现在更新',
          cancel: '退出软件',
          onConfirm: () => { install(); },
          onCancel: () => { quitProgram(); },
          // Its cancel quits the program: a clear-all only folds it away.
          safeClear: 'none',
        });
      } else {
        report('APP_UPDATE_READY', {
          message: withNotes('新版本 ' + version + ' 已经下载好了。安装大约半分钟，装完自动重新打开。', status) + warning,
          confirm: '现在安装',
          cancel: '稍后',
          onConfirm: () => { install(); },
          pin: 'top',
          expand: true,
        });
      }
    } else if (status.phase === 'manual' && version && announcedManual !== version) {
      announcedManual = version;
      report('APP_UPDATE_MANUAL', { message: withNotes('新版本 ' + version + ' 已发布。', status), pin: 'top', expand: true });
    }
  }

  function poll() {
    cancel(pollTimer);
    pollTimer = later(async () => {
      pollTimer = null;
      const api = updateApi();
      if (!api) return;
      let status;
      try {
        status = await api.status();
      } catch (_) {
        return;  // the next check tries again
      }
      last = status;
      offer(status);
      if (status && status.phase === 'downloading') poll();
    }, POLL_MS);
  }

  function check(manual) {
    if (inFlight) return inFlight;
    const api = updateApi();
    if (!api) return Promise.resolve({ ok: false, phase: 'unsupported' });
    inFlight = (async () => {
      try {
        const status = await api.check();
        last = status;
        offer(status);
        if (status && status.phase === 'downloading') poll();
        if (manual && status && status.phase === 'error') report('APP_UPDATE_FAILED', { message: text(status.error) });
      } catch (e) {
        last = { phase: 'error', error: '检查更新失败：' + text(e && e.message !== undefined ? e.message : e) };
        // A background check that failed shows only in the about row.
        if (manual) report('APP_UPDATE_FAILED', { message: last.error });
      } finally {
        inFlight = null;
      }
      return last;
    })();
    return inFlight;
  }

  async function install() {
    const api = updateApi();
    if (!api) return { ok: false, error: 'unsupported' };
    try {
      const reply = await api.install();
      if (reply && reply.ok === false) {
        report('APP_UPDATE_FAILED', { message: text(reply.error) ? plainInstallError(reply.error) : '安装没开始' });
      }
      return reply;
    } catch (e) {
      report('APP_UPDATE_FAILED', { message: plainInstallError(e && e.message !== undefined ? e.message : e) });
      return { ok: false, error: text(e && e.message) };
    }
  }

  function describe() {
    if (!updateApi()) return '这一份不支持在线更新（开发壳）';
    const s = last;
    if (!s || !s.phase || s.phase === 'idle') return '还没检查';
    const version = text(s.version);
    switch (s.phase) {
      case 'checking': return '正在检查…';
      case 'latest': return '已经是最新版';
      case 'downloading': {
        const total = Number(s.total);
        if (s.total !== null && s.total !== undefined && Number.isFinite(total) && total > 0) {
          const pct = Math.floor((Number(s.received) || 0) * 100 / total);
          return '正在后台下载 ' + version + '（' + pct + '%）';
        }
        return '正在后台下载 ' + version + '…';
      }
      case 'ready': return '新版本 ' + version + ' 已经下载好了';
      case 'manual': return '有新版本 ' + version + '：这一份是解压版，请到官网下载安装包';
      case 'error': return text(s.error) || '检查更新失败';
      default: return '还没检查';
    }
  }

  // The background checks; nothing is scheduled where the bridge has no updater.
  function start() {
    if (!updateApi() || firstTimer !== null || everyTimer !== null) return false;
    firstTimer = later(() => {
      firstTimer = null;
      check(false);
      const every = () => { everyTimer = later(() => { check(false); every(); }, CHECK_EVERY_MS); };
      every();
    }, FIRST_CHECK_MS);
    return true;
  }

  function dispose() {
    cancel(firstTimer);
    cancel(everyTimer);
    cancel(pollTimer);
    firstTimer = everyTimer = pollTimer = null;
  }

  root.K4AppUpdate = {
    configure,
    start,
    dispose,
    check: (manual) => check(!!manual),
    install,
    describe,
    status: () => last,
    plainInstallError,
  };

  start();
})(typeof window !== 'undefined' ? window : globalThis);
