'use strict';
// The panel page. Everything that comes from the server (console lines,
// player names, MOTD, backup names, log lines) is inserted as text only.

const MAX_CONSOLE_LINES = 1000;
let csrf = '';
let socket = null;
let statusTimer = null;
let restoreName = '';
// The live console's place: the number of the next line it expects, and the
// panel run that numbers them, so that a reconnect asks for what it missed.
let nextLine = null;
let lineEpoch = '';

const $ = (id) => document.getElementById(id);

function show(el, on) { el.classList.toggle('hidden', !on); }

function setText(id, text) { $(id).textContent = text; }

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') {
    opts.headers['X-CSRF-Token'] = csrf;
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body || {});
  }
  const res = await fetch(path, opts);
  let data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (res.status === 401 && path !== '/api/login') { showLogin(); }
  return { status: res.status, data };
}

function showLogin() {
  csrf = '';
  if (socket) { socket.close(); socket = null; }
  if (statusTimer) { clearInterval(statusTimer); statusTimer = null; }
  show($('app'), false);
  show($('logout'), false);
  show($('login'), true);
  $('password').focus();
}

function showApp() {
  show($('login'), false);
  show($('app'), true);
  show($('logout'), true);
  connectConsole();
  refreshStatus();
  refreshBackups();
  refreshLog();
  statusTimer = setInterval(refreshStatus, 2000);
}

function formatUptime(s) {
  if (s === null || s === undefined) return '—';
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  const parts = [];
  if (d) parts.push(d + ' 天');
  if (d || h) parts.push(h + ' 小时');
  parts.push(m + ' 分钟');
  return parts.join(' ');
}

function renderStatus(st) {
  const state = $('st-state');
  if (!st.initialized) {
    state.textContent = '● 未初始化';
    state.className = 'stopped';
  } else {
    state.textContent = st.restarting ? '● ' + st.restarting : st.running ? '● 运行中' : '● 未运行';
    state.className = st.running ? 'running' : 'stopped';
  }
  setText('st-pid', st.pid === null ? '—' : String(st.pid));
  setText('st-core', st.core ? st.core + ' ' + st.version + ' (' + st.jar + ')' : '—');
  setText('st-mem', st.minMem + ' ~ ' + st.maxMem);
  setText('st-port', String(st.port));
  setText('st-uptime', st.running ? formatUptime(st.uptime) : '—');
  const players = $('st-players');
  players.replaceChildren();
  if (st.ping) {
    setText('st-online', st.ping.online + ' / ' + st.ping.max);
    for (const name of st.ping.players || []) {
      const li = document.createElement('li');
      li.textContent = name;
      players.appendChild(li);
    }
    setText('st-motd', st.ping.motd);
  } else {
    setText('st-online', st.running ? '暂不可用' : '—');
    setText('st-motd', st.running ? '暂不可用' : '—');
  }
  setText('st-crash', st.crash || '无');
  renderAction(st.action);
  // Nothing to start while the server runs or is being started.
  $('btn-start').disabled = st.running || Boolean(st.action && st.action.running);
}

function renderAction(a) {
  if (!a || !a.name) return;
  show($('action'), true);
  setText('action-title', a.name + (a.running ? '（进行中...）' : a.ok ? '（完成）' : '（失败）'));
  const ul = $('action-lines');
  ul.replaceChildren();
  for (const line of a.lines || []) {
    const li = document.createElement('li');
    li.textContent = line;
    ul.appendChild(li);
  }
  for (const id of ['btn-start', 'btn-stop', 'btn-restart', 'btn-backup', 'restore-go']) $(id).disabled = a.running;
}

async function refreshStatus() {
  const r = await api('GET', '/api/status');
  if (r.status === 200) renderStatus(r.data);
}

async function refreshBackups() {
  const r = await api('GET', '/api/backups');
  if (r.status !== 200) return;
  const ul = $('backup-list');
  ul.replaceChildren();
  if (!r.data.backups.length) {
    const li = document.createElement('li');
    li.textContent = '没有可恢复的备份。';
    ul.appendChild(li);
  }
  for (const name of r.data.backups) {
    const li = document.createElement('li');
    const span = document.createElement('span');
    span.className = 'backup-name';
    span.textContent = name;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'restore';
    btn.textContent = '恢复';
    btn.addEventListener('click', () => askRestore(name));
    li.append(span, btn);
    ul.appendChild(li);
  }
}

async function refreshLog() {
  const r = await api('GET', '/api/log');
  if (r.status !== 200) return;
  const ul = $('panel-log');
  ul.replaceChildren();
  if (!r.data.lines.length) {
    const li = document.createElement('li');
    li.textContent = '暂无面板日志。';
    ul.appendChild(li);
  }
  for (const line of r.data.lines.slice().reverse()) {
    const li = document.createElement('li');
    li.textContent = line;
    ul.appendChild(li);
  }
}

