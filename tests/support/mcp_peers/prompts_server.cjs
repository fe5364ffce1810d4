// An MCP server over stdio offering prompts and resources, for the skill tests: one prompt with
// an argument, one that shows a picture, a "skill://" resource and a plain one. The tool "add-prompt" registers another
// prompt, which makes the server announce a changed prompt list.
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = require('zod');

const server = new McpServer({ name: 'prompts', version: '1.0.0' });
server.registerPrompt('greet', { description: 'Greets someone', argsSchema: { who: z.string() } }, ({ who }) => ({
  messages: [{ role: 'user', content: { type: 'text', text: `Say hello to ${who}` } }],
}));
const dot = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
server.registerPrompt('picture', { description: 'Shows a picture' }, () => ({
  messages: [
    { role: 'user', content: { type: 'text', text: 'Look at this' } },
    { role: 'user', content: { type: 'image', data: dot, mimeType: 'image/png' } },
  ],
}));
server.registerResource('review', 'skill://review', { description: 'Reviews a change', mimeType: 'text/markdown' }, async (uri) => ({
  contents: [{ uri: uri.href, text: '# Review\nLook closely.' }],
}));
server.registerResource('notes', 'file:///notes.txt', { description: 'Plain notes' }, async (uri) => ({
  contents: [{ uri: uri.href, text: 'notes' }],
}));
server.registerTool('add-prompt', { description: 'adds a prompt', inputSchema: { name: z.string() } }, async ({ name }) => {
  server.registerPrompt(name, { description: 'Added later' }, () => ({
    messages: [{ role: 'user', content: { type: 'text', text: 'later' } }],
  }));
  return { content: [{ type: 'text', text: 'added' }] };
});
server.connect(new StdioServerTransport());
