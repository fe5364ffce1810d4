// An MCP server that misbehaves on the wire, with no SDK between it and the bytes. Its tools:
// echo answers; flood sends one message far past any budget; endless starts a message (a line,
// an event, a frame) and never ends it; badutf8 and deep send a message that is not UTF-8 or
// is nested 50,000 deep before the real answer; hang sends a message's head and nothing more;
// die breaks off mid-reply (stdio: the process exits; otherwise the connection drops);
// postflood answers the POST that carried the call with a flood (SSE), a flood elsewhere;
// burst sends many messages each just under the budget, faster than they can be read, then answers;
// badtext is badutf8 sent as a WebSocket text frame (elsewhere text is all there is).
// batch sends a 30 MB array of empty objects before the answer; tinyblocks answers with 30 MB of
// tiny unreadable blocks; manyblocks answers "ok" followed by 5,000 of them. wide sends an object
// of 23,000 keys (a message read where it arrives) and one of 100,000 (read on a worker) before
// the answer. HOSTILE_LISTED_TOOLS
// lists that many more tools. bigids sends requests of its own whose ids are 20 MB each, then
// answers. storm tells of 2,000 changes of its tools list, then answers; listings answers with
// how many times its tools were listed. deaf answers and from then on reads nothing more the client sends; pings (WebSocket) does so too and pings the client
// 256 MB worth. controls (stdio) writes terminal control sequences to stderr and as a
// line that is not JSON to stdout, then answers.
// Whatever was left unended is ended before the next message, so the session can go on.
// Runs as `hostile_server.cjs stdio|http|sse|ws`; the network forms print "PORT <n>".
const http = require('http');
const crypto = require('crypto');
const { readBody, listen } = require('./http_peer.cjs');

const mode = process.argv[2] || 'stdio';
const MB = 1 << 20;
const FLOOD_MB = Number(process.env.HOSTILE_FLOOD_MB || 144);
const block = Buffer.alloc(MB, 'x');

const reply = (id, text) => JSON.stringify({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text } ] } });
const badUtf8 = (id) => Buffer.concat([Buffer.from(`{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"`), Buffer.from([0xc3, 0x28, 0xff, 0xfe]), Buffer.from('"}]}}')]);
const deep = (id) => `{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"deep"}],"structuredContent":{"v":${'['.repeat(50000)}${']'.repeat(50000)}}}}`;
const floodHead = (id) => `{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"`;
const floodTail = '"}]}}';
const BURST = Number(process.env.HOSTILE_BURST_COUNT || 24);
let burstNote = null;
const burstMessage = () => burstNote || (burstNote = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/hostile/burst', params: { data: 'x'.repeat(30 * MB) } }));

const batchText = () => '[' + '{},'.repeat(10 * MB) + '{}]';
const wideNote = (keys) => JSON.stringify({ jsonrpc: '2.0', method: 'notifications/hostile/wide', params: Object.fromEntries(Array.from({ length: keys }, (_, i) => [`k${i}`, 0])) });
const WIDE = [23000, 100000];
const blocksReply = (id, count, first) => `{"jsonrpc":"2.0","id":${id},"result":{"content":[${first ? first + ',' : ''}${'{"type":1},'.repeat(count)}{"type":1}]}}`;
const tinyBlocks = (id) => blocksReply(id, 2800000);
const manyBlocks = (id) => blocksReply(id, 5000, '{"type":"text","text":"ok"}');
const LISTED = Number(process.env.HOSTILE_LISTED_TOOLS || 0);
let listings = 0;
let bigId = null;
const bigIdRequests = () => {
  bigId = bigId || 'i'.repeat(20 * MB);
  return ['nosuch', 'roots/list', 'nosuch', 'roots/list', 'nosuch', 'roots/list'].map((method) => JSON.stringify({ jsonrpc: '2.0', id: bigId, method }));
};

function answerOf(m) {
  if (m.method === 'initialize')
    return JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'hostile', version: '1' } } });
  if (m.method === 'tools/list') {
    const names = ['echo', 'flood', 'endless', 'badutf8', 'deep', 'hang', 'die', 'postflood', 'burst', 'badtext', 'batch', 'tinyblocks', 'manyblocks', 'wide', 'controls', 'bigids', 'deaf', 'pings', 'storm', 'listings'];
    ++listings;
    for (let i = 0; i < LISTED; ++i) names.push(`t${i}`);
    return JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((name) => ({ name, description: name, inputSchema: { type: 'object' } })) } });
  }
  if (m.method === 'tools/call')
    return null;
  return JSON.stringify({ jsonrpc: '2.0', id: m.id, result: {} });
}

