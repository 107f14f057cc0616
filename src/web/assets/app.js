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
// Commands typed on this page, oldest first, and the place Up/Down is at.
const cmdHistory = [];
let cmdPlace = 0;
let follow = true;          // the console scrolls to each new line
let lastStatus = null;
let confirmWhat = '';       // 'stop' or 'restart' while its box is open
let dismissedAction = '';   // the finished action whose box was closed
let actionTimer = null;
let loadedSettings = {};     // as the form last read them
let playerAsk = null;        // the player action its box asks about
const PLAYER_ACTIONS = {
  kick: '踢出', op: '设为 OP', deop: '取消 OP', 'whitelist-add': '加入白名单',
  'whitelist-remove': '移出白名单', ban: '封禁', pardon: '解封',
};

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
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {  // the panel is unreachable (ended, restarting): no answer
    return { status: 0, data: { error: '无法连接面板' } };
  }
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
  refreshSettings();
  refreshPlayers();
  refreshAlerts();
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
  const first = lastStatus === null;
  lastStatus = st;
  const state = $('st-state');
  if (!st.initialized) {
    state.textContent = '● 未初始化';
    state.className = 'state stopped';
  } else {
    // The words of `hestrel status`, also for the moments between.
    state.textContent = '● ' + st.stateText;
    state.className = 'state ' + st.state;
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
  show($('st-countdown'), Boolean(st.countdown));
  setText('st-countdown-text', st.countdown ? '倒计时：' + st.countdown : '');
  // A page opened after an action went well does not show it again.
  if (first && st.action && st.action.name && !st.action.running && st.action.ok) dismissedAction = actionKey(st.action);
  renderAction(st.action);
  setButtons();
}

// Buttons that cannot apply rest: nothing to start while the server runs or
// an action is under way, nothing to stop while it is down.
function setButtons() {
  const busy = Boolean(lastStatus && lastStatus.action && lastStatus.action.running);
  const up = Boolean(lastStatus && (lastStatus.running || lastStatus.state === 'restarting'));
  $('btn-start').disabled = busy || up;
  $('btn-stop').disabled = busy || !up;
  $('btn-restart').disabled = busy || !(lastStatus && lastStatus.running);
  for (const id of ['btn-backup', 'restore-go', 'btn-update', 'btn-rollback']) $(id).disabled = busy;
  if (busy || !up) show($('confirm-box'), false);
}

function actionKey(a) { return a.name + '\n' + (a.lines || []).join('\n'); }

function renderAction(a) {
  if (!a || !a.name) return;
  const key = actionKey(a);
  if (!a.running && key === dismissedAction) return;
  show($('action'), true);
  // Done and well: the box goes after a moment.
  if (!a.running && a.ok && !actionTimer) {
    actionTimer = setTimeout(() => {
      actionTimer = null;
      dismissedAction = key;
      show($('action'), false);
    }, 4000);
  }
  setText('action-title', a.name + (a.running ? '（进行中...）' : a.ok ? '（完成）' : '（失败）'));
  const ul = $('action-lines');
  ul.replaceChildren();
  for (const line of a.lines || []) {
    const li = document.createElement('li');
    li.textContent = line;
    ul.appendChild(li);
  }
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

// The players: who is online as the server answers "list", and the lists
// from its files; each change is a console command, asked first.
function playerButton(action, name) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = action === 'whitelist-remove' || action === 'deop' || action === 'pardon' ? '×' : PLAYER_ACTIONS[action];
  b.title = PLAYER_ACTIONS[action];
  b.dataset.action = action;
  b.addEventListener('click', () => askPlayer(action, name));
  return b;
}

function fillNames(id, names, action) {
  const ul = $(id);
  ul.replaceChildren();
  if (!names.length) {
    const li = document.createElement('li');
    li.textContent = '无';
    ul.appendChild(li);
  }
  for (const name of names) {
    const li = document.createElement('li');
    li.append(document.createTextNode(name), playerButton(action, name));
    ul.appendChild(li);
  }
}

