// An MCP server behind OAuth, both from the SDK: its demo authorisation server (dynamic
// registration, PKCE, a consent that approves at once) and a streamable-HTTP MCP endpoint at
// /mcp that wants a bearer token it issued. Prints "PORT <n>" once it listens.
const http = require('http');
const express = require('express');
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { mcpAuthRouter } = require('@modelcontextprotocol/sdk/server/auth/router.js');
const { requireBearerAuth } = require('@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js');
const { DemoInMemoryAuthProvider } = require('@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js');

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const base = new URL(`http://127.0.0.1:${port}/`);
  const provider = new DemoInMemoryAuthProvider();
  const app = express();
  app.use(mcpAuthRouter({ provider, issuerUrl: base, resourceServerUrl: new URL('/mcp', base), scopesSupported: ['mcp:tools'] }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: new URL('/.well-known/oauth-protected-resource/mcp', base).href });
  app.all('/mcp', express.json(), bearer, async (req, res) => {
    const mcp = new McpServer({ name: 'guarded', version: '1.0.0' });
    mcp.registerTool('whoami', { description: 'the client the token was issued to' }, async (_args, extra) => ({
      content: [{ type: 'text', text: String(extra.authInfo && extra.authInfo.clientId) }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); mcp.close(); });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  server.on('request', app);
  console.log(`PORT ${port}`);
});