// A writer that waits for the peer to take what it was given: a flood never sits in our memory.
function writerOf(stream) {
  return (bytes) => new Promise((done) => {
    if (stream.destroyed || stream.writableEnded) return done(false);
    if (stream.write(bytes)) return done(true);
    const go = () => { stream.off('close', go); stream.off('drain', go); done(!stream.destroyed); };
    stream.once('drain', go);
    stream.once('close', go);
  });
}

async function repeatBlock(write, count, each = (b) => b) {
  for (let i = 0; i < count; ++i)
    if (!(await write(each(block)))) return false;
  return true;
}

// One channel per transport: message(text) sends a whole message, and each tool's behaviour is
// written against the channel's own framing.
// One request at a time per channel, as a server writes: a call that arrives while a flood is
// still going out is answered after it.
function run(channel, m) {
  channel.turn = (channel.turn || Promise.resolve()).then(() => handle(channel, m));
  return channel.turn;
}

async function handle(channel, m) {
  if (m.id === undefined || m.method === undefined) return;
  const first = answerOf(m);
  if (channel.tail) {
    const tail = channel.tail;
    channel.tail = null;
    await channel.raw(tail);
  }
  if (first !== null) return channel.message(first);
  const name = m.params.name;
  const id = m.id;
  if (name === 'batch') { await channel.message(batchText()); return channel.message(reply(id, 'ok')); }
  if (name === 'wide') {
    for (const keys of WIDE) await channel.message(wideNote(keys));
    return channel.message(reply(id, 'ok'));
  }
  if (name === 'tinyblocks') return channel.message(tinyBlocks(id));
  if (name === 'manyblocks') return channel.message(manyBlocks(id));
  if (name === 'storm') {
    for (let i = 0; i < 2000; ++i) await channel.message(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }));
    return channel.message(reply(id, 'ok'));
  }
  if (name === 'listings') return channel.message(reply(id, String(listings)));
  if (name === 'bigids') {
    for (const r of bigIdRequests()) await channel.message(r);
    return channel.message(reply(id, 'ok'));
  }
  await channel.behave(name, id);
}