async function refreshPlayers() {
  const r = await api('GET', '/api/players');
  if (r.status !== 200) return;
  const d = r.data;
  const ul = $('players-list');
  ul.replaceChildren();
  if (d.online) {
    setText('players-online', '在线 ' + d.online.online + ' / ' + d.online.max);
    for (const name of d.online.names) {
      const li = document.createElement('li');
      const span = document.createElement('span');
      span.className = 'player-name';
      span.textContent = name;
      li.append(span, playerButton('kick', name), playerButton(d.ops.includes(name) ? 'deop' : 'op', name),
        playerButton(d.whitelist.includes(name) ? 'whitelist-remove' : 'whitelist-add', name), playerButton('ban', name));
      // The small '×' of the lists reads as its words here.
      for (const b of li.querySelectorAll('button')) b.textContent = PLAYER_ACTIONS[b.dataset.action];
      ul.appendChild(li);
    }
  } else {
    setText('players-online', d.note || '服务器未运行');
  }
  fillNames('players-whitelist', d.whitelist, 'whitelist-remove');
  fillNames('players-ops', d.ops, 'deop');
  fillNames('players-banned', d.banned, 'pardon');
}

function askPlayer(action, name) {
  setText('players-error', '');
  playerAsk = { action, name };
  setText('player-question', '确定' + PLAYER_ACTIONS[action] + ' ' + name + '？');
  show($('player-confirm'), true);
}

async function playerGo() {
  show($('player-confirm'), false);
  if (!playerAsk) return;
  const r = await api('POST', '/api/player', playerAsk);
  playerAsk = null;
  if (r.status !== 200) { setText('players-error', r.data.error || '操作失败'); return; }
  // The server writes its files a moment after it answers.
  setTimeout(refreshPlayers, 500);
}

// The settings form: filled from the server; only what was changed is sent.
function settingsFields() { return [...document.querySelectorAll('#settings-form [data-key]')]; }

async function refreshSettings() {
  const r = await api('GET', '/api/settings');
  if (r.status !== 200) return;
  loadedSettings = r.data.settings;
  for (const el of settingsFields()) el.value = loadedSettings[el.dataset.key] ?? '';
}

async function saveSettings() {
  setText('settings-error', '');
  setText('settings-result', '');
  const settings = {};
  for (const el of settingsFields()) if (el.value !== loadedSettings[el.dataset.key]) settings[el.dataset.key] = el.value;
  if (!Object.keys(settings).length) { setText('settings-result', '没有改动。'); return; }
  $('settings-save').disabled = true;
  const r = await api('POST', '/api/settings', { settings });
  $('settings-save').disabled = false;
  if (r.status !== 200) { setText('settings-error', r.data.error || '保存失败'); return; }
  setText('settings-result', r.data.message);
  await refreshSettings();
  refreshStatus();
}

// The alert targets (secrets masked by the panel), each with a test button.
async function refreshAlerts() {
  const r = await api('GET', '/api/alerts');
  const ul = $('alerts-list');
  ul.replaceChildren();
  if (r.status !== 200) { setText('alerts-error', r.data.error || '无法读取告警设置'); return; }
  setText('alerts-error', '');
  if (!r.data.alerts.length) {
    const li = document.createElement('li');
    li.textContent = '尚未设置告警。用 hestrel alert add 添加。';
    ul.appendChild(li);
  }
  for (const a of r.data.alerts) {
    const li = document.createElement('li');
    const text = document.createElement('span');
    text.textContent = a.name + '（' + a.type + '）' + a.url + ' · ' + a.eventLabels.join('、');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = '发送测试';
    b.addEventListener('click', () => testAlert(a.name, b));
    li.append(text, ' ', b);
    ul.appendChild(li);
  }
}

