// Writes the code editor's own English texts as one JSON array, each at the index under which
// the editor's scripts look it up, so the application can hand the page those texts in the
// interface language from its own catalog.
// Usage: node build_editor_texts.mjs <monaco-editor folder> <output>
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [packageDir, outputPath] = process.argv.slice(2);
if (!packageDir || !outputPath) {
  console.error('usage: build_editor_texts.mjs <monaco-editor folder> <output>');
  process.exit(2);
}
const fail = (message) => {
  console.error(`code editor texts: ${message}`);
  process.exit(1);
};

// The package's unminified modules keep each lookup as localize(<index>, "<English>").
const lookup = /\blocalize2?\(\s*(\d+)\s*,\s*('(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\$]|\\.)*`)/g;
const texts = [];
let found = 0;
const walk = (dir) => {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.name.endsWith('.js')) {
      const source = fs.readFileSync(full, 'utf8');
      for (const m of source.matchAll(lookup)) {
        const index = Number(m[1]);
        // A string literal only: evaluated without any global of the build.
        const text = vm.runInNewContext(m[2], Object.create(null), { timeout: 1000 });
        if (typeof text !== 'string') fail(`the text at ${index} in ${full} is not a string`);
        if (texts[index] !== undefined && texts[index] !== text) fail(`two texts share the index ${index}`);
        texts[index] = text;
        ++found;
      }
    }
  }
};
const root = path.join(packageDir, 'esm', 'vs');
if (!fs.existsSync(root)) fail(`${root} is missing`);
walk(root);
if (found < 1000) fail(`only ${found} texts were found: the package no longer looks them up by index`);
for (let i = 0; i < texts.length; ++i) if (texts[i] === undefined) texts[i] = null;
fs.mkdirSync(path.dirname(outputPath), { recursive: true });
fs.writeFileSync(outputPath, JSON.stringify(texts));
