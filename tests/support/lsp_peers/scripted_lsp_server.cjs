// A language server for the client's tests, driven by a script file (argv[2]):
//   { "replies": { "<method>": [reply, ...] }, "onInitialized": [message, ...], "stderr": "text",
//     "ignoreExit": true (exit notification and end of input), "ignoreTerm": true (SIGTERM) }
// Each request of a method takes the next reply of its list (the last one repeats):
//   {"result": v} | {"error": {...}} | {"noReply": true} | {"exit": code} | {"raw": "bytes"}
//   and "send": [message, ...] is written before the reply; "flood": "stdout" (after "raw", if
//   any) or "stderr" then writes "x" without end on that stream, replying as usual on stderr;
//   "floodWith": message writes that message as frames without end, and "stopReading": true
//   reads nothing more from then on.
// Every message received is appended as one JSON line to the log file (argv[3]).
const fs = require('fs');

const script = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const logFile = process.argv[3];
const used = {};
let buffer = Buffer.alloc(0);

function write(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  process.stdout.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]));
}

// Writes for as long as the reader takes it, paced by the pipe; one chunk a turn, so that
// requests are still read (writes to a pipe may block).
function flood(out, first) {
  if (first !== undefined && out === process.stdout) out.write(Buffer.from(first, 'utf8'));
  const chunk = Buffer.alloc(1 << 16, 'x');
  const pump = () => {
    if (out.write(chunk)) setImmediate(pump);
    else out.once('drain', pump);
  };
  pump();
}

function floodFrames(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  const frame = Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
  const pump = () => {
    if (process.stdout.write(frame)) setImmediate(pump);
    else process.stdout.once('drain', pump);
  };
  pump();
}

function nextReply(method) {
  const list = (script.replies || {})[method];
  if (!list || list.length === 0) {
    if (method === 'initialize') return { result: { capabilities: {} } };
    return { result: null };
  }
  const i = Math.min(used[method] || 0, list.length - 1);
  used[method] = (used[method] || 0) + 1;
  return list[i];
}

function handle(message) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(message) + '\n');
  if (message.method === 'initialized') {
    for (const m of script.onInitialized || []) write(m);
    return;
  }
  if (message.method === 'exit' && !script.ignoreExit) process.exit(0);
  if (message.id === undefined || message.method === undefined) return;
  const reply = nextReply(message.method);
  for (const m of reply.send || []) write(m);
  if (reply.exit !== undefined) process.exit(reply.exit);
  if (reply.stopReading) process.stdin.pause();
  if (reply.floodWith) floodFrames(reply.floodWith);
  if (reply.flood) flood(reply.flood === 'stderr' ? process.stderr : process.stdout, reply.raw);
  if (reply.noReply || reply.flood === 'stdout' || reply.floodWith) return;
  if (reply.raw !== undefined) {
    process.stdout.write(Buffer.from(reply.raw, 'utf8'));
    return;
  }
  if (reply.error) write({ jsonrpc: '2.0', id: message.id, error: reply.error });
  else write({ jsonrpc: '2.0', id: message.id, result: reply.result === undefined ? null : reply.result });
}

process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const match = /Content-Length: *(\d+)/i.exec(buffer.slice(0, end).toString('utf8'));
    const length = match ? Number(match[1]) : 0;
    if (buffer.length < end + 4 + length) return;
    const body = buffer.slice(end + 4, end + 4 + length).toString('utf8');
    buffer = buffer.slice(end + 4 + length);
    handle(JSON.parse(body));
  }
});
process.stdin.on('end', () => { if (!script.ignoreExit) process.exit(0); });
if (script.ignoreTerm) process.on('SIGTERM', () => {});
// Stays alive while it ignores the ends it is told to.
setInterval(() => {}, 1 << 30);
if (script.stderr) process.stderr.write(script.stderr);
