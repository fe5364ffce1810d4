// An MCP server built on the SDK for the client's tests: slow tools, cancellation it can
// report back, requests to the client (ping, roots, elicitation), big replies and a tool that
// kills the server mid-reply. Runs over stdio, streamable HTTP, SSE or a WebSocket; the
// network forms print "PORT <n>" on stdout once they listen.
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { z } = require('zod');
const http = require('http');
const { randomUUID } = require('crypto');
const { readBody, listen } = require('./http_peer.cjs');

const mode = process.argv[2] || 'stdio';
const cancelled = [];

function makeServer() {
  const server = new McpServer({ name: 'tailored', version: '1.2.3' }, { instructions: 'for tests' });
  server.registerTool('wait', { description: 'waits', inputSchema: { ms: z.number() } }, async ({ ms }, extra) => {
    // A caller that asks for progress learns that the wait has begun.
    const token = extra._meta?.progressToken;
    if (token !== undefined)
      await extra.sendNotification({ method: 'notifications/progress', params: { progressToken: token, progress: 0 } });
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      extra.signal.addEventListener('abort', () => {
        clearTimeout(timer);
        cancelled.push(String(extra.signal.reason));
        resolve();
      });
    });
    return { content: [{ type: 'text', text: 'waited' }] };
  });
  server.registerTool('cancelled', { description: 'cancellations seen' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify(cancelled) }],
  }));
  server.registerTool('ping-client', { description: 'pings the client' }, async () => {
    const answer = await server.server.ping();
    return { content: [{ type: 'text', text: JSON.stringify(answer) }] };
  });
  server.registerTool('roots', { description: 'asks the client for roots' }, async () => {
    const answer = await server.server.listRoots();
    return { content: [{ type: 'text', text: JSON.stringify(answer.roots) }] };
  });
  server.registerTool('elicit', { description: 'asks the user' }, async () => {
    const answer = await server.server.elicitInput({
      message: 'Your name?',
      requestedSchema: { type: 'object', properties: { name: { type: 'string' } } },
    });
    return { content: [{ type: 'text', text: JSON.stringify(answer) }] };
  });
  server.registerTool('big', { description: 'a big reply', inputSchema: { chars: z.number() } }, async ({ chars }) => {
    const unit = 'añ€😀 ';
    return { content: [{ type: 'text', text: unit.repeat(Math.ceil(chars / unit.length)).slice(0, chars) }] };
  });
  server.registerTool('die', { description: 'ends the server mid-reply' }, async () => {
    if (mode === 'stdio')
      process.stdout.write('{"jsonrpc":"2.0","id":');
    setTimeout(() => process.exit(3), 20);
    await new Promise(() => {});
  });
  return server;
}

if (mode === 'stdio') {
  makeServer().connect(new StdioServerTransport());
} else if (mode === 'http') {
  const sessions = {};
  listen(http.createServer(async (req, res) => {
    const body = req.method === 'POST' ? JSON.parse(await readBody(req)) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id && sessions[id];
    if (!transport) {
      if (req.method !== 'POST') {
        res.writeHead(405).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => { sessions[sid] = transport; },
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  }));
} else if (mode === 'sse') {
  const sessions = {};
  listen(http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/sse') {
      const transport = new SSEServerTransport('/messages', res);
      sessions[transport.sessionId] = transport;
      await makeServer().connect(transport);
    } else if (req.method === 'POST' && url.pathname === '/messages') {
      const transport = sessions[url.searchParams.get('sessionId')];
      const body = JSON.parse(await readBody(req));
      await transport.handlePostMessage(req, res, body);
    } else {
      res.writeHead(404).end();
    }
  }));
} else if (mode === 'ws') {
  const { WebSocketServer } = require('ws');
  const server = http.createServer();
  const wss = new WebSocketServer({ server, handleProtocols: (protocols) => (protocols.has('mcp') ? 'mcp' : false) });
  wss.on('connection', (socket) => {
    const transport = {
      start: async () => {},
      send: async (message) => socket.send(JSON.stringify(message)),
      close: async () => socket.close(),
    };
    socket.on('message', (data) => transport.onmessage && transport.onmessage(JSON.parse(data.toString())));
    socket.on('close', () => transport.onclose && transport.onclose());
    makeServer().connect(transport);
  });
  listen(server);
}
