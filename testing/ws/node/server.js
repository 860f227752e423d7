// The npm `ws` server as an independent test peer. Prints "port N" once it
// listens on a loopback port; ends when its standard input closes.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 256 * 1024 * 1024 });

server.on('listening', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

server.on('connection', (socket, request) => {
  if (request.url.startsWith('/close/')) {
    socket.close(Number(request.url.slice(7)), 'bye');
    return;
  }
  if (request.url === '/headers') {
    const lines = [];
    for (let i = 0; i < request.rawHeaders.length; i += 2) {
      lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}\n`);
    }
    socket.send(lines.join(''));
  }
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
