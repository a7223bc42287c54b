// Peer server for the side-by-side benchmark: the broadcast server a team would write on the
// `ws` package (as in its README), relaying every text message to every open client, sender
// included. Usage: node broadcast-server.js <port> [<certificate.pem> <key.pem>]   (0 picks a
// free port; the bound port is printed on stdout as the first line). With a certificate and its
// key it serves wss: `ws` on Node's `https` server, as its README shows.
'use strict';

const fs = require('fs');
const https = require('https');
const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2] ?? 0);
const [certificate, key] = process.argv.slice(3);
let wss;
let listening;
if (certificate && key) {
  const server = https.createServer({ cert: fs.readFileSync(certificate), key: fs.readFileSync(key) });
  wss = new WebSocketServer({ server });
  listening = server;
  server.listen({ host: '127.0.0.1', port, backlog: 511 });
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port, backlog: 511 });
  listening = wss;
}

listening.on('listening', () => {
  process.stdout.write(`${listening.address().port}\n`);
});

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    for (const client of wss.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(data, { binary: false });
    }
  });
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const client of wss.clients) client.terminate();
    wss.close(() => (listening === wss ? process.exit(0) : listening.close(() => process.exit(0))));
  });
}
