// The npm `ws` server as an independent test peer. Prints "port N" once it
// listens on a loopback port; ends when its standard input closes.
//
// Options, for the suites that run every case against this peer (the Linux
// ones start it themselves, the Windows suite under Wine through wine-peer):
// all listeners come up before anything is printed, then one "<name> N" line
// each, "port N" first.
//   --tls CERT KEY        also serve wss ("tls N")
//   --untrusted CERT KEY  a second wss listener with another certificate
//                         ("untrusted N")
//   --hold                a TCP listener that accepts and never answers the
//                         opening handshake ("hold N")
//   --parent PID          ends when process PID is gone, not on end of input
// Paths: /echo (any other path too) echoes, /headers first sends the request
// headers as "Name: value" lines in the order received, /close/<code> closes
// with <code> and "bye", /vanish goes silent after the handshake, and
// /reject (plain listener) answers the handshake with HTTP 403. On the plain
// listener, /rawclose/<id>/<hex> sends a close frame with the payload <hex>
// as it is, valid or not (the ws module would refuse a bad one), and
// /rawclose-answer/<id> then sends, as text, the code of that client's
// answering close frame ("none" for a frame without one, "-1" for no frame).
'use strict';
const crypto = require('crypto');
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
  if (request.url.startsWith('/rawclose-answer/')) {
    sendRawAnswer(socket, request.url.slice(17));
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

// Raw close answers by id: the code, or the callbacks waiting for it.
const rawAnswers = new Map();

function settleRawAnswer(id, code) {
  const waiting = rawAnswers.get(id);
  rawAnswers.set(id, { code });
  if (waiting && waiting.waiters) waiting.waiters.forEach((send) => send(code));
}

function rawClose(request, socket, id, hex) {
  const accept = crypto
    .createHash('sha1')
    .update(request.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`
  );
  const payload = Buffer.from(hex, 'hex');
  socket.write(Buffer.concat([Buffer.from([0x88, payload.length]), payload]));
  let got = Buffer.alloc(0);
  let settled = false;
  const settle = (code) => {
    if (settled) return;
    settled = true;
    settleRawAnswer(id, code);
    socket.end();
  };
  socket.on('data', (data) => {
    got = Buffer.concat([got, data]);
    if (got.length < 6 || (got[0] & 0x0f) !== 0x8) return;
    const length = got[1] & 0x7f;
    if (got.length < 6 + length) return;
    const body = got.subarray(6, 6 + length).map((b, i) => b ^ got[2 + (i % 4)]);
    settle(length >= 2 ? String((body[0] << 8) | body[1]) : 'none');
  });
  socket.on('close', () => settle('-1'));
  socket.on('error', () => settle('-1'));
}

function sendRawAnswer(ws, id) {
  const known = rawAnswers.get(id);
  if (known && known.code !== undefined) {
    ws.send(known.code);
    return;
  }
  const entry = known || { waiters: [] };
  entry.waiters.push((code) => ws.send(code));
  rawAnswers.set(id, entry);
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
  const raw = /^\/rawclose\/([^/]+)\/([0-9a-f]*)$/.exec(request.url);
  if (raw) {
    rawClose(request, socket, raw[1], raw[2]);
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
