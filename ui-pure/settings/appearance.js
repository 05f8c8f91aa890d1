/* K4Appearance — turns the appearance settings into style variables and classes on the main
 * page, so one choice recolours every card: the theme colours (an empty colour means no
 * override, and the variable is removed), the card mask and glass effect, and the automatic
 * contrast on a light card colour. It runs at start, after every settings save and whenever a
 * colour control moves. The main script's functions (its shared scope's global functions) are
 * called by their names; its helpers come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let settingsText;
  let wiring = null;
  function configure(services) { wiring = services; ({ settingsText } = services); }

  // ── Appearance ──
  function hexToRgb(hex) {
    let h = settingsText(hex).trim().replace(/^#/, '');
    if (/^[0-9a-f]{3}$/i.test(h)) h = h.split('').map((c) => c + c).join('');
    if (!/^[0-9a-f]{6}$/i.test(h)) return null;
    return { r: parseInt(h.slice(0, 2), 16), g: parseInt(h.slice(2, 4), 16), b: parseInt(h.slice(4, 6), 16) };
  }
  function hexToHsl(hex) {
    const c = hexToRgb(hex);
    if (!c) return null;
    const r = c.r / 255, g = c.g / 255, b = c.b / 255;
    const max = Math.max(r, g, b), min = Math.min(r, g, b), d = max - min;
    let h = 0;
    if (d) {
      if (max === r) h = ((g - b) / d) % 6; else if (max === g) h = (b - r) / d + 2; else h = (r - g) / d + 4;
      h *= 60;
      if (h < 0) h += 360;
    }
    const l = (max + min) / 2;
    const s = d ? d / (1 - Math.abs(2 * l - 1)) : 0;
    return Math.round(h) + ' ' + Math.round(s * 100) + '% ' + Math.round(l * 100) + '%';
  }
  function isLightColor(hex) {
    const c = hexToRgb(hex);
    return !!c && (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 255 > 0.55;
  }
  function settingsApplyAppearance() {
    const root = document.documentElement;
    if (!root) return;
    const blur = Number(settingsRuntime.blur);
    root.style.setProperty('--blur', Math.max(0, Number.isFinite(blur) ? blur : 24) + 'px');
    const raw = Number(settingsRuntime.opacity);
    const opacity = Math.min(1, Math.max(0.35, (settingsRuntime.opacity !== '' && Number.isFinite(raw) ? raw : 100) / 100));
    root.style.setProperty('--ui-opacity', String(opacity));
    root.style.setProperty('--ui-bg-opacity', String(opacity));
    const glass = root.classList.contains('k4-capglass') && !root.classList.contains('k4-capglass-blurstack');
    if (opacity < 0.999 || glass) root.dataset.stackOpacityReveal = '1'; else delete root.dataset.stackOpacityReveal;
    if (window.K4StackOcclusion && typeof K4StackOcclusion.sync === 'function') { try { K4StackOcclusion.sync(); } catch (_) {} }
    if (window.BG && typeof BG.setScale === 'function') { try { BG.setScale(settingsRuntime.bgQuality); } catch (_) {} }
    root.classList.toggle('k4-smooth', settingsRuntime.smoothMode === true);
    if (typeof zonesPinSync === 'function') { try { zonesPinSync(); } catch (_) {} }
    if (window.K4Motion && typeof K4Motion.setReduced === 'function') { try { K4Motion.setReduced(settingsRuntime.reduceMotion === true || settingsRuntime.smoothMode === true); } catch (_) {} }
    applyThemeColors();
  }
  function applyThemeColors() {
    const root = document.documentElement;
    if (!root) return;
    const set = (k, v) => root.style.setProperty(k, v);
    const del = (k) => root.style.removeProperty(k);
    const card = settingsText(settingsRuntime.themeCardBg).trim();
    const text = settingsText(settingsRuntime.themeText).trim();
    const accentSetting = settingsText(settingsRuntime.themeAccent).trim();
    const bgSolid = (c, glow) => { if (window.BG && typeof BG.setSolid === 'function') { try { BG.setSolid(c, glow); } catch (_) {} } };
    if (card) {
      const hsl = hexToHsl(card);
      const rgb = hexToRgb(card);
      if (hsl && rgb) {
        const [h, s] = hsl.split(' ');
        set('--card-h', h + ' ' + s);
        const form = 'rgb(' + rgb.r + ' ' + rgb.g + ' ' + rgb.b + ')';
        set('--bg', form);
        set('--bg-solid', form);
        bgSolid(card, h + ' 78% 66%');
      }
    } else {
      del('--card-h'); del('--bg'); del('--bg-solid');
      bgSolid('#0e121a', '220 20% 60%');
    }
    if (text) {
      set('--tx', text);
      const rgb = hexToRgb(text);
      if (rgb) set('--tx2', 'rgba(' + rgb.r + ',' + rgb.g + ',' + rgb.b + ',.62)');
    } else { del('--tx'); del('--tx2'); }
    const accent = accentSetting || card;
    const accentHsl = accent ? hexToHsl(accent) : null;
    if (accent) set('--accent', accent); else del('--accent');
    if (accentHsl) set('--accent-hsl', accentHsl); else del('--accent-hsl');
    const body = document.body;
    if (body) body.classList.toggle('on-light', settingsRuntime.themeAutoContrast !== false && !!card && !text && isLightColor(card));
  }

  root.K4Appearance = Object.freeze({
    configure, hexToRgb, hexToHsl, isLightColor, settingsApplyAppearance, applyThemeColors,
  });
})(window);
