'use strict';
// Every received value goes through textContent: device data (netcard names,
// log lines) is not trusted to be free of markup.

const API_TIMEOUT_MS = 10000;

const $ = (sel) => document.querySelector(sel);

class HttpError extends Error {}

// Answers under /api are labelled JSON even when they are plain text, so the
// body is always read as text; callers parse it when they expect JSON.
async function api(path, body) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), API_TIMEOUT_MS);
  const opts = { method: 'POST', signal: ctl.signal };
  if (body !== undefined) {
    opts.headers = { 'Content-Type': 'application/json' };
    opts.body = JSON.stringify(body);
  }
  try {
    const res = await fetch('/api' + path, opts);
    // Reading the body stays under the same limit as the headers.
    const text = await res.text();
    if (!res.ok) throw new HttpError(text || `HTTP ${res.status} ${res.statusText}`.trim());
    return text;
  } catch (err) {
    if (err instanceof HttpError) throw err;
    if (err.name === 'AbortError') throw new Error(`请求超时（${API_TIMEOUT_MS / 1000} 秒）：${path}`);
    throw new Error(`网络错误：${err.message}`);
  } finally {
    clearTimeout(timer);
  }
}

function showMessage(text) {
  $('#message-text').textContent = text;
  const box = $('#message-box');
  if (!box.open) box.showModal();
}

function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

// Addresses may come as one string or a list.
function addrs(v) {
  return Array.isArray(v) ? v.map(str).join('\n') : str(v);
}

function load(v) {
  return typeof v === 'number' ? v.toFixed(2) : str(v);
}

function renderInfo(info) {
  $('#box-id').textContent = str(info.box_id) || 'NaN';
  $('#supplier-device-id').textContent = str(info.supplier_device_id);
  for (const dd of document.querySelectorAll('#basic-info dd[data-field]')) {
    const f = dd.dataset.field;
    dd.textContent = f === 'load'
      ? [info.load1, info.load5, info.load15].map(load).join(' / ')
      : str(info[f]);
  }
  $('#routes').textContent = str(info.routes);
  $('#disks').textContent = str(info.disks);
  renderNetcards(Array.isArray(info.netcards) ? info.netcards : []);
}

const NETCARD_COLUMNS = [
  ['name', '名称', (c) => str(c.Name)],
  ['mac', 'MAC', (c) => str(c.MAC)],
  ['ip4', 'IPv4', (c) => addrs(c.Ip4)],
  ['ip6', 'IPv6', (c) => addrs(c.Ip6)],
  ['flags', '标志', (c) => str(c.Flags)],
];

function renderNetcards(cards) {
  const tbody = $('#netcards tbody');
  tbody.replaceChildren();
  if (cards.length === 0) {
    const tr = tbody.insertRow();
    const td = tr.insertCell();
    td.colSpan = NETCARD_COLUMNS.length + 1;
    td.className = 'empty';
    td.textContent = '没有网卡';
    return;
  }
  for (const card of cards) {
    const tr = tbody.insertRow();
    tr.dataset.nic = str(card.Name);
    for (const [cls, label, get] of NETCARD_COLUMNS) {
      const td = tr.insertCell();
      td.className = cls;
      td.dataset.label = label; // shown as the row caption on narrow screens
      td.textContent = get(card);
    }
    const td = tr.insertCell();
    td.className = 'op';
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'ping';
    btn.textContent = 'Ping';
    btn.addEventListener('click', () => openPing(str(card.Name)));
    td.append(btn);
  }
}

// The dialog is reused; a request started for an earlier opening must not
// write into a later one.
let dialogSeq = 0;
let pingNic = '';

function openDialog(title, withPing) {
  dialogSeq++;
  $('#dialog-title').textContent = title;
  $('#ping-form').hidden = !withPing;
  setOutput('', '');
  const dlg = $('#dialog');
  if (!dlg.open) dlg.showModal();
  return dialogSeq;
}

function setOutput(text, state) {
  const out = $('#dialog-output');
  out.textContent = text;
  out.hidden = text === '';
  $('#dialog').dataset.state = state;
}

async function runInDialog(seq, path, body, onError) {
  setOutput('请求中…', 'busy');
  try {
    const text = await api(path, body);
    if (seq !== dialogSeq) return;
    setOutput(text, 'done');
    const out = $('#dialog-output');
    out.scrollTop = out.scrollHeight;
  } catch (err) {
    if (seq !== dialogSeq) return;
    setOutput('', 'error');
    onError();
    showMessage(err.message);
  }
}

function openPing(nic) {
  pingNic = nic;
  openDialog(`Ping：${nic}`, true);
  $('#ping-target').value = '';
  $('#ping-target').focus();
}

$('#ping-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  // A new ping supersedes one still running.
  const seq = ++dialogSeq;
  runInDialog(seq, '/ping-nic', { nic: pingNic, target: $('#ping-target').value.trim() }, () => {});
});

function openAction(title, path) {
  const seq = openDialog(title, false);
  // Nothing is left to show once these fail, so only the message stays.
  runInDialog(seq, path, undefined, () => $('#dialog').close());
}

$('#btn-log').addEventListener('click', () => openAction('插件日志', '/get-log'));
$('#btn-verify').addEventListener('click', () => openAction('插件检查', '/verify-component'));
$('#dialog-close').addEventListener('click', () => $('#dialog').close());
$('#dialog').addEventListener('close', () => { dialogSeq++; });
$('#message-close').addEventListener('click', () => $('#message-box').close());

async function init() {
  const status = $('#status');
  try {
    const text = await api('/device-info');
    let info;
    try {
      info = JSON.parse(text);
    } catch (err) {
      throw new Error(`设备信息格式错误：${err.message}`);
    }
    if (info === null || typeof info !== 'object') throw new Error('设备信息格式错误');
    renderInfo(info);
    status.hidden = true;
    document.body.dataset.loaded = '1';
  } catch (err) {
    $('#box-id').textContent = 'NaN';
    status.textContent = '设备信息加载失败';
    status.classList.add('error');
    showMessage(err.message);
    document.body.dataset.error = err.message;
  }
}

init();