// Console lines that never reached this page: one marker line with the count.
function appendSkipped(count) {
  appendConsole(['……（输出过快，' + count + ' 行未显示）'], 'line skipped');
}

function appendConsole(lines, className = 'line') {
  const box = $('console');
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const frag = document.createDocumentFragment();
  for (const line of lines) {
    const div = document.createElement('div');
    div.className = className;
    div.textContent = line;
    frag.appendChild(div);
  }
  box.appendChild(frag);
  while (box.childElementCount > MAX_CONSOLE_LINES) box.firstElementChild.remove();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function connectConsole() {
  if (socket) return;
  let url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
  if (nextLine !== null) url += '?after=' + (nextLine - 1) + '&epoch=' + encodeURIComponent(lineEpoch);
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => setText('ws-state', '已连接');
  ws.onmessage = (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m.t === 'lines') {
      if (m.first) {
        $('console').replaceChildren();
        lineEpoch = m.epoch;
        nextLine = m.next;
        appendConsole(m.lines);
        return;
      }
      if (nextLine === null) return;
      // Lines numbered from m.from: a jump ahead is lines this page skipped,
      // a step back is lines it already has.
      if (m.from > nextLine) appendSkipped(m.from - nextLine);
      const fresh = m.from < nextLine ? m.lines.slice(nextLine - m.from) : m.lines;
      nextLine = Math.max(nextLine, m.from + m.lines.length);
      appendConsole(fresh);
    } else if (m.t === 'action') {
      refreshStatus();
      if (!m.running) { refreshBackups(); refreshLog(); }
    }
  };
  ws.onclose = () => {
    setText('ws-state', '已断开，正在重连...');
    if (socket === ws) socket = null;
    if (csrf) setTimeout(connectConsole, 2000);
  };
}

async function runAction(name, body) {
  setText('backup-error', '');
  if (name === 'start') $('btn-start').disabled = true;  // a double click starts once
  const r = await api('POST', '/api/' + name, body);
  if (r.status === 409 && r.data.confirm) {
    if (window.confirm(r.data.confirm)) return runAction(name, Object.assign({}, body, { confirm: true }));
    return;
  }
  if (r.status !== 202 && r.data.error) {
    if (name === 'backup' || name === 'restore') setText('backup-error', r.data.error);
    else window.alert(r.data.error);
  }
  refreshStatus();
}

function askRestore(name) {
  restoreName = name;
  setText('restore-question', '恢复 ' + name + ' 将覆盖当前存档，确定? 输入 yes 确认:');
  $('restore-confirm').value = '';
  show($('restore-box'), true);
  $('restore-confirm').focus();
}

async function sendCommand(ev) {
  ev.preventDefault();
  const line = $('cmd').value;
  setText('cmd-error', '');
  if (!line) return;
  if (/[\r\n\0]/.test(line)) { setText('cmd-error', '命令不能包含换行或 NUL 字符'); return; }
  const r = await api('POST', '/api/command', { line });
  if (r.status === 200) $('cmd').value = '';
  else if (r.data.error) setText('cmd-error', r.data.error);
}

async function login(ev) {
  ev.preventDefault();
  setText('login-error', '');
  $('login-btn').disabled = true;
  const r = await api('POST', '/api/login', { password: $('password').value });
  $('login-btn').disabled = false;
  if (r.status === 200) {
    csrf = r.data.csrf;
    $('password').value = '';
    showApp();
  } else {
    setText('login-error', r.data.error || '登录失败');
  }
}

async function logout() {
  await api('POST', '/api/logout');
  showLogin();
}

async function init() {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('btn-start').addEventListener('click', () => runAction('start'));
  $('btn-stop').addEventListener('click', () => runAction('stop'));
  $('btn-restart').addEventListener('click', () => runAction('restart'));
  $('btn-backup').addEventListener('click', () => runAction('backup'));
  $('backup-refresh').addEventListener('click', refreshBackups);
  $('log-refresh').addEventListener('click', refreshLog);
  $('cmd-form').addEventListener('submit', sendCommand);
  $('restore-cancel').addEventListener('click', () => { show($('restore-box'), false); setText('backup-error', '已取消。'); });
  $('restore-go').addEventListener('click', async () => {
    const confirmText = $('restore-confirm').value;
    show($('restore-box'), false);
    if (confirmText !== 'yes') { setText('backup-error', '已取消。'); return; }
    await runAction('restore', { name: restoreName, confirm: confirmText });
  });
  const r = await api('GET', '/api/session');
  if (r.status === 200) {
    csrf = r.data.csrf;
    showApp();
  } else {
    showLogin();
  }
}

document.addEventListener('DOMContentLoaded', init);
