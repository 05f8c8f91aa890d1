// The poster builder's page in jsdom: its markup without the script tags, then its scripts in
// the order the page loads them. jsdom draws no canvases, so canvases have no context here
// (the pixel module then keeps its frames in its own buffers only).
import { makePage, readUi } from './page.mjs';

export const BUILDER_SCRIPTS = ['poster-board/pixel.js', 'poster-board/sanitize.js', 'poster-board/builder.js', 'poster-board/dispatcher.js', 'poster-board/history.js'];

export function builderPage({ scripts = BUILDER_SCRIPTS, before } = {}) {
  const html = readUi('poster-board/index.html').replace(/<script[\s\S]*?<\/script>/g, '').replace(/<link[^>]*>/g, '');
  return makePage({
    html,
    url: 'http://localhost/poster-board/index.html',
    before: (w) => {
      w.HTMLCanvasElement.prototype.getContext = () => null;
      if (before) before(w);
    },
    scripts,
  });
}
