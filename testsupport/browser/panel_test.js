'use strict';
// The web panel in a real browser: Debian's chromium, headless, driven by
// playwright-core, against `hestrel web` and the Java test server in a
// fresh workspace. Also the security cases as plain HTTP requests.
//
// node panel_test.js --hestrel <binary> --jar <testserver.jar> --out <folder>

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

function arg(name) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing --' + name);
  return process.argv[i + 1];
}

const HESTREL = arg('hestrel');
const JAR = arg('jar');
const OUT = arg('out');
const PASSWORD = 'panel-test-password';
const WAIT = 60000;

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.error('playwright-core is missing: run scripts/deps.sh --tests (npm ci in testsupport/browser)');
  process.exit(1);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hestrel-web-'));
const env = Object.assign({}, process.env, { HESTREL_HOME: home });
let panel = null;
let browserContext = null;

function hestrel(args, input) {
  const r = spawnSync(HESTREL, args, { env, input: input || '', encoding: 'utf8', timeout: WAIT });
  return { status: r.status, out: r.stdout + r.stderr };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// One HTTP request; resolves with status, headers and body (or the upgrade).
function request(port, method, p, { headers = {}, body, tls = false } = {}) {
  return new Promise((resolve, reject) => {
    const lib = tls ? https : http;
    const opts = { host: '127.0.0.1', port, method, path: p, headers, rejectUnauthorized: false };
    const req = lib.request(opts, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, body: '' });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function waitFor(what, pred, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function wsUpgrade(port, headers) {
  return request(port, 'GET', '/ws', {
    headers: Object.assign({
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
    }, headers),
  });
}

// A live-console viewer over a plain WebSocket, keeping what the page keeps:
// every line by its number, and the numbers the panel said were skipped.
function consoleViewer(port, cookie, origin) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/ws', headers: {
      Cookie: cookie, Origin: origin, Connection: 'Upgrade', Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') } });
    req.on('upgrade', (res, socket, head) => {
      const v = { socket, next: null, received: new Map(), skipped: new Set(), repeated: 0 };
      v.numberOf = (text) => { for (const [n, l] of v.received) if (l === text) return n; return 0; };
      const onMessage = (m) => {
        if (m.t !== 'lines') return;
        if (m.first) { v.next = m.next; return; }
        for (let n = v.next; n < m.from; ++n) v.skipped.add(n);
        m.lines.forEach((line, k) => {
          if (m.from + k < v.next) v.repeated++;
          else v.received.set(m.from + k, line);
        });
        v.next = Math.max(v.next, m.from + m.lines.length);
      };
      let buf = head;
      socket.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {  // unmasked text frames, one per message
          if (buf.length < 2) return;
          let len = buf[1] & 0x7f, off = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
          if (buf.length < off + len) return;
          if ((buf[0] & 0x0f) === 1) onMessage(JSON.parse(buf.subarray(off, off + len).toString('utf8')));
          buf = buf.subarray(off + len);
        }
      });
      resolve(v);
    });
    req.on('response', (res) => reject(new Error('upgrade refused: ' + res.statusCode)));
    req.on('error', reject);
    req.end();
  });
}

// Between the lines numbered `before` and `done`, the server printed
// "flood 1" .. "flood <count>": each one reached the viewer at its place or
// is among the lines the panel said it skipped.
function checkFlood(name, v, before, done, count) {
  assert.equal(done - before - 1, count, name + ': the panel numbered every line the server printed: ' +
    JSON.stringify([before, done, v.received.get(before + 1), v.received.get(before + count), v.received.get(before + count + 1),
      v.received.get(done - 1), v.skipped.size, v.received.size]));
  assert.equal(v.repeated, 0, name + ': lines came twice');
  for (let n = before + 1; n < done; ++n) {
    const line = v.received.get(n);
    if (line === undefined) {
      assert.ok(v.skipped.has(n), name + ': line ' + n + ' neither arrived nor was counted as skipped');
      continue;
    }
    assert.equal(/^flood (\d+) /.exec(line)?.[1], String(n - before), name + ': line ' + n + ' is ' + line);
  }
}

