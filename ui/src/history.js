// The history page: every recording, newest first, with copy, paste,
// transcribe-again and delete, and a clearing of the whole history. It polls
// the list while its window is shown; it follows no events.
import { callCommand, escapeAttr, escapeText } from './core.js';

const REFRESH_MS = 2000;
const TOAST_MS = 1600;

let lastList = [];
// Ids of the entries whose new transcription runs.
const retrying = new Set();
// Copy and paste calls in flight, as "act id".
const delivering = new Set();
// The markup now in root (without the toast), or null when root shows
// something else, such as a first-load error.
let shownMarkup = null;
let refreshRunning = false;
let toastTimer = null;
// The repeating refresh, running only while the window is shown.
let refreshTimer = null;
let firstLoadStarted = false;

const root = document.getElementById('root');
// One toast element for the life of the page: redraws leave it alone.
const toast = document.createElement('div');
toast.id = 'toast';

// A hidden window's page does no work at all: its web view lays the page out
// at a size of its own, and the page process it shares with the widget
// would be busy with a long list instead of answering the widget.
const isHidden = () => document.visibilityState === 'hidden';

const isText = (value) => typeof value === 'string' && value !== '';

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Made once for the page: every toLocaleTimeString or toLocaleDateString
// call builds a formatter of its own, and for a full list that cost more
// than everything else a refresh does.
const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayOfMonth = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

// history.json takes any unsigned 64-bit count of milliseconds, and past
// 8.64e15 (the year 275760) there is no date to format: the formatters
// would throw. Such a card says its time is unknown and draws as usual.
function formatEntryTime(atMs) {
  const when = new Date(atMs);
  if (Number.isNaN(when.getTime())) return 'time unknown';
  const time = timeOfDay.format(when);
  if (when.toDateString() === new Date().toDateString()) return time;
  return `${dayOfMonth.format(when)} ${time}`;
}

