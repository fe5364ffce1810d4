// Oracle side of the bash parser checks: parses commands with tree-sitter-bash (its .wasm, loaded
// offline through web-tree-sitter) and prints their trees in the S-expression form of our
// bash_tree tool (named nodes, UTF-8 byte spans).
//   node ts_tree.mjs <npm-dir> <input.json>            -> JSON array of {sexp, error}
//   node ts_tree.mjs <npm-dir> <input.json> --bench N  -> JSON array of mean ns per parse
// The input is a JSON array of command texts.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmArg, inputPath, mode, repeatText] = process.argv.slice(2);
const npmDir = path.resolve(npmArg);
const require = createRequire(path.join(npmDir, 'package.json'));
const { Parser, Language } = require('web-tree-sitter');

await Parser.init();
const language = await Language.load(
  path.join(npmDir, 'node_modules', 'tree-sitter-bash', 'tree-sitter-bash.wasm'));
const parser = new Parser();
parser.setLanguage(language);

const commands = JSON.parse(readFileSync(inputPath, 'utf8'));

// web-tree-sitter reports UTF-16 indexes; the comparison is in UTF-8 bytes.
function byteOffsets(text) {
  const table = new Array(text.length + 1);
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    table[i] = bytes;
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff) { table[i + 1] = bytes + 2; bytes += 4; i++; }
    else bytes += 3;
  }
  table[text.length] = bytes;
  return table;
}

function sexp(node, table) {
  let out = `(${node.type} ${table[node.startIndex]}-${table[node.endIndex]}`;
  for (const child of node.namedChildren) out += ' ' + sexp(child, table);
  return out + ')';
}

if (mode === '--bench') {
  const repeat = Number(repeatText || 20);
  const result = commands.map((text) => {
    parser.parse(text).delete();
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < repeat; i++) parser.parse(text).delete();
    return Number(process.hrtime.bigint() - t0) / repeat;
  });
  process.stdout.write(JSON.stringify(result));
} else {
  const result = commands.map((text) => {
    const tree = parser.parse(text);
    const item = { sexp: sexp(tree.rootNode, byteOffsets(text)), error: tree.rootNode.hasError };
    tree.delete();
    return item;
  });
  process.stdout.write(JSON.stringify(result));
}
