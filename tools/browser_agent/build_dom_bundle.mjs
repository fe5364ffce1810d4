// Builds the page's DOM algorithms bundle from the installed playwright-core package: its
// injected DOM code, wrapped by dom_adapter.js into the page global __qvPlaywrightDom.
// Usage: node build_dom_bundle.mjs <playwright-core folder> <adapter> <output>
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [packageDir, adapterPath, outputPath] = process.argv.slice(2);
if (!packageDir || !adapterPath || !outputPath) {
  console.error('usage: build_dom_bundle.mjs <playwright-core folder> <adapter> <output>');
  process.exit(2);
}
const fail = (message) => {
  console.error(`browser agent DOM bundle: ${message}`);
  process.exit(1);
};

const { version } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
const core = fs.readFileSync(path.join(packageDir, 'lib', 'coreBundle.js'), 'utf8');
// The package keeps its injected script as one string literal in its generated source module.
const anchor = core.indexOf('src/generated/injectedScriptSource.ts');
if (anchor < 0) fail('the package does not carry its injected DOM code where this build expects it');
const literal = /\n\s*[\w$]+ = ('(?:[^'\\\n]|\\.)*');\n/.exec(core.slice(anchor));
if (!literal) fail('the injected DOM code could not be located');
// A string literal only: evaluated without any global of the build.
const injected = vm.runInNewContext(literal[1], Object.create(null), { timeout: 5000 });
if (typeof injected !== 'string' || !injected.includes('InjectedScript')) fail('the injected DOM code is not the expected module');

const adapter = fs.readFileSync(adapterPath, 'utf8');
const slot = '/*@INJECTED_SOURCE@*/';
if (!adapter.includes(slot)) fail('the adapter has no slot for the injected code');
const header = `/* Playwright DOM algorithms v${version} (built from playwright-core, Apache-2.0) */\n`;
const text = header + adapter.replace(slot, () => injected);
fs.mkdirSync(path.dirname(outputPath), { recursive: true });
const temporary = `${outputPath}.tmp-${process.pid}`;
fs.writeFileSync(temporary, text);
fs.renameSync(temporary, outputPath);