function formatDuration(seconds) {
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

function wholeSeconds(value) {
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function button(label, classes, act, id, enabled) {
  const off = enabled ? '' : ' disabled';
  return `<button class="${classes}" data-act="${act}" data-id="${escapeAttr(id)}"${off}>${label}</button>`;
}

function renderHistoryEntry(entry) {
  const status = typeof entry.status === 'string' ? entry.status : '';
  const inProgress = status === 'recording' || status === 'transcribing';
  const attention = status === 'failed' || status === 'interrupted';
  const retried = retrying.has(entry.id);
  const hasText = isText(entry.text);
  const seconds = wholeSeconds(entry.seconds);

  const meta = [
    `<span class="badge ${escapeAttr(status)}">${escapeText(status)}</span>`,
    `<span>${formatEntryTime(entry.atMs)}</span>`,
  ];
  if (seconds !== 0) meta.push(`<span>· ${formatDuration(seconds)}</span>`);
  if (isText(entry.delivered) && entry.delivered !== 'nothing') {
    meta.push(`<span>· ${escapeText(entry.delivered)}</span>`);
  }
  if (entry.hasAudio === true) meta.push('<span class="kept" title="the recording is still on disk">audio kept</span>');

  let body;
  if (hasText) body = `<div class="text">${escapeText(entry.text)}</div>`;
  else {
    const placeholder = inProgress
      ? 'in progress…'
      : attention
        ? entry.hasAudio === true
          ? 'no transcript — the audio is saved'
          : 'no transcript — nothing was recorded'
        : '(no speech detected)';
    body = `<div class="text empty">${placeholder}</div>`;
  }
  const error = isText(entry.error) ? `<div class="err">${escapeText(entry.error)}</div>` : '';

  const id = entry.id;
  const canDeliver = (act) => hasText && !retried && !delivering.has(`${act} ${id}`);
  const actions = [
    button('Copy', 'btn primary', 'copy', id, canDeliver('copy')),
    button('Paste', 'btn', 'paste', id, canDeliver('paste')),
    button(
      retried ? 'Transcribing…' : 'Transcribe again',
      'btn',
      'retry',
      id,
      entry.hasAudio === true && !inProgress && !retried,
    ),
    button('Delete', 'btn danger', 'delete', id, !retried),
  ].join('');

  return (
    `<div class="entry${attention ? ' attention' : ''}">` +
    `<div class="meta">${meta.join('')}</div>` +
    body +
    error +
    `<div class="actions">${actions}</div>` +
    '</div>'
  );
}

function renderHistoryList(list) {
  const clear = list.length > 0 ? '<button id="clear" class="linkbtn">Clear all</button>' : '';
  const entries =
    list.length > 0
      ? list.map(renderHistoryEntry).join('')
      : '<div class="empty-state"><div>Nothing dictated yet.</div><div>Press your hotkey and speak.</div></div>';
  return (
    `<header><h1>History</h1>${clear}</header>` +
    '<p class="tagline">Every recording is saved before transcription, so nothing said is ever lost.</p>' +
    entries
  );
}

function clearAllButToast() {
  for (const node of [...root.childNodes]) if (node !== toast) node.remove();
}

// What the markup in root was made from: the day (entries of today show
// only their time), the actions under way and the list. A refresh that
// brings the same again would make the same markup; it is not made anew.
let drawnFrom = null;

// Redraws only when something changed, so that a selection in a transcript
// and a click under way survive the refresh.
function draw(list) {
  const from = JSON.stringify([new Date().toDateString(), [...retrying], [...delivering], list]);
  if (from === drawnFrom && shownMarkup !== null) return;
  const markup = renderHistoryList(list);
  drawnFrom = from;
  if (markup === shownMarkup) return;
  const holder = document.createElement('template');
  holder.innerHTML = markup;
  clearAllButToast();
  toast.before(holder.content);
  shownMarkup = markup;
  sizeCards();
}

// Cards out of sight are not laid out (content-visibility in the style
// sheet) and stand in with an estimated height until they have been drawn
// once. So that the scroll bar and the End key find the true end, each card
// is drawn once after every drawing of the list, one card a frame, in the
// background and only while the window is shown: no single step holds the
// page process (and the widget it serves too) for long.
let sizing = 0; // the run of sizeCards under way; an older one stops
function sizeCards() {
  if (typeof requestAnimationFrame !== 'function') return;
  const run = ++sizing;
  const pending = [...root.querySelectorAll('.entry')];
  let drawing = null;
  const step = () => {
    if (drawing) drawing.style.removeProperty('content-visibility');
    if (drawing && drawing.getAttribute('style') === '') drawing.removeAttribute('style');
    drawing = null;
    if (run !== sizing || isHidden()) return;
    const next = pending.shift();
    if (!next) return;
    next.style.setProperty('content-visibility', 'visible');
    drawing = next;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

function showToast(text) {
  toast.textContent = text;
  toast.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.classList.remove('show');
    toastTimer = null;
  }, TOAST_MS);
}

// Loads and draws the list; a failure leaves the list as drawn. Resolves to
// whether it loaded.
async function loadHistoryList() {
  try {
    const list = await callCommand('get_history');
    lastList = Array.isArray(list) ? list : [];
  } catch {
    // Buttons whose call has ended come back; a first-load error stays.
    if (shownMarkup !== null) draw(lastList);
    return false;
  }
  draw(lastList);
  return true;
}

function deliverToast(reply, paste) {
  if (reply && reply.ok === true) {
    if (!paste) return 'Copied to clipboard';
    // A paste whose keys could not be sent still copies: say which it was.
    return reply.delivered === 'copied'
      ? 'Copied to clipboard — the paste keys could not be sent'
      : 'Pasted into the focused field';
  }
  if (reply && isText(reply.error)) return reply.error;
  return paste ? 'Paste failed' : 'Copy failed';
}

async function runEntryAction(act, id) {
  try {
    if (act === 'copy' || act === 'paste') {
      const paste = act === 'paste';
      const key = `${act} ${id}`;
      delivering.add(key);
      draw(lastList);
      try {
        showToast(deliverToast(await callCommand('history_deliver', { id, paste }), paste));
      } finally {
        delivering.delete(key);
      }
    } else if (act === 'retry') {
      retrying.add(id);
      draw(lastList);
      try {
        const reply = await callCommand('history_retry', { id });
        if (reply && reply.ok === true) showToast('Transcribed again');
        else showToast(reply && isText(reply.error) ? reply.error : 'Retry failed');
      } finally {
        retrying.delete(id);
      }
    } else if (act === 'delete') {
      await callCommand('history_delete', { id });
    } else {
      return;
    }
  } catch (err) {
    showToast(errorText(err));
  }
  await loadHistoryList();
}

async function clearAll() {
  if (!window.confirm('Delete all history and saved recordings?')) return;
  try {
    await callCommand('history_clear');
  } catch (err) {
    showToast(errorText(err));
  }
  await loadHistoryList();
}

async function refresh() {
  if (retrying.size > 0 || refreshRunning || isHidden()) return;
  refreshRunning = true;
  try {
    await loadHistoryList();
  } finally {
    refreshRunning = false;
  }
}

root.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('button') : null;
  if (!target || target.disabled) return;
  if (target.id === 'clear') clearAll();
  else if (target.dataset.act) runEntryAction(target.dataset.act, target.dataset.id);
});

async function firstLoad() {
  try {
    lastList = await callCommand('get_history').then((list) => (Array.isArray(list) ? list : []));
    draw(lastList);
  } catch (err) {
    // Plain text only, until a refresh succeeds.
    if (shownMarkup === null) {
      clearAllButToast();
      toast.before(document.createTextNode(errorText(err)));
    }
  }
}

// Shown: the list is loaded at once (the first time, the page's first
// load), then every 2000 ms; hidden: the refresh stops.
function followVisibility() {
  if (isHidden()) {
    clearInterval(refreshTimer);
    refreshTimer = null;
    return;
  }
  if (refreshTimer !== null) return;
  refreshTimer = setInterval(refresh, REFRESH_MS);
  if (firstLoadStarted) {
    refresh();
    sizeCards();
  } else {
    firstLoadStarted = true;
    firstLoad();
  }
}

root.replaceChildren(toast);
document.addEventListener('visibilitychange', followVisibility);
followVisibility();
