'use strict';
// Opens N live-console viewers on a running panel and measures, for every
// "paced <n> at <ns>" line, the time from the server writing it to a viewer
// receiving it, and every paced line that a viewer neither received nor was
// told it skipped (the message's "from" number jumping ahead). Prints
// "median_ms p99_ms lines skipped lost" once "flood done"
// arrives at every viewer.
//
// node web_viewers.js <port> <password> <viewers> <lines the server prints>
const http = require('node:http');
const crypto = require('node:crypto');

const [port, password, viewers, sent] =
  [Number(process.argv[2]), process.argv[3], Number(process.argv[4]), Number(process.argv[5])];
const origin = 'http://127.0.0.1:' + port;

function login() {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/login' }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.headers['set-cookie'][0].split(';')[0]));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ password }));
  });
}

// A minimal WebSocket client: text frames from the server, unmasked.
function viewer(cookie, onMessage) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/ws', headers: {
      Cookie: cookie, Origin: origin, Connection: 'Upgrade', Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') } });
    req.on('upgrade', (res, socket, head) => {
      let buf = head;
      let parts = [];  // the frames of a fragmented message
      socket.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          if (buf.length < 2) return;
          let len = buf[1] & 0x7f, off = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
          if (buf.length < off + len) return;
          const fin = (buf[0] & 0x80) !== 0;
          const opcode = buf[0] & 0x0f;
          const payload = buf.subarray(off, off + len);
          buf = buf.subarray(off + len);
          if (opcode === 1 || opcode === 0) {
            parts.push(payload);
            if (fin) {
              onMessage(Buffer.concat(parts).toString('utf8'));
              parts = [];
            }
          }
        }
      });
      resolve(socket);
    });
    req.on('response', (res) => reject(new Error('upgrade refused: ' + res.statusCode)));
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  const cookie = await login();
  const latencies = [];
  let finished = 0;
  // Per viewer: the paced numbers that never arrived, those the page's
  // skipped-lines marker accounted for, and where the gaps were.
  const totals = { received: 0, missing: 0, marked: 0, startGap: 0, lateGaps: 0, outOfOrder: 0 };
  const sockets = [];
  for (let v = 0; v < viewers; ++v) {
    let done = false;
    let expect = 0;      // the next paced number
    let next = 0;        // the number of the next console line
    let marked = 0;      // skipped lines announced and not yet matched with a gap
    sockets.push(await viewer(cookie, (text) => {
      const now = (performance.timeOrigin + performance.now()) * 1e6;  // ns since the epoch
      const m = JSON.parse(text);
      if (m.t !== 'lines') return;
      if (m.first) { next = m.next; return; }
      if (m.from > next) marked += m.from - next;  // lines the panel says this viewer skipped
      next = Math.max(next, m.from + m.lines.length);
      for (const line of m.lines) {
        const at = / paced (\d+) at (\d+)$/.exec(line);
        if (at) {
          const n = Number(at[1]);
          latencies.push((now - Number(at[2])) / 1e6);
          totals.received++;
          if (n < expect) { totals.outOfOrder++; continue; }
          if (n > expect) {
            totals.missing += n - expect;
            if (expect === 0) totals.startGap += n - expect; else totals.lateGaps++;
          }
          expect = n + 1;
        } else if (line.endsWith('flood done') && !done) {
          done = true;
          totals.missing += Math.max(0, sent - expect);
          totals.marked += marked;
          if (++finished === viewers) report();
        }
      }
    }));
  }
  console.log('READY');
  function report() {
    latencies.sort((a, b) => a - b);
    const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
    console.error('viewers: ' + JSON.stringify(totals));
    // Lost: lines that neither arrived nor were announced as skipped.
    const lost = Math.max(0, totals.missing - totals.marked);
    console.log(q(0.5).toFixed(1) + ' ' + q(0.99).toFixed(1) + ' ' + latencies.length + ' ' + totals.marked + ' ' +
                lost);
    for (const s of sockets) s.destroy();
    process.exit(0);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