// What the page added to its console after some line, up to "flood done":
// "flood 1" .. "flood <count>" in order, each gap shown as one marker with
// its count. With lateStart, the first marker may also count lines printed
// before the flood (the page came after they left every window).
function checkShown(added, count, lateStart) {
  let expect = 1;
  let seenFlood = false;
  for (const [cls, text] of added) {
    if (text === 'flood done') break;
    if (cls.includes('echo') || cls.includes('marker')) continue;  // the page's own lines
    if (cls.includes('skipped')) {
      const m = /^……（输出过快，(\d+) 行未显示）$/.exec(text);
      assert.ok(m, 'a marker without its count: ' + text);
      expect += Number(m[1]);
      continue;
    }
    const i = Number(/^flood (\d+)/.exec(text)?.[1]);
    if (!i && lateStart && !seenFlood) continue;
    if (lateStart && !seenFlood) {
      assert.ok(i <= expect, 'the page lost lines before ' + text + ' without a mark');
      expect = i;
    }
    seenFlood = true;
    assert.equal(i, expect, 'the page lost lines before ' + text + ' without a mark');
    expect++;
  }
  assert.equal(expect, count + 1, 'the page lost lines without a mark');
}

// Starts `hestrel web`; resolves, once it listens, with a function giving its output.
async function startPanel() {
  panel = spawn(HESTREL, ['web'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  panel.stdout.on('data', (c) => { out += c; });
  panel.stderr.on('data', (c) => { out += c; });
  await waitFor('the panel to listen', () => out.includes('Web 面板已启动') || panel.exitCode !== null);
  assert.ok(out.includes('Web 面板已启动'), out);
  return () => out;
}

async function stopPanel() {
  panel.kill('SIGTERM');
  await waitFor('the panel to end', () => panel.exitCode !== null);
  assert.equal(panel.exitCode, 0);
}

let mcPort = 25565;
const mcPortOf = () => mcPort;

function writeConfig(port, extra) {
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify(Object.assign({
    initialized: true, core: 'paper', mcVersion: '1.21.4', serverJar: 'paper-1.21.4.jar',
    minMem: '16M', maxMem: '64M', port: mcPortOf(), onlineMode: true, maxPlayers: 20,
    difficulty: 'normal', levelName: 'world', motd: 'A Minecraft Server', javaPath: 'java',
    mirror: false, eulaAccepted: true, eulaAcceptedAt: '', webAddress: '127.0.0.1', webPort: port,
  }, extra), null, 2) + '\n');
}

async function main() {
  // A workspace set up as the wizard leaves it, the test server as its jar.
  const port = await freePort();
  const origin = 'http://127.0.0.1:' + port;
  fs.mkdirSync(path.join(home, 'servers'), { recursive: true });
  fs.copyFileSync(JAR, path.join(home, 'servers', 'paper-1.21.4.jar'));
  fs.writeFileSync(path.join(home, 'servers', 'eula.txt'), 'eula=true\n');
  // The server answers status pings on its own port, with players and a MOTD
  // that hold markup.
  mcPort = await freePort();
  const evilMotd = '<img src=x onerror="window.__pwned=3">MOTD';
  const evilPlayer = '<script>window.__pwned=4</script>';
  fs.writeFileSync(path.join(home, 'servers', 'server.properties'), 'server-port=' + mcPort + '\nmotd=' + evilMotd + '\n');
  fs.writeFileSync(path.join(home, 'servers', 'testserver.conf'), 'players=' + evilPlayer + ',Alex\n');
  fs.writeFileSync(path.join(home, 'servers', 'ops.json'), JSON.stringify([{ uuid: '1', name: 'Steve', level: 4 }]));
  writeConfig(port, {});

  // No password, no panel.
  const refused = hestrel(['web']);
  assert.equal(refused.status, 1, refused.out);
  assert.match(refused.out, /尚未设置面板密码/);

  // The password is read twice and only its hash is stored, owner only.
  const set = hestrel(['web', 'passwd'], PASSWORD + '\n' + PASSWORD + '\n');
  assert.equal(set.status, 0, set.out);
  const hashFile = path.join(home, 'web-password');
  const stored = fs.readFileSync(hashFile, 'utf8');
  assert.ok(!stored.includes(PASSWORD), 'the hash file holds the password');
  assert.match(stored, /^\$argon2id\$/);
  assert.equal(fs.statSync(hashFile).mode & 0o777, 0o600);

  let panelOut = await startPanel();
  assert.ok(!panelOut().includes('警告'), 'no warning on 127.0.0.1');

  // ---- Security cases over plain HTTP ----
  const noCookie = await request(port, 'GET', '/api/status');
  assert.equal(noCookie.status, 401);
  const noCookieStart = await request(port, 'POST', '/api/start', { body: '{}' });
  assert.equal(noCookieStart.status, 401);
  const wrong = await request(port, 'POST', '/api/login', { body: JSON.stringify({ password: 'nope' }) });
  assert.equal(wrong.status, 401);
  const good = await request(port, 'POST', '/api/login', { body: JSON.stringify({ password: PASSWORD }) });
  assert.equal(good.status, 200);
  const setCookie = good.headers['set-cookie'][0];
  assert.match(setCookie, /HttpOnly/);
  assert.match(setCookie, /SameSite=Strict/);
  assert.match(setCookie, /Max-Age=\d+/);
  const cookie = setCookie.split(';')[0];
  const csrf = JSON.parse(good.body).csrf;
  for (const token of [undefined, 'x'.repeat(64), csrf.slice(0, -1)]) {
    const headers = { Cookie: cookie };
    if (token !== undefined) headers['X-CSRF-Token'] = token;
    const r = await request(port, 'POST', '/api/command', { headers, body: JSON.stringify({ line: 'list' }) });
    assert.equal(r.status, 403, 'CSRF token ' + token);
  }
  const foreign = await request(port, 'POST', '/api/command', {
    headers: { Cookie: cookie, 'X-CSRF-Token': csrf, Origin: 'http://evil.example' },
    body: JSON.stringify({ line: 'list' }),
  });
  assert.equal(foreign.status, 403);
  for (const line of ['say a\nstop', 'say a\rstop', 'say a\u0000b', 'x'.repeat(32768)]) {
    const r = await request(port, 'POST', '/api/command', {
      headers: { Cookie: cookie, 'X-CSRF-Token': csrf }, body: JSON.stringify({ line }),
    });
    assert.equal(r.status, 400, JSON.stringify(line.slice(0, 20)));
  }
  const big = await request(port, 'POST', '/api/command', {
    headers: { Cookie: cookie, 'X-CSRF-Token': csrf }, body: JSON.stringify({ line: 'x'.repeat(100000) }),
  });
  assert.equal(big.status, 413);
  assert.equal((await wsUpgrade(port, { Cookie: cookie, Origin: 'http://evil.example' })).status, 403);
  assert.equal((await wsUpgrade(port, { Cookie: cookie })).status, 403);  // no Origin
  assert.equal((await wsUpgrade(port, { Origin: origin })).status, 403);  // no session
  assert.equal((await wsUpgrade(port, { Cookie: cookie, Origin: origin })).status, 101);
  const restoreRunning = await request(port, 'POST', '/api/restore', {
    headers: { Cookie: cookie, 'X-CSRF-Token': csrf }, body: JSON.stringify({ name: '../servers', confirm: 'yes' }),
  });
  assert.equal(restoreRunning.status, 400);

  // ---- The browser ----
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hestrel-chromium-'));
  browserContext = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  const page = browserContext.pages()[0] || await browserContext.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  page.setDefaultTimeout(WAIT);

  await page.goto(origin + '/');
  await page.fill('#password', 'wrong password');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.querySelector('#login-error').textContent === '密码错误');
  await page.fill('#password', PASSWORD);
  await page.click('#login-btn');
  await page.waitForSelector('#app:not(.hidden)');
  await page.waitForFunction(() => document.querySelector('#st-state').textContent === '● 未运行');
  assert.equal(await page.textContent('#st-core'), 'paper 1.21.4 (paper-1.21.4.jar)');
  // Nothing to stop or restart while the server is down.
  assert.ok(await page.isDisabled('#btn-stop') && await page.isDisabled('#btn-restart'), 'stop enabled while down');
  await page.waitForFunction(() => document.querySelector('#ws-state').textContent === '已连接');

  // A page of another site whose name resolves to this machine (DNS
  // rebinding) gets nothing from the panel.
  const rebound = await browserContext.newPage();
  const reboundPage = await rebound.goto('http://rebind.test:' + port + '/');
  assert.equal(reboundPage.status(), 421);
  assert.ok(!(await rebound.content()).includes('login-form'), 'the panel page was served to another site');
  await rebound.close();

  // Start (a double click: one start, no failure reported): the panel and
  // the command line agree, and the start button rests while the server runs.
  await page.dblclick('#btn-start');
  await page.waitForFunction(() => document.querySelector('#st-state').textContent === '● 运行中');
  await page.waitForFunction(() => document.querySelector('#action-title').textContent === '启动服务器（完成）');
  assert.deepEqual(dialogs, []);
  assert.ok(await page.isDisabled('#btn-start'), 'the start button is enabled while the server runs');
  assert.ok(!await page.isDisabled('#btn-stop'), 'the stop button rests while the server runs');
  assert.match(hestrel(['status']).out, /服务器运行中/);
  // Another start while it runs (from a second page, say) is no failure either.
  const again = await page.evaluate(async () => (await fetch('/api/start', {
    method: 'POST', headers: { 'X-CSRF-Token': csrf, 'Content-Type': 'application/json' }, body: '{}' })).status);
  assert.ok(again === 200 || again === 202, 'a second start answered ' + again);
  const action = await page.evaluate(async () => (await (await fetch('/api/status')).json()).action);
  assert.deepEqual([action.name, action.running, action.ok], ['启动服务器', false, true]);
  assert.ok(!action.lines.some((l) => l.startsWith('启动失败')), action.lines.join('\n'));
  await page.waitForFunction(() => document.querySelector('#console').textContent.includes('Done ('));
  assert.match(await page.textContent('#st-pid'), /^\d+$/);
  // The status ping's players and MOTD, as text.
  await page.waitForFunction(() => document.querySelector('#st-online').textContent === '2 / 20');
  assert.deepEqual(await page.$$eval('#st-players li', (lis) => lis.map((li) => li.textContent)), [evilPlayer, 'Alex']);
  assert.equal(await page.textContent('#st-motd'), evilMotd);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#status-card img, #status-card script').length), 0);

  // A command typed into the console, and its answer.
  await page.fill('#cmd', 'list');
  await page.press('#cmd', 'Enter');
  await page.waitForFunction(
    (p) => document.querySelector('#console').textContent.includes('There are 2 of a max of 20 players online: ' + p + ', Alex'), evilPlayer);
  await page.waitForFunction(() => document.querySelector('#cmd').value === '');
  // The command is echoed, and Up brings it back.
  assert.ok(await page.$$eval('#console .echo', (d) => d.some((e) => e.textContent === '> list')), 'no echo');
  await page.press('#cmd', 'ArrowUp');
  assert.equal(await page.inputValue('#cmd'), 'list');
  await page.press('#cmd', 'ArrowDown');
  assert.equal(await page.inputValue('#cmd'), '');
  // The search hides the lines without the text.
  await page.fill('#console-search', 'There are 2 of');
  const shown = await page.$$eval('#console > div:not(.nomatch)', (d) => d.map((e) => e.textContent));
  assert.ok(shown.length >= 1 && shown.every((t) => t.includes('There are 2 of')), JSON.stringify(shown));
  await page.fill('#console-search', '');
  // The start's box went once it had gone well.
  await page.waitForSelector('#action', { state: 'hidden' });

  // A restart in 300 s: asked first, then pending in the status with a way
  // to cancel it; a second countdown is refused where it was asked for.
  await page.click('#btn-restart');
  await page.fill('#confirm-secs', '300');
  await page.click('#confirm-go');
  await page.waitForFunction(() => /^倒计时：将于 \d\d:\d\d:\d\d 重启$/.test(document.querySelector('#st-countdown-text').textContent));
  assert.match(JSON.parse(hestrel(['status', '--json']).out).countdown, /重启$/);
  await page.click('#btn-stop');
  await page.fill('#confirm-secs', '100');
  await page.click('#confirm-go');
  await page.waitForFunction(() => document.querySelector('#action-error').textContent.startsWith('已有一个倒计时'));
  await page.click('#btn-cancel-countdown');
  await page.waitForSelector('#st-countdown', { state: 'hidden' });
  assert.equal(JSON.parse(hestrel(['status', '--json']).out).countdown, null);
  assert.equal(await page.textContent('#st-state'), '● 运行中');

  // Settings: a wrong memory is refused with its reason and nothing is
  // saved; a right one reaches config.json, the players server.properties
  // (the server's other lines kept), and the running server needs a restart.
  const configFile = path.join(home, 'config.json');
  const propsFile = path.join(home, 'servers', 'server.properties');
  const configBefore = fs.readFileSync(configFile, 'utf8');
  const propsBefore = fs.readFileSync(propsFile, 'utf8');
  await page.waitForFunction(() => document.querySelector('#set-maxMem').value === '64M');
  await page.fill('#set-maxMem', 'abc');
  await page.fill('#set-maxPlayers', '12');
  await page.click('#settings-save');
  await page.waitForFunction(() => document.querySelector('#settings-error').textContent.startsWith('最大内存无效: 内存大小'));
  assert.equal(fs.readFileSync(configFile, 'utf8'), configBefore);
  assert.equal(fs.readFileSync(propsFile, 'utf8'), propsBefore);
  await page.fill('#set-maxMem', '3G');
  await page.click('#settings-save');
  await page.waitForFunction(() => document.querySelector('#settings-result').textContent === '已保存，重启服务器后生效。');
  assert.equal(await page.textContent('#settings-error'), '');
  const savedConfig = JSON.parse(fs.readFileSync(configFile, 'utf8'));
  assert.deepEqual([savedConfig.maxMem, savedConfig.maxPlayers], ['3G', 12]);
  assert.equal(fs.readFileSync(propsFile, 'utf8'), propsBefore + 'max-players=12\n');
  assert.equal(hestrel(['config', 'get', 'maxMem']).out, '3G\n');
  const refusedSet = hestrel(['config', 'set', 'port', '70000']);
  assert.equal(refusedSet.status, 1);
  assert.match(refusedSet.out, /端口无效: 应为 1 到 65535 的整数/);
  await page.waitForFunction(() => document.querySelector('#st-mem').textContent === '16M ~ 3G');

  // Alerts: the targets listed as the panel masks them; a test to a
  // receiver that is not there says why, and the panel log has its line.
  assert.equal(hestrel(['alert', 'add', 'ops', 'webhook', 'http://127.0.0.1:1/hook']).status, 0);
  await page.click('#alerts-refresh');
  await page.waitForFunction(() => document.querySelector('#alerts-list').textContent.startsWith('ops（webhook）http://127.0.0.1:1/hook'));
  await page.click('#alerts-list li button');
  await page.waitForFunction(() => document.querySelector('#alerts-error').textContent.startsWith('发送失败：无应答'));
  await page.waitForFunction(() => document.querySelector('#panel-log').textContent.includes('ALERT ops test 失败'));

  // Players: who is online as the server answers "list" (names as text),
  // the operators from ops.json; a kick asked first reaches the server.
  await page.click('#players-refresh');
  await page.waitForFunction(() => document.querySelector('#players-online').textContent === '在线 2 / 20');
  assert.deepEqual(await page.$$eval('#players-list .player-name', (e) => e.map((x) => x.textContent)), [evilPlayer, 'Alex']);
  assert.deepEqual(await page.$$eval('#players-ops li', (e) => e.map((x) => x.firstChild.textContent)), ['Steve']);
  await page.click('#players-list li:nth-child(2) button[data-action="kick"]');
  assert.equal(await page.textContent('#player-question'), '确定踢出 Alex？');
  await page.click('#player-go');
  await page.waitForFunction(() => document.querySelector('#console').textContent.includes('Kicked Alex: Kicked by an operator'));
  await page.waitForFunction(() => document.querySelector('#players-online').textContent === '在线 1 / 20');
  assert.deepEqual(await page.$$eval('#players-list .player-name', (e) => e.map((x) => x.textContent)), [evilPlayer]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#players-card script, #players-card img').length), 0);
  // A name that is no player name never reaches the console.
  await page.fill('#player-name', 'a stop');
  await page.click('#player-submit');
  await page.click('#player-go');
  await page.waitForFunction(() => document.querySelector('#players-error').textContent.startsWith('玩家名无效'));

  // What the server prints is text, never markup.
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><b>bold</b>';
  await page.fill('#cmd', 'say ' + evil);
  await page.press('#cmd', 'Enter');
  await page.waitForFunction((t) => document.querySelector('#console').textContent.includes('[Server] ' + t), evil);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#console img, #console script, #console b').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, 'web-panel.png'), fullPage: true });
  // A desktop and a phone: no sideways scrolling, no label cut or wrapped.
  for (const [width, height] of [[1280, 900], [390, 844]]) {
    await page.setViewportSize({ width, height });
    const fit = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
      labels: [...document.querySelectorAll('.stat dt, h2, button')].filter((e) => e.offsetParent)
        .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getClientRects().length > 1).map((e) => e.textContent),
    }));
    assert.ok(fit.scroll <= fit.inner, width + ' px: the page is ' + fit.scroll + ' px wide');
    assert.deepEqual(fit.labels, [], width + ' px: labels that do not fit');
    await page.screenshot({ path: path.join(OUT, 'web-panel-' + width + '.png'), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // A console flood (about 19,000 lines/s for 2 s) watched by the page, a
  // viewer that keeps up and one that reads nothing until the flood is over:
  // each gets every line in order or is told how many it skipped.
  const floodLines = 40000;
  const [fast, slow] = [await consoleViewer(port, cookie, origin), await consoleViewer(port, cookie, origin)];
  await page.evaluate(() => {
    window.__added = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__added.push([n.className, n.textContent]);
    }).observe(document.querySelector('#console'), { childList: true });
  });
  await page.fill('#cmd', 'say before-flood');
  await page.press('#cmd', 'Enter');
  const before = await waitFor('the line before the flood', () => fast.numberOf('[Server] before-flood'));
  await waitFor('the slow viewer to see it', () => slow.next > before);
  await page.waitForFunction(() => window.__added.some(([, t]) => t === '[Server] before-flood'));
  slow.socket.pause();
  await page.fill('#cmd', 'flood ' + floodLines + ' 2 40');
  await page.press('#cmd', 'Enter');
  const done = await waitFor('the flood to end', () => fast.numberOf('flood done'));
  slow.socket.resume();
  await waitFor('the slow viewer to catch up', () => slow.next > done);
  checkFlood('fast viewer', fast, before, done, floodLines);
  checkFlood('slow viewer', slow, before, done, floodLines);
  assert.ok(slow.skipped.size > 0, 'the viewer that read nothing skipped nothing');
  fast.socket.destroy();
  slow.socket.destroy();
  // The page: the flood's lines in order, each gap shown as one marker with its count.
  await page.waitForFunction(() => window.__added.some(([, t]) => t === 'flood done'));
  const added = await page.evaluate(() => window.__added);
  checkShown(added.slice(added.findIndex(([, t]) => t === '[Server] before-flood') + 1), floodLines, false);
  console.log('flood: the slow viewer skipped ' + slow.skipped.size + ' of ' + floodLines + ' lines, the fast one ' +
    fast.skipped.size + ', the page ' + added.filter(([c]) => c.includes('skipped')).length + ' times');

  // A backup of the running server asks first, as the menu does (accepted),
  // pauses saving and flushes, copies, turns saving back on, shows each
  // step and the result, then the backup is in the list.
  await page.click('#btn-backup');
  await page.waitForFunction(() => [...document.querySelectorAll('#backup-list .backup-name')]
    .some((e) => /^world-\d{8}-\d{6}$/.test(e.textContent)));
  const backups = fs.readdirSync(path.join(home, 'backups')).filter((n) => n.startsWith('world-'));
  assert.equal(backups.length, 1);
  assert.deepEqual(dialogs, ['服务器正在运行：备份时将暂停自动保存、先刷新存档再复制，复制完即恢复，备份是一致的。继续?']);
  await page.waitForFunction(() => document.querySelector('#action-title').textContent === '备份存档（完成）');
  assert.deepEqual(await page.$$eval('#action-lines li', (lis) => lis.map((li) => li.textContent)), [
    '正在备份...', '暂停自动保存 (save-off) ...', '刷新存档 (save-all flush) ...', '恢复自动保存 (save-on) ...',
    '备份完成: ' + backups[0]]);
  await page.waitForFunction(() => {
    const text = document.querySelector('#console').textContent;
    const off = text.indexOf('Automatic saving is now disabled');
    return off >= 0 && text.indexOf('Automatic saving is now enabled', off) > off;
  });
  assert.ok(!fs.existsSync(path.join(home, 'run', 'saving-off')), 'saving left paused');
  // A restore is refused while the server runs, as in the menu.
  await page.click('#backup-list button.restore');
  await page.fill('#restore-confirm', 'yes');
  await page.click('#restore-go');
  await page.waitForFunction(() => document.querySelector('#backup-error').textContent === '请先关闭服务器再恢复存档！');

  // Stop: asked first.
  await page.click('#btn-stop');
  assert.equal(await page.textContent('#confirm-question'), '确定关闭服务器？');
  await page.click('#confirm-go');
  await page.waitForFunction(() => document.querySelector('#st-state').textContent === '● 未运行');
  await page.waitForFunction(() => document.querySelector('#action-lines').textContent.includes('服务器已关闭。'));
  assert.match(hestrel(['status']).out, /服务器未运行/);

  // Restore: anything but "yes" cancels; "yes" puts the backup back.
  await page.click('#backup-list button.restore');
  await page.fill('#restore-confirm', 'y');
  await page.click('#restore-go');
  await page.waitForFunction(() => document.querySelector('#backup-error').textContent === '已取消。');
  await page.click('#backup-list button.restore');
  await page.fill('#restore-confirm', 'yes');
  await page.click('#restore-go');
  await page.waitForFunction(() => document.querySelector('#action-lines').textContent.includes('恢复完成。'));

  // A backup that fails its manifest check (one byte of one file flipped) is
  // not restored, and the message names the file.
  const backupDir = path.join(home, 'backups', backups[0]);
  const victim = fs.readdirSync(backupDir, { recursive: true })
    .filter((f) => !f.endsWith('.hestrel-manifest') && fs.statSync(path.join(backupDir, f)).isFile() &&
      fs.statSync(path.join(backupDir, f)).size > 0)
    .sort()[0];
  const bytes = fs.readFileSync(path.join(backupDir, victim));
  bytes[0] ^= 0x01;
  fs.writeFileSync(path.join(backupDir, victim), bytes);
  await page.click('#backup-list button.restore');
  await page.fill('#restore-confirm', 'yes');
  await page.click('#restore-go');
  await page.waitForFunction(() => document.querySelector('#action-title').textContent === '恢复存档（失败）');
  assert.equal(await page.textContent('#action-lines li:last-child'),
    '恢复失败: 备份已损坏，未做任何改动: 文件内容与清单不符 ' + victim);

  // A server that another run starts and floods while the panel cannot look
  // (stopped): the lines that left the supervisor's window before the panel
  // attached show as skipped, with their count.
  assert.equal(await page.textContent('#st-crash'), '无');
  writeConfig(port, { crashRestart: false });
  const shownBefore = await page.evaluate(() => window.__added.length);
  panel.kill('SIGSTOP');
  try {
    assert.equal(hestrel(['start']).status, 0);
    assert.equal(hestrel(['send', 'flood 3000']).status, 0);
    await waitFor('the flood in the console log', () =>
      fs.readFileSync(path.join(home, 'logs', 'console.log'), 'utf8').includes('] flood done\n'));
  } finally {
    panel.kill('SIGCONT');
  }
  await page.waitForFunction((n) => window.__added.slice(n).some(([, t]) => t === 'flood done'), shownBefore);
  checkShown((await page.evaluate(() => window.__added)).slice(shownBefore), 3000, true);

  // That server crashes and is not restarted: the status shows the crash as
  // `hestrel status` does, in the page and in its JSON.
  assert.equal(hestrel(['send', 'exit 3']).status, 0);
  await page.waitForFunction(() => document.querySelector('#st-state').textContent === '● 未运行');
  const crashNote = await waitFor('the crash in hestrel status', () =>
    /^\s*(上次崩溃 .*（退出码 3），未自动重启)$/m.exec(hestrel(['status']).out)?.[1]);
  await page.waitForFunction((t) => document.querySelector('#st-crash').textContent === t, crashNote);
  const crashStatus = await request(port, 'GET', '/api/status', { headers: { Cookie: cookie } });
  assert.equal(JSON.parse(crashStatus.body).crash, crashNote);
  writeConfig(port, {});

  // The panel log names the client and what it did.
  await page.click('#log-refresh');
  await page.waitForFunction(() => document.querySelector('#panel-log').textContent.includes('WEB    127.0.0.1 关闭服务器'));
  const log = fs.readFileSync(path.join(home, 'logs', 'panel.log'), 'utf8');
  for (const event of ['登录失败', '登录', '启动服务器', '命令 list', '命令 kick Alex', '设置 maxMem=3G', '倒计时 restart 300', '备份存档', '关闭服务器', '恢复存档 world-'])
    assert.ok(log.includes('WEB    127.0.0.1 ' + event), 'panel log lacks ' + event + ':\n' + log);
  assert.deepEqual(pageErrors, []);

  // Repeated failed logins from one address are slowed down, even for the right password.
  let last;
  for (let k = 0; k < 5; ++k)
    last = await request(port, 'POST', '/api/login', { body: JSON.stringify({ password: 'nope' }) });
  assert.equal(last.status, 429);
  assert.ok(Number(last.headers['retry-after']) >= 1);
  const slowed = await request(port, 'POST', '/api/login', { body: JSON.stringify({ password: PASSWORD }) });
  assert.equal(slowed.status, 429);

  // Ending the panel never stops the server.
  assert.equal(hestrel(['start']).status, 0);
  await stopPanel();
  assert.match(hestrel(['status']).out, /服务器运行中/);
  assert.equal(hestrel(['stop']).status, 0);

  // A panel opened while the server is down shows the console's end from
  // console.log, where the last run began, and offers the whole file.
  panelOut = await startPanel();
  const reopened = await browserContext.newPage();
  await reopened.goto(origin + '/');
  await reopened.fill('#password', PASSWORD);
  await reopened.click('#login-btn');
  await reopened.waitForFunction(() => [...document.querySelectorAll('#console .history')]
    .some((e) => e.textContent.endsWith('] Saved the game')));
  const history = await reopened.$$eval('#console > div', (d) => d.map((e) => [e.className, e.textContent]));
  const mark = history.findIndex(([c, t]) => c === 'marker' && t === '—— 最近一次运行从这里开始 ——');
  assert.ok(mark >= 0, JSON.stringify(history.slice(-5)));
  assert.match(history[mark + 1][1], /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[panel\] 服务器进程已启动/);
  const download = await reopened.evaluate(async () => {
    const r = await fetch(document.querySelector('#console-download').href);
    return { status: r.status, disposition: r.headers.get('content-disposition'), text: await r.text() };
  });
  assert.equal(download.status, 200);
  assert.equal(download.disposition, 'attachment; filename="console.log"');
  assert.equal(download.text, fs.readFileSync(path.join(home, 'logs', 'console.log'), 'utf8'));
  assert.equal((await request(port, 'GET', '/api/console.log')).status, 401);
  await reopened.screenshot({ path: path.join(OUT, 'web-panel-history.png') });
  assert.deepEqual(pageErrors, []);
  await browserContext.close();
  browserContext = null;
  await stopPanel();

  // Another address than 127.0.0.1 without TLS: a warning on start-up.
  writeConfig(port, { webAddress: '0.0.0.0' });
  panelOut = await startPanel();
  assert.match(panelOut(), /警告: 面板监听在 0\.0\.0\.0，未启用 TLS/);
  await stopPanel();

  // TLS: the cookie is Secure and the console's Origin is https.
  const cert = path.join(home, 'cert.pem');
  const key = path.join(home, 'key.pem');
  const gen = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-days', '1', '-keyout', key, '-out', cert], { encoding: 'utf8' });
  assert.equal(gen.status, 0, gen.stderr);
  writeConfig(port, { webAddress: '0.0.0.0', webTlsCert: cert, webTlsKey: key });
  panelOut = await startPanel();
  assert.ok(panelOut().includes('https://0.0.0.0:' + port + '/'), panelOut());
  assert.ok(!panelOut().includes('警告'), panelOut());
  const tlsLogin = await request(port, 'POST', '/api/login', { tls: true, body: JSON.stringify({ password: PASSWORD }) });
  assert.equal(tlsLogin.status, 200);
  const tlsCookie = tlsLogin.headers['set-cookie'][0];
  assert.match(tlsCookie, /; Secure/);
  const wsHeaders = (o) => ({ Cookie: tlsCookie.split(';')[0], Origin: o, Connection: 'Upgrade', Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') });
  const tlsOrigin = 'https://127.0.0.1:' + port;
  assert.equal((await request(port, 'GET', '/ws', { tls: true, headers: wsHeaders('http://127.0.0.1:' + port) })).status, 403);
  assert.equal((await request(port, 'GET', '/ws', { tls: true, headers: wsHeaders(tlsOrigin) })).status, 101);
  await stopPanel();
  console.log('web panel browser test passed');
}

main().then(() => cleanup(0), (e) => {
  console.error(e);
  cleanup(1);
});

function cleanup(code) {
  const done = () => {
    if (panel && panel.exitCode === null) panel.kill('SIGKILL');
    // Whatever server the test left is stopped through the program itself.
    spawnSync(HESTREL, ['stop'], { env, timeout: WAIT });
    fs.rmSync(home, { recursive: true, force: true });
    process.exit(code);
  };
  if (browserContext) browserContext.close().then(done, done);
  else done();
}
