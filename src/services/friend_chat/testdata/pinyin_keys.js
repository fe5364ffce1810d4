// Reads names, one per line, on stdin; prints for each the sort key and the index letter that
// the pinyin-pro package gives: full pinyin without tones or separators (other characters
// kept, lower case), and the first letter of the first syllable.
const { pinyin } = require('pinyin-pro');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const out = [];
  for (const name of input.split('\n')) {
    if (name === '') continue;
    const key = pinyin(name, { toneType: 'none', separator: '', nonZh: 'consecutive', v: false }).toLowerCase();
    const first = pinyin(name, { pattern: 'first', toneType: 'none', type: 'array', nonZh: 'removed' });
    out.push({ name, key, initial: first.length ? first[0].toUpperCase() : '' });
  }
  process.stdout.write(JSON.stringify(out));
});
