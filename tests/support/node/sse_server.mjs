// A streamed-answer server over HTTPS for the chat screen's tests, built on
// Node's own https module.
//   node sse_server.mjs CERT KEY BODY_FILE [PIECE_BYTES] [GAP_MS]
// POST /api/ai/chat answers 200 with the bytes of BODY_FILE, written in
// separate res.write calls of PIECE_BYTES each, GAP_MS apart (so pieces cut
// lines and characters); anything else gets 404. Each chat request body is
// printed as a line "request <body>". Once listening on 127.0.0.1 it prints
// "listening <port>".
import fs from 'node:fs';
import https from 'node:https';

const [certFile, keyFile, bodyFile, pieceArg = '5', gapArg = '5'] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile);
const piece = Math.max(1, Number(pieceArg));
const gap = Math.max(0, Number(gapArg));

const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (req, res) => {
    const received = [];
    req.on('data', (chunk) => received.push(chunk));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/api/ai/chat') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":"not_found"}');
        return;
      }
      process.stdout.write(`request ${Buffer.concat(received).toString('utf8').replace(/\n/g, ' ')}\n`);
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      let at = 0;
      const next = () => {
        if (at >= body.length) {
          res.end();
          return;
        }
        res.write(body.subarray(at, at + piece));
        at += piece;
        setTimeout(next, gap);
      };
      next();
    });
  },
);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
