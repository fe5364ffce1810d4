// What the network forms of the test peers share: a request's whole body, and listening on a
// free loopback port that is announced as "PORT <n>" on stdout.
function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function listen(server) {
  server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
}

module.exports = { readBody, listen };
