// Writes the preset store a first start of the main page leaves to the file named in argv, in
// the structured-clone format (see startedPresets in page.mjs).
import { writeFileSync, renameSync } from 'node:fs';
import v8 from 'node:v8';
import { takeStartedPresets } from './page.mjs';

const file = process.argv[2];
const part = `${file}.${process.pid}`;
writeFileSync(part, v8.serialize(await takeStartedPresets()));
renameSync(part, file);
process.exit(0);