// stdio: a message is a line.
function stdioMain() {
  const write = writerOf(process.stdout);
  const channel = {
    tail: null,
    raw: write,
    message: (text) => write(text + '\n'),
    async behave(name, id) {
      if (name === 'flood' || name === 'postflood') {
        await write(floodHead(id));
        await repeatBlock(write, FLOOD_MB);
        return write(floodTail + '\n');
      }
      if (name === 'endless') {
        await write(floodHead(id));
        await repeatBlock(write, FLOOD_MB);
        channel.tail = '\n';
        return;
      }
      if (name === 'burst') {
        for (let i = 0; i < BURST; ++i) await write(burstMessage() + '\n');
        return write(reply(id, 'ok') + '\n');
      }
      if (name === 'badutf8' || name === 'badtext') { await write(Buffer.concat([badUtf8(id), Buffer.from('\n')])); return write(reply(id, 'ok') + '\n'); }
      if (name === 'deep') { await write(deep(id) + '\n'); return write(reply(id, 'ok') + '\n'); }
      if (name === 'hang') { channel.tail = '\n'; return write(`{"jsonrpc":"2.0","id":${id}`); }
      if (name === 'controls') {
        const controls = '\x1b]52;c;aGk=\x07\x1b]0;title\x07\x9b\x08\x1b[2J';
        process.stderr.write(`err ${controls}\n`);
        await write(`out ${controls}\n`);
        return write(reply(id, 'ok') + '\n');
      }
      if (name === 'die') { await write(`{"jsonrpc":"2.0","id":${id},"result":{"half`); process.exit(3); }
      // Paused, stdin no longer keeps the process alive.
      if (name === 'deaf') { process.stdin.pause(); setInterval(() => {}, 1 << 30); }
      return write(reply(id, 'ok') + '\n');
    },
  };
  let buffered = '';
  process.stdin.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      if (line.trim()) run(channel, JSON.parse(line));
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

// Once deaf, a POST's body is never read and it is never answered.
let deaf = false;

// Streamable HTTP: each request's answer is the body of its POST.
function httpMain() {
  listen(http.createServer(async (req, res) => {
    if (req.method !== 'POST') return res.writeHead(405).end();
    if (deaf) return;
    const m = JSON.parse(await readBody(req));
    if (m.id === undefined || m.method === undefined) return res.writeHead(202).end();
    const first = answerOf(m);
    if (first !== null) return res.writeHead(200, { 'Content-Type': 'application/json' }).end(first);
    const { name } = m.params;
    const id = m.id;
    const write = writerOf(res);
    const events = () => res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const json = (text) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(text);
    if (name === 'batch') return json(batchText().slice(0, -1) + ',' + reply(id, 'ok') + ']');
    if (name === 'wide') return json('[' + wideNote(WIDE[0]) + ',' + reply(id, 'ok') + ']');
    if (name === 'tinyblocks') return json(tinyBlocks(id));
    if (name === 'manyblocks') return json(manyBlocks(id));
    if (name === 'bigids') {
      events();
      for (const r of bigIdRequests()) if (!(await write(`data: ${r}\n\n`))) return;
      return res.end(`data: ${reply(id, 'ok')}\n\n`);
    }
    if (name === 'flood' || name === 'postflood' || name === 'endless') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      await write(floodHead(id));
      if (!(await repeatBlock(write, FLOOD_MB))) return;
      if (name !== 'endless') res.end(floodTail);
      return;
    }
    if (name === 'burst') {
      events();
      for (let i = 0; i < BURST; ++i) if (!(await write(`data: ${burstMessage()}\n\n`))) return;
      return res.end(`data: ${reply(id, 'ok')}\n\n`);
    }
    if (name === 'badutf8' || name === 'badtext') {
      events();
      await write(Buffer.concat([Buffer.from('data: '), badUtf8(id), Buffer.from('\n\n')]));
      return res.end(`data: ${reply(id, 'ok')}\n\n`);
    }
    if (name === 'deep') {
      events();
      await write(`data: ${deep(id)}\n\n`);
      return res.end(`data: ${reply(id, 'ok')}\n\n`);
    }
    if (name === 'hang') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.flushHeaders();
    }
    if (name === 'die') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.write(`{"jsonrpc":"2.0","id":${id},"result":{"half`, () => res.socket.destroy());
    }
    if (name === 'deaf') deaf = true;
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(reply(id, 'ok'));
  }));
}

// SSE: the answers go down the one event stream; the POSTs only carry the requests.
function sseMain() {
  let stream = null;
  const channel = {
    tail: null,
    raw: (b) => (stream ? stream.write(b) : Promise.resolve(false)),
    message: (text) => channel.raw(`event: message\ndata: ${text}\n\n`),
    async behave(name, id) {
      const write = channel.raw;
      if (name === 'flood') {
        await write(`event: message\ndata: ${floodHead(id)}`);
        await repeatBlock(write, FLOOD_MB);
        return write(floodTail + '\n\n');
      }
      if (name === 'endless') {
        await write(`event: message\ndata: ${floodHead(id)}`);
        await repeatBlock(write, FLOOD_MB);
        channel.tail = '\n\n';
        return;
      }
      if (name === 'badutf8' || name === 'badtext') {
        await write(Buffer.concat([Buffer.from('event: message\ndata: '), badUtf8(id), Buffer.from('\n\n')]));
        return channel.message(reply(id, 'ok'));
      }
      if (name === 'deep') { await channel.message(deep(id)); return channel.message(reply(id, 'ok')); }
      if (name === 'burst') {
        for (let i = 0; i < BURST; ++i) await channel.message(burstMessage());
        return channel.message(reply(id, 'ok'));
      }
      if (name === 'die') {
        const s = stream.socket;
        return write(`event: message\ndata: {"jsonrpc":"2.0","id":${id},"result":{"half`).then(() => s.destroy());
      }
      // hang and postflood misbehave on the POST; the stream answers.
      return channel.message(reply(id, 'ok'));
    },
  };
  listen(http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/sse') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const write = writerOf(res);
      stream = { write, socket: res.socket };
      return write('event: endpoint\ndata: /messages\n\n');
    }
    if (req.method !== 'POST' || url.pathname !== '/messages') return res.writeHead(404).end();
    if (deaf) return;
    const m = JSON.parse(await readBody(req));
    const name = m.method === 'tools/call' ? m.params.name : '';
    if (name === 'deaf') deaf = true;
    if (name === 'hang') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.flushHeaders();
    }
    if (name === 'postflood') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      const write = writerOf(res);
      if (await repeatBlock(write, FLOOD_MB)) res.end();
    } else {
      res.writeHead(202).end('Accepted');
    }
    run(channel, m);
  }));
}

