// The npm `ws` server as an independent test peer. Prints "port N" once it
// listens on a loopback port; ends when its standard input closes.
//
// Options, for a test program that cannot start the peer itself (the Windows
// suite under Wine): all listeners come up before anything is printed, then
// one "<name> N" line each, "port N" first.
//   --tls CERT KEY        also serve wss ("tls N")
//   --untrusted CERT KEY  a second wss listener with another certificate
//                         ("untrusted N")
//   --hold                a TCP listener that accepts and never answers the
//                         opening handshake ("hold N")
//   --parent PID          ends when process PID is gone, not on end of input
// Paths: /echo (any other path too) echoes, /headers first sends the request
// headers as "Name: value" lines in the order received, /close/<code> closes
// with <code> and "bye", /vanish goes silent after the handshake, and
// /reject (plain listener) answers the handshake with HTTP 403.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const { WebSocketServer } = require('ws');

const kMaxPayload = 256 * 1024 * 1024;

function onConnection(socket, request) {
  if (request.url.startsWith('/close/')) {
    socket.close(Number(request.url.slice(7)), 'bye');
    return;
  }
  if (request.url === '/vanish') {
    // Silent from here on: reads nothing, answers no ping, keeps the socket.
    socket.pause();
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
}

function listening(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function tlsServer(cert, key) {
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  new WebSocketServer({ server, maxPayload: kMaxPayload }).on('connection', onConnection);
  return server;
}

const args = process.argv.slice(2);
const extra = [];
let parent = 0;
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--tls' || args[i] === '--untrusted') {
    extra.push([args[i].slice(2), tlsServer(args[i + 1], args[i + 2])]);
    i += 2;
  } else if (args[i] === '--hold') {
    // Accepted connections are kept, unanswered, until the peer ends.
    const held = [];
    extra.push(['hold', net.createServer((socket) => held.push(socket))]);
  } else if (args[i] === '--parent') {
    parent = Number(args[++i]);
  } else {
    process.stderr.write(`unknown option ${args[i]}\n`);
    process.exit(2);
  }
}

// Plain ws on an HTTP server of our own, as the `port` option of the ws
// server would make it, so that every listener starts the same way.
const plain = new WebSocketServer({ noServer: true, maxPayload: kMaxPayload });
plain.on('connection', onConnection);
const server = http.createServer();
server.on('upgrade', (request, socket, head) => {
  if (request.url === '/reject') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  plain.handleUpgrade(request, socket, head, (ws) => plain.emit('connection', ws, request));
});
Promise.all([listening(server), ...extra.map(([, s]) => listening(s))])
  .then(([port, ...ports]) => {
    const lines = [`port ${port}`, ...extra.map(([name], i) => `${name} ${ports[i]}`)];
    process.stdout.write(lines.join('\n') + '\n');
  })
  .catch((error) => {
    process.stderr.write(`cannot listen: ${error.message}\n`);
    process.exit(1);
  });

if (parent) {
  setInterval(() => {
    try {
      process.kill(parent, 0);
    } catch (error) {
      process.exit(0);
    }
  }, 500).unref();
  // The listeners keep the process alive until then.
} else {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
