// A picture the page finished on a canvas, stored as the program's file, in the web view the
// program ships (its main page steered as tests/e2e/lib/steer-program.mjs describes): the file
// holds the pixels the web view's own encode of the same canvas held (tests/e2e/lib/canvas-file.mjs),
// as color-files.test.mjs checks in Chromium.
import { test } from 'node:test';
import { fixture, programSkip as skip } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';
import { CANVAS_FILE_CASES, CANVAS_FILE_IN_PAGE, checkCanvasFile } from './lib/canvas-file.mjs';

test('in the program\'s web view a picture the page finished is stored as the program\'s file with the pixels the web view\'s own encode gave it', { skip, timeout: testLimit() }, async (t) => {
  const { steer } = await fixture(t, { home: 'k4-canvas-file-', program: { steps: `canvasFile: ${CANVAS_FILE_IN_PAGE},` } });
  for (const c of CANVAS_FILE_CASES) checkCanvasFile(c, await steer.ask({ do: 'canvasFile', ...c }, 60000), 'WebKitGTK');
});
