// A WebSocket peer that answers each text frame with scripted frames: the frame's "reply" list
// (or its params' "reply") goes back one frame per entry ("binary:<text>" as a binary frame, "bad-binary" as invalid
// UTF-8, "close" closes the socket). Prints "PORT <n>" and the offered subprotocols per
// connection as "PROTOCOLS <list>".
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', handleProtocols: (p) => (p.has('mcp') ? 'mcp' : false) });
wss.on('listening', () => console.log(`PORT ${wss.address().port}`));
wss.on('connection', (socket, request) => {
  console.log(`PROTOCOLS ${request.headers['sec-websocket-protocol']} HEADER ${request.headers['x-extra']}`);
  socket.on('message', (data) => {
    const message = JSON.parse(data.toString());
    for (const frame of message.reply || (message.params || {}).reply || []) {
      if (frame === 'close') socket.close();
      else if (frame === 'bad-binary') socket.send(Buffer.from([0x7b, 0xff, 0x7d]), { binary: true });
      else if (frame.startsWith('binary:')) socket.send(Buffer.from(frame.slice(7), 'utf8'), { binary: true });
      else socket.send(frame);
    }
  });
});