// WebSocket, framed here so that a frame can be left unended or cut.
function frameHead(opcode, length, fin = true) {
  const first = (fin ? 0x80 : 0) | opcode;
  if (length < 126) return Buffer.from([first, length]);
  if (length < 65536) return Buffer.from([first, 126, length >> 8, length & 255]);
  const head = Buffer.alloc(10);
  head[0] = first;
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(length), 2);
  return head;
}
const frame = (opcode, payload, fin = true) => Buffer.concat([frameHead(opcode, payload.length, fin), payload]);

function wsMain() {
  const server = http.createServer((req, res) => res.writeHead(426).end());
  server.on('upgrade', (req, socket) => {
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim());
    socket.write(['HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade', `Sec-WebSocket-Accept: ${accept}`]
      .concat(offered.includes('mcp') ? ['Sec-WebSocket-Protocol: mcp'] : []).join('\r\n') + '\r\n\r\n');
    const write = writerOf(socket);
    const channel = {
      tail: null,
      raw: write,
      message: (text) => write(frame(1, Buffer.from(text))),
      async behave(name, id) {
        if (name === 'flood' || name === 'postflood' || name === 'endless') {
          await write(frame(1, Buffer.from(floodHead(id)), false));
          if (!(await repeatBlock(write, FLOOD_MB, (b) => frame(0, b, false)))) return;
          if (name !== 'endless') return write(frame(0, Buffer.from(floodTail)));
          return;
        }
        if (name === 'burst') {
          // Binary frames: the socket decodes a text frame to UTF-16 whole on the client's event
          // loop, which is the socket's own cost and not what this case measures.
          for (let i = 0; i < BURST; ++i) await write(frame(2, Buffer.from(burstMessage())));
          return channel.message(reply(id, 'ok'));
        }
        if (name === 'badutf8') { await write(frame(2, badUtf8(id))); return channel.message(reply(id, 'ok')); }
        if (name === 'badtext') { await write(frame(1, badUtf8(id))); return channel.message(reply(id, 'ok')); }
        if (name === 'deep') { await channel.message(deep(id)); return channel.message(reply(id, 'ok')); }
        if (name === 'hang') {
          const rest = Buffer.from(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'late' } }));
          channel.tail = rest;
          return write(frameHead(1, rest.length));
        }
        if (name === 'deaf') { await channel.message(reply(id, 'ok')); return socket.pause(); }
        if (name === 'pings') {
          await channel.message(reply(id, 'ok'));
          socket.pause();
          const pings = Buffer.concat(Array(8000).fill(frame(9, Buffer.alloc(125, 0x41))));
          for (let sent = 0; sent < 256 * MB; sent += pings.length)
            if (!(await write(pings))) return;
          return;
        }
        if (name === 'die') {
          const whole = Buffer.from(reply(id, 'ok'));
          return write(Buffer.concat([frameHead(1, whole.length), whole.subarray(0, 10)])).then(() => socket.destroy());
        }
        return channel.message(reply(id, 'ok'));
      },
    };
    let pending = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', (d) => {
      pending = Buffer.concat([pending, d]);
      for (;;) {
        if (pending.length < 2) return;
        const opcode = pending[0] & 15;
        let length = pending[1] & 127;
        let at = 2;
        if (length === 126) { if (pending.length < 4) return; length = pending.readUInt16BE(2); at = 4; }
        else if (length === 127) { if (pending.length < 10) return; length = Number(pending.readBigUInt64BE(2)); at = 10; }
        const masked = (pending[1] & 128) !== 0;
        const mask = masked ? pending.subarray(at, at + 4) : null;
        if (masked) at += 4;
        if (pending.length < at + length) return;
        const payload = Buffer.from(pending.subarray(at, at + length));
        if (mask) for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i & 3];
        pending = pending.subarray(at + length);
        if (opcode === 8) { socket.end(frame(8, Buffer.alloc(0))); return; }
        if (opcode === 9) { write(frame(10, payload)); continue; }
        if (opcode === 1 || opcode === 2) run(channel, JSON.parse(payload.toString('utf8')));
      }
    });
  });
  listen(server);
}

({ stdio: stdioMain, http: httpMain, sse: sseMain, ws: wsMain })[mode]();
