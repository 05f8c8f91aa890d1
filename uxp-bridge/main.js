'use strict';
// The panel's script: show whether the program is reachable and start the link. The link
// starts as soon as Photoshop loads the panel and keeps running while the panel is hidden.
const { versions } = require('uxp');
const { BridgeLink } = require('./src/link.js');
const { ACTION_LIST, runAction } = require('./src/actions.js');
const { watchDocuments } = require('./src/watch.js');

/** @param {boolean} connected @param {string} detail */
function showState(connected, detail) {
  const state = document.getElementById('k4-state');
  const line = document.getElementById('k4-detail');
  if (state) {
    state.textContent = connected ? '已连接' : '未连接';
    state.className = connected ? 'on' : 'off';
  }
  if (line) line.textContent = detail;
}

const link = new BridgeLink({
  version: String(versions.plugin),
  actions: ACTION_LIST,
  run: runAction,
  onState: showState,
});
link.start();
// Events only go out while paired; one that comes before the pairing is not kept.
watchDocuments((event) => { if (link.token) link.postEvent(event); });