async function testAlert(name, button) {
  button.disabled = true;
  setText('alerts-result', '正在向 ' + name + ' 发送测试消息...');
  setText('alerts-error', '');
  const r = await api('POST', '/api/alert-test', { name });
  button.disabled = false;
  const answer = r.data.answer ? ' ' + r.data.answer : '';
  if (r.status === 200) {
    setText('alerts-result', r.data.message + answer);
  } else {
    setText('alerts-result', '');
    setText('alerts-error', (r.data.error || '发送失败') + answer);
  }
  refreshLog();
}

// The update and the rollback report through the action box like the others.
async function askUpdate(rollback) {
  setText('update-error', '');
  const question = rollback
    ? '回滚上次更新？将换回之前的服务端，如游戏版本变过还会恢复更新前的备份。'
    : '更新服务端到最新稳定构建？会先备份存档，服务器会重启。';
  if (!window.confirm(question)) { setText('update-error', '已取消。'); return; }
  const r = await api('POST', rollback ? '/api/rollback' : '/api/update', { confirm: true });
  if (r.status >= 300 && r.data.error) setText('update-error', r.data.error);
  refreshStatus();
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

// The start of a run, as the supervisor notes it in the console.
const RUN_STARTED = '[panel] 服务器进程已启动';

function consoleLine(text, className) {
  const div = document.createElement('div');
  div.className = className;
  div.textContent = text;
  markMatch(div);
  return div;
}

function appendConsole(lines, className = 'line') {
  const box = $('console');
  const frag = document.createDocumentFragment();
  for (const line of lines) {
    if (line.startsWith(RUN_STARTED)) frag.appendChild(consoleLine('—— 本次运行从这里开始 ——', 'marker'));
    frag.appendChild(consoleLine(line, className));
  }
  box.appendChild(frag);
  while (box.childElementCount > MAX_CONSOLE_LINES) box.firstElementChild.remove();
  if (follow) box.scrollTop = box.scrollHeight;
}

// The console log's newest lines before the live ones (the server may be
// down: they tell why it ended), with a marker where its last run began.
async function showHistory() {
  const r = await api('GET', '/api/console-history');
  if (r.status !== 200 || !r.data.lines.length) return;
  const frag = document.createDocumentFragment();
  r.data.lines.forEach((line, k) => {
    if (k === r.data.runStart) frag.appendChild(consoleLine('—— 最近一次运行从这里开始 ——', 'marker'));
    frag.appendChild(consoleLine(line, 'history'));
  });
  frag.appendChild(consoleLine('—— 以上为控制台日志 ——', 'marker'));
  const box = $('console');
  box.prepend(frag);
  if (follow) box.scrollTop = box.scrollHeight;
}

// The search: lines without the text hide while it is typed.
function markMatch(div) {
  const q = $('console-search').value;
  div.classList.toggle('nomatch', q !== '' && !div.textContent.includes(q));
  div.classList.toggle('match', q !== '' && div.textContent.includes(q));
}

function searchConsole() {
  for (const div of $('console').children) markMatch(div);
}

function toggleFollow() {
  follow = !follow;
  setText('console-follow', follow ? '暂停滚动' : '继续滚动');
  if (follow) $('console').scrollTop = $('console').scrollHeight;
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
        if (!m.lines.length) showHistory();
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
      if (!m.running) { refreshBackups(); refreshLog(); refreshPlayers(); }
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
  setText('action-error', '');
  if (name === 'start') $('btn-start').disabled = true;  // a double click starts once
  if (actionTimer) { clearTimeout(actionTimer); actionTimer = null; }
  const r = await api('POST', '/api/' + name, body);
  if (r.status === 409 && r.data.confirm) {
    if (window.confirm(r.data.confirm)) return runAction(name, Object.assign({}, body, { confirm: true }));
    return;
  }
  if (r.status >= 300 && r.data.error) {
    setText(name === 'backup' || name === 'restore' ? 'backup-error' : 'action-error', r.data.error);
  }
  refreshStatus();
}

// Stop and restart ask first, with an optional countdown for the players.
function askConfirm(what) {
  confirmWhat = what;
  setText('action-error', '');
  setText('confirm-question', what === 'stop' ? '确定关闭服务器？' : '确定重启服务器？');
  $('confirm-secs').value = '0';
  show($('confirm-box'), true);
}

async function confirmGo() {
  const what = confirmWhat;
  const text = $('confirm-secs').value.trim();
  const seconds = text === '' ? 0 : Number(text);
  if (!Number.isInteger(seconds) || seconds < 0 || seconds > 3600) {
    setText('action-error', '倒计时秒数应为 0 到 3600');
    return;
  }
  show($('confirm-box'), false);
  if (seconds === 0) return runAction(what);
  const r = await api('POST', '/api/countdown', { what, seconds });
  setText('action-error', r.status === 200 ? '' : r.data.error || '倒计时失败');
  refreshStatus();
}

async function cancelCountdown() {
  const r = await api('POST', '/api/countdown', { cancel: true });
  setText('action-error', r.status === 200 ? '' : r.data.error || '取消失败');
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
  if (cmdHistory[cmdHistory.length - 1] !== line) cmdHistory.push(line);
  if (cmdHistory.length > 100) cmdHistory.shift();
  cmdPlace = cmdHistory.length;
  appendConsole(['> ' + line], 'echo');
  const r = await api('POST', '/api/command', { line });
  if (r.status === 200) $('cmd').value = '';
  else if (r.data.error) setText('cmd-error', r.data.error);
}

// Up and Down walk through the commands typed before.
function historyKey(ev) {
  if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
  if (!cmdHistory.length) return;
  ev.preventDefault();
  cmdPlace = Math.max(0, Math.min(cmdHistory.length, cmdPlace + (ev.key === 'ArrowUp' ? -1 : 1)));
  $('cmd').value = cmdPlace < cmdHistory.length ? cmdHistory[cmdPlace] : '';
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
  $('btn-stop').addEventListener('click', () => askConfirm('stop'));
  $('btn-restart').addEventListener('click', () => askConfirm('restart'));
  $('confirm-go').addEventListener('click', confirmGo);
  $('confirm-cancel').addEventListener('click', () => show($('confirm-box'), false));
  $('btn-cancel-countdown').addEventListener('click', cancelCountdown);
  $('action-close').addEventListener('click', () => {
    if (lastStatus && lastStatus.action && !lastStatus.action.running) dismissedAction = actionKey(lastStatus.action);
    show($('action'), false);
  });
  $('cmd').addEventListener('keydown', historyKey);
  $('settings-save').addEventListener('click', saveSettings);
  $('players-refresh').addEventListener('click', refreshPlayers);
  $('player-go').addEventListener('click', playerGo);
  $('player-cancel').addEventListener('click', () => { playerAsk = null; show($('player-confirm'), false); });
  $('player-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const name = $('player-name').value.trim();
    if (name) askPlayer($('player-action').value, name);
  });
  $('settings-form').addEventListener('submit', (ev) => { ev.preventDefault(); saveSettings(); });
  $('settings-reset').addEventListener('click', () => {
    setText('settings-error', '');
    setText('settings-result', '');
    refreshSettings();
  });
  $('console-search').addEventListener('input', searchConsole);
  $('console-follow').addEventListener('click', toggleFollow);
  $('btn-backup').addEventListener('click', () => runAction('backup'));
  $('backup-refresh').addEventListener('click', refreshBackups);
  $('log-refresh').addEventListener('click', refreshLog);
  $('alerts-refresh').addEventListener('click', refreshAlerts);
  $('btn-update').addEventListener('click', () => askUpdate(false));
  $('btn-rollback').addEventListener('click', () => askUpdate(true));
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
