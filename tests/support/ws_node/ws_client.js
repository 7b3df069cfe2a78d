// WebSocket test client: connects one or more clients to a URL with a
// protocol and prints what happens, one line per event:
//   OPEN <client>
//   MSG <client> <json-encoded text>
//   CLOSE <client> <code>
//   ERROR <client> <message>
// Options: --url URL --protocol NAME [--clients N] [--delay-ms N] (pause
// between messages: a slow reader) [--no-read] (never reads after opening)
// [--send TEXT] [--send-size N] (one message of N 'a' bytes) [--close-after N]
// (leave after N messages). Text frames that are not valid UTF-8 close the
// connection with code 1007, so a CLOSE line shows them.
'use strict';
const WebSocket = require('ws');

const args = { clients: 1, delay: 0, noRead: false, send: null, closeAfter: 0 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i], v = process.argv[i + 1];
  switch (a) {
    case '--url': args.url = v; i++; break;
    case '--protocol': args.protocol = v; i++; break;
    case '--clients': args.clients = parseInt(v, 10); i++; break;
    case '--delay-ms': args.delay = parseInt(v, 10); i++; break;
    case '--no-read': args.noRead = true; break;
    case '--send': args.send = v; i++; break;
    case '--send-size': args.send = 'a'.repeat(parseInt(v, 10)); i++; break;
    case '--close-after': args.closeAfter = parseInt(v, 10); i++; break;
    default: console.error('ws_client: unknown option ' + a); process.exit(2);
  }
}
if (!args.url) { console.error('ws_client: --url is required'); process.exit(2); }

let open = 0;
function line(s) { process.stdout.write(s + '\n'); }

for (let c = 0; c < args.clients; c++) {
  const ws = new WebSocket(args.url, args.protocol ? [args.protocol] : [], { maxPayload: 1 << 20 });
  let n = 0, closing = false;
  ws.on('open', () => {
    open++;
    line('OPEN ' + c);
    if (args.noRead) ws.pause();
    if (args.send !== null) ws.send(args.send);
  });
  ws.on('message', (data, isBinary) => {
    if (closing) return;
    n++;
    line('MSG ' + c + ' ' + JSON.stringify(isBinary ? '<binary>' : data.toString('utf8')));
    if (args.closeAfter && n >= args.closeAfter) { closing = true; ws.close(1000); return; }
    if (args.delay > 0 && typeof ws.pause === 'function') {
      ws.pause();
      setTimeout(() => ws.resume(), args.delay);
    }
  });
  ws.on('close', (code) => {
    line('CLOSE ' + c + ' ' + code);
    if (--open <= 0) process.exit(0);
  });
  ws.on('error', (e) => line('ERROR ' + c + ' ' + e.message));
}
process.on('SIGTERM', () => process.exit(0));
