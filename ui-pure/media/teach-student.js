// media/teach-student — the student's own pages of the course card (`K4Teach`): the home page,
// the four-step ask wizard, "mine" and the class send, drawn inside the card's page frame
// with the card's own helpers. Loaded before teach-card, which hands itself over when it loads.
(function () {
  'use strict';

  const T = globalThis.K4Teach || (globalThis.K4Teach = {});
  const parts = T.pageParts || (T.pageParts = {});
  // `card` is the course card: its helpers, and its state read live (an account change replaces it).
  parts.student = function (card) {
    const { GIB, mb, remainingText, currentDocSource, sendToClass, selectionSource, attachmentBox,
      DEFAULT_LIMIT, FILE_STATUS, CATEGORY_DESC, AUTO_NAMES, text, errText, arr, idEq, host,
      teachFiles, svc, post, hostCall, notice, transferOpts, setStatus, loadMine, loadOpenQ, loadClass,
      goView, el, btn, chip, note, now, minutesText, rateText, statusText, presence, pill, repaint,
      drawGuide, fileSource, template, picker, drawBox, bar, qRow } = card;

    // ── Student home ────────────────────────────────────────────────────────────────────
    function bigButton(parent, title, sub, onClick, hot, act) {
      const b = btn(parent, '', onClick, 'tc-big' + (hot ? ' hot' : ''), act);
      el('b', '', b, title);
      el('span', '', b, sub);
      return b;
    }
    function drawHome(sec) {
      drawGuide(sec, true);
      pill(sec, false);
      const p = presence();
      if (!p.office.open) note(sec, '现在不是答疑时间。可以先提问，老师会在下一个答疑时段（' + p.office.label + '）回复。');
      const grid = el('div', 'tc-bigs', sec);
      if (card.S.cls && card.S.cls.open) bigButton(grid, '上课发图', '老师正在收「' + text(card.S.cls.courseName) + '」的图，点这里发', () => goView('class'), true, 'home-class');
      bigButton(grid, '我要提问', '四步把问题说清楚', () => goView('ask'), false, 'home-ask');
      bigButton(grid, '我的提问', card.S.unread > 0 ? '老师回复了你 ' + card.S.unread + ' 条' : '看回复、追问、点解决', () => goView('mine'), card.S.unread > 0, 'home-mine');
      const st = card.S.stats;
      if (st) {
        const link = btn(sec, '老师最近 30 天：回复率 ' + rateText(st.replyRate) + ' · 平均 ' + minutesText(st.avgReplyMinutes) + ' 回复 · 解决率 ' + rateText(st.solveRate) + ' ›', () => goView('stats'), 'tc-link', 'home-stats');
        link.title = '看老师答疑情况';
      }
    }

    // ── Student: ask wizard ─────────────────────────────────────────────────────────────
    const STEP_TITLES = ['选课程和问题分类', '按模板把问题写清楚', '加图 / 工程文件', '检查一遍再提交'];
    const optValue = (o) => (o && typeof o === 'object' ? text(o.value !== undefined ? o.value : o.id) : text(o));
    const optLabel = (o) => (o && typeof o === 'object' ? text(o.label !== undefined ? o.label : optValue(o)) : text(o));
    const visibleLength = (s) => Array.from(text(s).replace(/\s/g, '')).length;

    // The check of one template answer: the problem text, or '' when it will do.
    function fieldProblem(f, v) {
      const type = text(f && f.type) || 'text';
      if (type === 'text' || type === 'textarea') {
        const min = f.min === undefined || f.min === null ? 1 : Number(f.min);
        const n = visibleLength(v);
        if (n < min) return '还差 ' + (min - n) + ' 个字（至少 ' + min + ' 个）';
        if (f.max && text(v).length > Number(f.max)) return '超出了（最多 ' + f.max + ' 个字）';
        return '';
      }
      if (type === 'choice') return text(v) && arr(f.options).some((o) => optValue(o) === text(v)) ? '' : '要选一项';
      if (type === 'multi') return arr(v).length >= (f.min === undefined || f.min === null ? 1 : Number(f.min)) && arr(v).length > 0 ? '' : '至少选一项';
      if (type === 'lesson') return text(v) ? '' : '要选一项';
      return '';
    }
    function courseById(id) {
      const list = [...arr(card.S.me && card.S.me.courses), ...arr(card.S.courses)];
      return list.find((c) => c && idEq(c.id, id)) || null;
    }
    function categoryOf(id) {
      const t = template();
      return t ? arr(t.categories).find((c) => c && idEq(c.id, id)) || null : null;
    }
    function autoFacts(cat) {
      const ctx = hostCall('autoContext') || {};
      const out = {};
      for (const k of arr(cat && cat.auto)) if (AUTO_NAMES[k] && text(ctx[k])) out[k] = text(ctx[k]);
      return out;
    }
    function activeFields(cat) {
      const t = template();
      const auto = autoFacts(cat);
      return [...arr(t && t.common), ...arr(cat && cat.fields).filter((f) => !(f && typeof f.siteOnly === 'string' && auto[f.siteOnly]))].filter((f) => f && f.key);
    }
    function quotaLeft() {
      const me = card.S.me || {};
      const limit = me.dailyLimit === undefined || me.dailyLimit === null ? DEFAULT_LIMIT : Number(me.dailyLimit);
      return Math.max(0, limit - (Number(me.todayUsed) || 0));
    }
    function stepProblems(step) {
      const w = card.S.wiz;
      const cat = categoryOf(w.category);
      if (step === 1) return [...(w.courseId ? [] : ['选课程']), ...(cat ? [] : ['选分类'])];
      if (step === 2) return activeFields(cat).filter((f) => fieldProblem(f, w.fields[f.key])).map((f) => text(f.label || f.key));
      if (step === 3) {
        const out = [];
        for (const r of arr(cat && cat.images)) {
          const b = w.atts[r.role];
          if ((b ? b.done() : 0) < (Number(r.min) || 0)) out.push(text(r.label || r.role));
        }
        if (Object.values(w.atts).some((b) => b.busy())) out.push('等附件传完');
        return out;
      }
      return w.confirm ? [] : ['勾选「说清楚了」'];
    }
    const problemsUpTo = (step) => [1, 2, 3, 4].filter((s) => s <= step).flatMap(stepProblems);
    const bumpWizard = () => { card.S.wiz.v += 1; repaint(); };

    function pickCategory(id) {
      const w = card.S.wiz;
      if (idEq(w.category, id)) return;
      for (const b of Object.values(w.atts)) b.clear();
      w.category = text(id);
      w.atts = {};
      const cat = categoryOf(id);
      for (const r of arr(cat && cat.images)) if (r && r.role) w.atts[r.role] = attachmentBox({ role: r.role, label: text(r.label), min: Number(r.min) || 0, tip: text(r.tip) });
      w.atts.__project = attachmentBox({ role: 'project', label: '工程文件（选填）', min: 0, tip: '想让老师看图层、看你怎么修的，就点「发当前 PS 文件」。' });
      bumpWizard();
    }

    function drawAsk(sec) {
      const t = template();
      if (!t) { note(sec, '正在加载提问模板…'); return; }
      const w = card.S.wiz;
      const cat = categoryOf(w.category);
      const left = quotaLeft();
      const strip = el('div', 'tc-steps', sec);
      STEP_TITLES.forEach((title, i) => el('span', 'tc-step' + (i + 1 === w.step ? ' cur' : i + 1 < w.step ? ' done' : ''), strip, (i + 1) + ' ' + title));
      const body = el('div', 'tc-step-body', sec);
      if (w.step === 1) {
        note(body, '今天还能提 ' + left + ' 个问题（官网和软件合起来算）。同一件事在原来那条下面追问，不占名额。', left ? '' : 'warn');
        el('h5', '', body, '哪门课的问题');
        const courses = el('div', 'tc-row', body);
        for (const c of arr(card.S.me && card.S.me.courses)) chip(courses, text(c.name), idEq(c.id, w.courseId), () => { w.courseId = text(c.id); bumpWizard(); }, 'course');
        el('h5', '', body, '问的是哪一类');
        const cats = el('div', 'tc-cats', body);
        for (const c of arr(t.categories)) {
          const b = btn(cats, '', () => pickCategory(c.id), 'tc-cat' + (idEq(c.id, w.category) ? ' on' : ''), 'category');
          el('b', '', b, text(c.name));
          el('span', '', b, text(c.desc) || CATEGORY_DESC[c.id] || '');
        }
      } else if (w.step === 2) {
        const auto = autoFacts(cat);
        const names = Object.keys(AUTO_NAMES).filter((k) => auto[k]).map((k) => (k === 'appVersion' ? '软件版本 ' + auto[k] : AUTO_NAMES[k]));
        if (names.length) note(body, '软件会自动带上：' + names.join('、') + '（Key、密码这类会自动抹掉），这几样不用你写。');
        note(body, '每个框都要写够字数。照着下面的示例写，老师一眼就能看懂。');
        for (const f of activeFields(cat)) drawField(body, f);
      } else if (w.step === 3) {
        note(body, '有原图、结果图、PS 文件就一起发，老师能直接在 PS 里打开看。工程文件（PSD / RAW）最大 1GB，30 天后自动删（老师存档的除外）。');
        for (const r of arr(cat && cat.images)) if (w.atts[r.role]) drawBox(body, w.atts[r.role]);
        if (w.atts.__project) drawBox(body, w.atts.__project);
      } else {
        drawSummary(body, cat);
        const label = el('label', 'tc-confirm', body);
        const box = el('input', '', label);
        box.type = 'checkbox';
        box.checked = !!w.confirm;
        box.setAttribute('data-tc-act', 'confirm');
        box.addEventListener('change', () => { w.confirm = box.checked; bumpWizard(); });
        el('span', '', label, text(t.confirmText) || '说清楚了');
        const p = presence();
        if (!p.office.open) note(body, '现在不是答疑时间（' + p.office.label + '），提交后老师会在下一个答疑时段回复。');
      }
      const nav = el('div', 'tc-row tc-nav', sec);
      if (w.step >= 2) btn(nav, '上一步', () => { w.step -= 1; bumpWizard(); }, '', 'prev');
      if (w.step < 4) {
        btn(nav, '下一步', () => {
          const probs = stepProblems(w.step);
          if (probs.length) { setStatus('这一步还没完成：' + probs.join('、'), 'warn'); return; }
          w.step += 1;
          setStatus('', '');
          bumpWizard();
        }, 'tc-primary', 'next');
      } else {
        const submit = btn(nav, w.sending ? '正在提交…' : '提交问题', () => submitAsk(), 'tc-primary', 'submit');
        submit.disabled = w.sending || left === 0;
        if (left === 0) note(nav, '今天的 5 个提问用完了，明天 0 点后再提；可以在原来的提问下面追问', 'warn');
        const open = problemsUpTo(4);
        if (open.length) note(sec, '还差：' + open.join('、'), 'warn');
      }
    }

    function drawField(parent, f) {
      const w = card.S.wiz;
      const wrap = el('div', 'tc-field', parent);
      wrap.dataset.key = text(f.key);
      const label = el('div', 'tc-field-label', wrap);
      el('span', '', label, text(f.label || f.key));
      const check = el('span', 'tc-check', label);
      const update = () => {
        const p = fieldProblem(f, w.fields[f.key]);
        check.textContent = p ? '· ' + p : '· 可以了';
        check.dataset.ok = p ? '' : '1';
      };
      const type = text(f.type) || 'text';
      if (type === 'text' || type === 'textarea') {
        const input = el(type === 'textarea' ? 'textarea' : 'input', 'tc-input', wrap);
        if (type === 'text') input.type = 'text';
        if (f.hint) input.placeholder = text(f.hint);
        if (f.max) input.maxLength = Number(f.max);
        input.value = text(w.fields[f.key]);
        // Typing does not redraw the step, so the caret stays where it is.
        input.addEventListener('input', () => { w.fields[f.key] = input.value; update(); });
      } else if (type === 'choice' || type === 'multi') {
        const row = el('div', 'tc-row', wrap);
        for (const o of arr(f.options)) {
          const v = optValue(o);
          const on = type === 'multi' ? arr(w.fields[f.key]).includes(v) : text(w.fields[f.key]) === v;
          chip(row, optLabel(o), on, () => {
            if (type === 'multi') {
              const list = arr(w.fields[f.key]).slice();
              w.fields[f.key] = on ? list.filter((x) => x !== v) : [...list, v];
            } else w.fields[f.key] = v;
            bumpWizard();
          }, 'option');
        }
      } else if (type === 'lesson') {
        const row = el('div', 'tc-row', wrap);
        const course = courseById(w.courseId);
        const lessons = [{ id: 'none', label: '不对应具体某次' }, ...arr(course && course.lessons)];
        for (const l of lessons) chip(row, text(l.label || l.id), text(w.fields[f.key]) === text(l.id), () => { w.fields[f.key] = text(l.id); bumpWizard(); }, 'lesson');
      }
      if (f.example) note(wrap, '像这样写：' + text(f.example), 'tc-example');
      update();
    }

    function answerText(f, v) {
      const type = text(f && f.type);
      if (type === 'multi') return arr(v).join('、');
      if (type === 'choice') { const o = arr(f.options).find((x) => optValue(x) === text(v)); return o ? optLabel(o) : text(v); }
      if (type === 'lesson') {
        if (text(v) === 'none') return '不对应具体某次';
        const course = courseById(card.S.wiz.courseId);
        const l = arr(course && course.lessons).find((x) => idEq(x.id, v));
        return l ? text(l.label) : text(v);
      }
      return text(v);
    }
    function attachmentCounts() {
      let images = 0;
      let projects = 0;
      for (const b of Object.values(card.S.wiz.atts)) for (const it of b.items) if (it.state === 'done') { if (it.isProject) projects += 1; else images += 1; }
      return { images, projects };
    }
    function drawSummary(parent, cat) {
      const w = card.S.wiz;
      const dl = el('dl', 'tc-summary', parent);
      const row = (k, v) => { el('dt', '', dl, k); el('dd', '', dl, v); };
      const course = courseById(w.courseId);
      row('课程 / 分类', text(course && course.name) + ' · ' + text(cat && cat.name));
      for (const f of activeFields(cat)) row(text(f.label || f.key), answerText(f, w.fields[f.key]));
      const n = attachmentCounts();
      row('附件', n.images + ' 张图' + (n.projects ? ' · ' + n.projects + ' 个工程文件' : ''));
    }

    async function submitAsk() {
      const w = card.S.wiz;
      if (w.sending) return;
      const probs = problemsUpTo(4);
      if (probs.length) { setStatus('还没填完：' + probs.join('、'), 'warn'); return; }
      const cat = categoryOf(w.category);
      const e = card.epoch;
      const fields = {};
      for (const f of activeFields(cat)) fields[f.key] = w.fields[f.key] === undefined ? (f.type === 'multi' ? [] : '') : w.fields[f.key];
      const images = Object.values(w.atts).flatMap((b) => b.list());
      w.sending = true;
      bumpWizard();
      try {
        const r = (await post('questions/ask', { courseId: w.courseId, category: w.category, fields, confirm: true, auto: autoFacts(cat), images })) || {};
        if (e !== card.epoch) return;
        for (const b of Object.values(w.atts)) b.clear();
        card.S.wiz = { step: 1, courseId: w.courseId, category: '', fields: {}, atts: {}, confirm: false, sending: false, v: w.v + 1 };
        setStatus(text(r.message) || '提交成功', 'ok');
        await loadMine(true);
        if (e !== card.epoch) return;
        if (r.id !== undefined && r.id !== null) {
          card.S.openQ = arr(card.S.questions).find((q) => idEq(q.id, r.id)) || { id: r.id };
          loadOpenQ(r.id, true);
        }
        goView('mine');
      } catch (err) {
        if (e !== card.epoch) return;
        w.sending = false;
        setStatus('没提交成功：' + errText(err), 'err');
        bumpWizard();
      }
    }

    // ── Student: mine, class ────────────────────────────────────────────────────────────
    function drawMine(sec) {
      if (!card.S.questions) { note(sec, '正在拉…'); return; }
      if (!card.S.questions.length) {
        note(sec, '还没提过问题。');
        btn(sec, '我要提问', () => goView('ask'), 'tc-primary', 'mine-ask');
        return;
      }
      note(sec, '点一条看老师的回复。老师发的图下面有「在 PS 打开」。');
      for (const q of card.S.questions) if (q) qRow(sec, q);
    }

    async function classSend(make, preparing) {
      const e = card.epoch;
      let src;
      try {
        if (preparing) setStatus(preparing, '');
        src = await make();
      } catch (err) {
        if (e === card.epoch) setStatus(errText(err), 'err');
        return;
      }
      if (e !== card.epoch) { if (src && src.cleanup) src.cleanup(); return; }
      if (src.size > GIB) {
        setStatus('「' + src.name + '」超过 1GB 了', 'warn');
        if (src.cleanup) src.cleanup();
        return;
      }
      setStatus('', '');
      await sendToClass(src, {
        uploads: card.S.uploads, teach: svc, transfer: transferOpts(),
        paint: () => { if (e === card.epoch) repaint(); },
        notice: (t) => notice(t, 'ok'),
        reload: () => (e === card.epoch ? loadClass(true) : null),
      });
    }
    function drawClass(sec) {
      const c = card.S.cls;
      if (!c) { note(sec, '正在拉…'); return; }
      if (!c.open) {
        note(sec, '老师现在没在收图。');
        note(sec, '上课时老师点了「开始收图」，这里就会出现发送按钮（卡片首页也会亮起来）。平时有问题请用「我要提问」。');
      } else {
        const per = Number(c.perPerson) || 3;
        note(sec, '正在收：' + text(c.courseName) + ' · 你已发 ' + (Number(c.used) || 0) + ' / ' + per + ' 个', 'ok');
        if (c.banned) note(sec, '这一场你不能再发图了，有疑问请问老师。', 'warn');
        else {
          const grid = el('div', 'tc-bigs', sec);
          bigButton(grid, '发当前 PS 文件（推荐）', 'PS 另存一份 PSD 副本发过去，不动你的原文件，老师能看图层',
            () => classSend(() => currentDocSource(host, teachFiles()), '正在让 Photoshop 另存一份 PSD 副本（不动你的原文件）…'), true, 'class-doc');
          bigButton(grid, '抓 PS 选区', '框住哪块发哪块；没选区就发整张画布', () => classSend(() => selectionSource(host), '正在抓 PS 选区…'), false, 'class-sel');
          picker(grid, '选文件', 'JPG / PNG / PSD / TIFF / RAW，单个最大 1GB', (list) => { for (const f of list) classSend(async () => fileSource(f)); }, 'class-pick');
          note(sec, '网络断了会自动接着传，不用重新发。每人每场最多 ' + per + ' 个，撤回一个可以再发。');
        }
      }
      if (card.S.uploads.length) {
        const list = el('div', 'tc-uploads', sec);
        for (const u of card.S.uploads.slice(0, 8)) {
          const row = el('div', 'tc-item tc-upload-' + u.state, list);
          el('span', 'tc-item-name', row, u.name);
          if (u.state === 'uploading') {
            el('span', 'tc-item-size', row, mb(u.got) + ' / ' + mb(u.size) + ' · ' + (remainingText(u.size, u.got, now() - u.startedAt) || '正在传…'));
            bar(row, u.got, u.size);
            btn(row, '取消', () => { u.state = 'cancelled'; repaint(); }, 'tc-mini', 'upload-cancel');
          } else if (u.state === 'done') el('span', 'tc-item-size', row, mb(u.size) + ' · 已发出');
          else if (u.state === 'cancelled') el('span', 'tc-item-size', row, '已取消');
          else el('span', 'tc-item-err', row, '失败：' + text(u.error));
        }
      }
      const items = arr(c.items);
      if (items.length) {
        el('h5', '', sec, '这一场我发的');
        for (const it of items) {
          const row = el('div', 'tc-item', sec);
          el('span', 'tc-item-name', row, text(it.name));
          el('span', 'tc-item-size', row, mb(it.size) + ' · ' + statusText(FILE_STATUS, it.status) + (it.handled ? ' · 老师讲过了' : ''));
          if (it.reason) el('span', 'tc-item-err', row, text(it.reason));
          if (it.status !== 'deleted' && it.status !== 'withdrawn') btn(row, '撤回', () => withdraw(it), 'tc-mini', 'withdraw');
        }
      }
    }
    async function withdraw(it) {
      const e = card.epoch;
      try {
        await post('class/withdraw', { fileId: it.id });
        if (e !== card.epoch) return;
        setStatus('撤回了「' + text(it.name) + '」', 'ok');
        loadClass(true);
      } catch (err) {
        if (e === card.epoch) setStatus('没撤回：' + errText(err), 'err');
      }
    }

    return { bigButton, drawHome, visibleLength, fieldProblem, categoryOf, quotaLeft, drawAsk,
      drawMine, drawClass };
  };
})();
