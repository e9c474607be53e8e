// The widget: one pill that shows the dictation state (`tv-state`) and, while
// idle, the speech-engine setup (`tv-setup`). A click on the pill toggles
// dictation; its two buttons open the history and settings windows. The pill
// never changes on its own click, only on the event that follows.
import { callCommand, escapeText } from './core.js';
import { subscribe } from './event.js';

let state = { phase: 'idle' };
let setup = null;
let clockTimer = null;

const isText = (value) => typeof value === 'string';
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

const DELIVERED = new Map([
  ['pasted', 'pasted ✓ — ☰ for history'],
  ['copied', 'copied — press Ctrl+V'],
]);

// What each phase draws: state class, main line and second line, both as
// markup. Native texts are escaped; fixed texts go in as they stand.
const VIEWS = new Map([
  ['idle', () => {
    if (setup && setup.running === true) {
      return { cls: 'busy', main: 'Setting up…', sub: `${escapeText(setup.step)} — one time only` };
    }
    if (setup && isText(setup.error) && setup.error !== '') {
      return { cls: 'error', main: 'Setup failed', sub: 'open ⚙ settings to retry' };
    }
    return { cls: 'idle', main: 'Tellanvoss', sub: 'hotkey or click to dictate' };
  }],
  ['recording', () => ({
    cls: 'recording',
    main: '<span class="mono" id="clock">0:00</span>',
    sub: 'recording — hotkey or click to stop',
  })],
  ['busy', () => ({ cls: 'busy', main: 'Transcribing…', sub: 'the text will be pasted where your cursor is' })],
  ['done', (s) => ({
    cls: 'done',
    main: isText(s.text) && s.text !== '' ? escapeText(s.text) : '(no speech)',
    sub: DELIVERED.get(s.delivered) ?? 'heard nothing',
  })],
  // Retry from History is offered only when the recording is on disk.
  ['error', (s) => ({
    cls: 'error',
    main: escapeText(s.message),
    sub: s.hasAudio === true ? 'recording saved — open ☰ history to retry' : 'nothing was recorded',
  })],
]);

function stopClock() {
  if (clockTimer !== null) {
    clearInterval(clockTimer);
    clockTimer = null;
  }
}

function formatClock(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

function startClock() {
  let seconds = 0;
  clockTimer = setInterval(() => {
    seconds += 1;
    const clock = document.getElementById('clock');
    if (clock) clock.textContent = formatClock(seconds);
  }, 1000);
}

function ignoreOutcome(cmd) {
  callCommand(cmd).catch(() => {});
}

function drawPill({ cls, main, sub }) {
  const root = document.getElementById('root');
  root.innerHTML =
    `<div id="pill" class="pill ${cls}">` +
    '<span class="dot"></span>' +
    `<div class="label">${main} <span class="sub">${sub}</span></div>` +
    '<button class="gear" data-open="history" title="History — every transcript is kept">☰</button>' +
    '<button class="gear" data-open="settings" title="Settings">⚙</button>' +
    '</div>';
  const pill = root.firstElementChild;
  pill.addEventListener('click', (e) => {
    if (!e.target.closest('[data-open]')) ignoreOutcome('ui_toggle');
  });
  for (const gear of pill.querySelectorAll('.gear')) {
    gear.addEventListener('click', (e) => {
      e.stopPropagation();
      ignoreOutcome(gear.dataset.open === 'history' ? 'open_history' : 'open_settings');
    });
  }
}

// An unknown phase draws nothing: the previous pill stays, its clock stopped.
function renderState() {
  stopClock();
  const view = VIEWS.get(state.phase);
  if (!view) return;
  drawPill(view(state));
  if (state.phase === 'recording') startClock();
}

function onState(event) {
  if (!isObject(event?.payload)) return;
  state = event.payload;
  renderState();
}

function onSetup(event) {
  if (!isObject(event?.payload)) return;
  setup = event.payload;
  if (state.phase === 'idle') renderState();
}

renderState();
// Each subscription fails on its own: a refused first one keeps the second.
subscribe('tv-state', onState).catch(() => {});
subscribe('tv-setup', onSetup).catch(() => {});
