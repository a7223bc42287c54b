// Peer server for the side-by-side benchmark: the broadcast server a team would write on the
// `ws` package (as in its README), relaying every text message to every open client, sender
// included. Usage: node broadcast-server.js <port>   (0 picks a free port; the bound port is
// printed on stdout as the first line).
'use strict';

const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2] ?? 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port, backlog: 511 });

wss.on('listening', () => {
  process.stdout.write(`${wss.address().port}\n`);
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
    wss.close(() => process.exit(0));
  });
}
