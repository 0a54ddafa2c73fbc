// --- constants ---

const KINDS = ["chat", "image", "video"];
const FORM = { image: "img", video: "vid" };
const RATIOS = { image: ["1:1", "16:9", "9:16", "4:3", "3:4"], video: ["16:9", "9:16", "1:1"] };
const DURATIONS = [5, 8, 10];
const STATE = T.jobState;
const MAX_RATIOS = 6;
const CONVS_KEPT = 60;
const TITLE_LEN = 60;
const HISTORY = 24;
const STEPS_KEPT = 80;
const INPUT_MAX_PX = 220;
const FOLLOW_PX = 160;
const DOUBLE_PRESS_MS = 400;
const SAVE_MS = 1000; // a growing reply is stored at most this often,
const SAVE_SHARE = 20; // and spends at most a twentieth of its time being stored
const DRAW_BATCH = 10;
const ENTRY_CHARS = 80; // an entry's frame and spacing, as characters of its text
const PX_PER_CHAR = 0.5; // the estimate before any entry was drawn
const TOAST_MS = 3800;
const LOGIN_PAUSE_MS = 1500;
const LOGIN_DEADLINE_MS = 10 * 60 * 1000;
const POLLS = 400;
const POLL_FAST = 10;
const POLL_FAST_MS = 2500;
const POLL_SLOW_MS = 5000;
const GALLERY_LIMIT = 48;
const GALLERY_MARGIN = "200px";
const FA_DIGITS = "۰۱۲۳۴۵۶۷۸۹";

// Line drawings on a 24 × 24 grid; stroke and caps come from `icon`.
const ICONS = {
  chat: '<path d="M20 11.5c0 4.1-3.6 7.5-8 7.5-1.2 0-2.3-.2-3.3-.6L4 20l1.3-3.9C4.5 14.8 4 13.2 4 11.5 4 7.4 7.6 4 12 4s8 3.4 8 7.5Z"/>',
  image: '<rect x="3.5" y="4.5" width="17" height="15" rx="3"/><circle cx="9" cy="9.5" r="1.6"/><path d="m4 17 4.5-4.5 3.5 3.5 2.5-2.5L20 19"/>',
  video: '<rect x="3" y="6.5" width="12.5" height="11" rx="2.5"/><path d="m15.5 10.5 5.5-3v9l-5.5-3Z"/>',
  grid: '<rect x="4" y="4" width="6.5" height="6.5" rx="1.8"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.8"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.8"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.8"/>',
  settings: '<path d="M6 4v3M6 11v9M12 4v9M12 17v3M18 4v2M18 10v10"/><circle cx="6" cy="9" r="2"/><circle cx="12" cy="15" r="2"/><circle cx="18" cy="8" r="2"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  send: '<path d="M12 19V5M6 11l6-6 6 6"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="2.5"/>',
  monitor: '<rect x="3" y="4" width="18" height="12.5" rx="2.5"/><path d="M12 16.5V20M8 20h8"/>',
  download: '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M4.5 17v1.5c0 1 .8 1.5 1.5 1.5h12c.7 0 1.5-.5 1.5-1.5V17"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
  wallet: '<path d="M19 8V6.5C19 5.7 18.3 5 17.5 5h-11C5.1 5 4 6.1 4 7.5v9C4 17.9 5.1 19 6.5 19h12c.8 0 1.5-.7 1.5-1.5v-8c0-.8-.7-1.5-1.5-1.5H6.5C5.1 8 4 7.3 4 6.5"/><circle cx="16" cy="13.5" r="1.2"/>',
  logout: '<path d="M13 4H6.5C5.7 4 5 4.7 5 5.5v13c0 .8.7 1.5 1.5 1.5H13"/><path d="M10 12h10M16.5 8.5 20 12l-3.5 3.5"/>',
  external: '<path d="M13.5 4.5h6v6M19.5 4.5 11 13"/><path d="M17.5 14v4c0 .8-.7 1.5-1.5 1.5H6c-.8 0-1.5-.7-1.5-1.5V8c0-.8.7-1.5 1.5-1.5h4"/>',
  sparkle: '<path d="M12 3.5c.6 4.3 2.2 5.9 6.5 6.5-4.3.6-5.9 2.2-6.5 6.5-.6-4.3-2.2-5.9-6.5-6.5 4.3-.6 5.9-2.2 6.5-6.5Z"/><path d="M18.5 15.5c.2 1.6.9 2.3 2.5 2.5-1.6.2-2.3.9-2.5 2.5-.2-1.6-.9-2.3-2.5-2.5 1.6-.2 2.3-.9 2.5-2.5Z"/>',
  trash: '<path d="M4.5 7h15M10 4h4M6.5 7l.8 11.6c.1.8.7 1.4 1.5 1.4h6.4c.8 0 1.4-.6 1.5-1.4L17.5 7M10 11v5M14 11v5"/>',
  refresh: '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4h-4"/>',
  play: '<path d="M8 5.5v13c0 .8.9 1.3 1.6.9l10-6.5c.6-.4.6-1.4 0-1.8l-10-6.5C8.9 4.2 8 4.7 8 5.5Z" fill="currentColor"/>',
};

