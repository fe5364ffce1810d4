// Times the ignore package over the benchmark's patterns and paths, read as JSON on stdin:
// {patterns, paths, runs}. Each run builds a fresh instance, so its result cache starts empty.
// Prints {ms: [per run], selected}.
const ignore = require('ignore');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const ms = [];
let selected = 0;
for (let run = 0; run < input.runs; ++run) {
    const start = process.hrtime.bigint();
    const ig = ignore().add(input.patterns);
    let n = 0;
    for (const p of input.paths)
        if (ig.ignores(p))
            ++n;
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    selected = n;
}
console.log(JSON.stringify({ms, selected}));