// --- state ---

const S = {
  key: null,
  os: "windows",
  version: "0.4.0",
  me: null,
  models: { chat: [], image: [], video: [] },
  pcAllowed: false,
  mode: "chat",
  convs: [],
  cur: null,
  streaming: null,
  task: null,
  assets: new Map(),
  gal: "",
};

let loginRun = null; // token of the running sign-in poll
let toastT = null;
let helloNode = null;
let viewing = null; // { id, type } of the file in the viewer
let settingsFrom = null; // what had the focus when the settings sheet opened
const assetBlobs = new Map(); // file id -> its downloaded content, for saving
const entryEls = new WeakMap(); // conversation entry -> its element while drawn
let galleryRun = 0; // only the latest gallery reload may fill the grid
let galleryWatch = null;
let convsRead = false; // the stored conversations are read at the first entry only
let earlyClose = null; // a closing record that came before the conversations were read
// The storage: the conversations it holds, each with its JSON text there (for one as read at the
// entry, a function that gives it), and the longest list (in characters of JSON) it took since
// the page started.
let storedConvs = new Map();
let roomFits = 0;
const toldTooBig = new WeakSet(); // conversations the person was told do not fit alone
let saveMs = 0; // what the last save took
let shownConv = null; // the conversation drawn in the message list
const held = new WeakMap(); // a box of the message list held at an estimated height -> its entries
// What the entries drawn so far took, by kind: their room in pixels and their weight in characters.
const entryRoom = { user: { px: 0, chars: 0 }, bot: { px: 0, chars: 0 }, task: { px: 0, chars: 0 } };

// --- shared page functions ---

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

function faDigits(text) {
  return String(text).replace(/[0-9]/g, (c) => FA_DIGITS[c]);
}

function esc(value) {
  return (value == null ? "" : String(value))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function icon(name) {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : "";
  return (
    '<svg class="i" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`
  );
}

function drawIcons(root) {
  for (const el of $$("i[data-i]", root)) {
    const tpl = document.createElement("template");
    tpl.innerHTML = icon(el.dataset.i);
    el.replaceWith(tpl.content);
  }
}

const SPIN = '<span class="spin"></span>';

// An element's whole text, from outside the program, in its own direction.
function setOutside(el, value) {
  el.textContent = value;
  el.dir = textDir(value);
}

// The attribute that gives markup made of a text from outside its own direction.
const dirAttr = (value) => ` dir="${textDir(value)}"`;

// The message is a text or its parts (see `filled`).
function toast(...message) {
  const el = $("#toast");
  el.replaceChildren(...message);
  el.hidden = false;
  clearTimeout(toastT);
  toastT = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}
