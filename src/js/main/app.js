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
const SAVE_MS = 1000; // a growing reply is stored at most this often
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
const assetBlobs = new Map(); // file id -> its downloaded content, for saving
const entryEls = new WeakMap(); // conversation entry -> its element while drawn
let galleryRun = 0; // only the latest gallery reload may fill the grid
let galleryWatch = null;
let convsRead = false; // the stored conversations are read at the first entry only
let unstoredConv = null; // the current conversation that the storage could not hold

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

function toast(message) {
  const el = $("#toast");
  el.textContent = message;
  el.hidden = false;
  clearTimeout(toastT);
  toastT = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

// --- the service client ---

const listOf = (answer) => (answer && Array.isArray(answer.data) ? answer.data : []);
function assetUrl(id) {
  const known = S.assets.get(id);
  if (known) return known;
  const pending = (async () => {
    const res = await api("/api/v1/assets/" + seg(id), { raw: true });
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    assetBlobs.set(id, blob);
    S.assets.set(id, Promise.resolve(url));
    return url;
  })();
  S.assets.set(id, pending);
  pending.catch(() => {
    if (S.assets.get(id) === pending) S.assets.delete(id);
  });
  return pending;
}

// One data line of the chat stream: the text it adds, or "" for a line that adds nothing.
function chatLine(raw) {
  const line = raw.trim();
  if (!line.startsWith("data:")) return "";
  const payload = line.slice(5).trim();
  if (!payload || payload === "[DONE]") return "";
  let chunk;
  try {
    chunk = JSON.parse(payload);
  } catch {
    return "";
  }
  if (!chunk || typeof chunk !== "object" || chunk.object === "velmar.usage") return "";
  const error =
    typeof chunk.error === "string"
      ? chunk.error
      : chunk.error && typeof chunk.error.message === "string"
        ? chunk.error.message
        : "";
  if (error) throw new ApiError(error, 502);
  const first = Array.isArray(chunk.choices) ? chunk.choices[0] : null;
  const content = first && first.delta ? first.delta.content : null;
  return typeof content === "string" ? content : "";
}

// The streamed chat call; `onText` gets the whole reply after each appended piece.
async function chatStream(body, signal, onText) {
  const res = await fetch(API + "/api/v1/chat/completions", {
    method: "POST",
    headers: { Authorization: "Bearer " + S.key, "Content-Type": "application/json", Accept: "text/event-stream" },
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) {
    const data = await readRecord(res);
    throw new ApiError(bodyError(data) || T.streamError(res.status), res.status);
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let reply = "";
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        finished = true;
        break;
      }
      // `buffer` holds no line feed before `scanned`: each byte is looked at once, however
      // long a line grows over many pieces.
      let scanned = buffer.length;
      buffer += decoder.decode(value, { stream: true });
      let start = 0;
      let nl;
      while ((nl = buffer.indexOf("\n", Math.max(start, scanned))) >= 0) {
        const piece = chatLine(buffer.slice(start, nl));
        start = nl + 1;
        if (piece) {
          reply += piece;
          onText(reply);
        }
      }
      buffer = buffer.slice(start);
    }
  } finally {
    if (!finished) reader.cancel().catch(() => {});
  }
  return reply;
}

// --- the shell and sign-in ---

function showErr(text) {
  const el = $("#login-err");
  el.textContent = text;
  el.hidden = false;
}

function showLogin() {
  $("#app").hidden = true;
  $("#login").hidden = false;
  $("#login-btn").hidden = false;
  $("#login-wait").hidden = true;
}

async function boot() {
  try {
    drawIcons(document);
    helloNode = $("#hello");
    helloNode.remove();
    try {
      S.os = await invoke("platform_name");
      S.version = await invoke("app_version");
    } catch {
      // the start values stand
    }
    await wire();
    try {
      S.key = (await invoke("key_get")) || null;
    } catch {
      S.key = null;
    }
    if (S.key) await enter();
    else showLogin();
  } catch (e) {
    console.error(e);
    showLogin();
    showErr(errText(e));
  }
}

async function enter() {
  let me;
  try {
    me = await api("/api/v1/me");
  } catch (e) {
    if (e.status === 401) return;
    showLogin();
    showErr(e.message);
    return;
  }
  S.me = me;
  $("#login").hidden = true;
  $("#app").hidden = false;
  paintMe();
  // A later entry (after a sign-out) keeps the live conversations: a reply or task under way
  // still writes into them.
  if (!convsRead) {
    S.convs = readConvs();
    convsRead = true;
  }
  S.cur = S.convs[0] || null;
  renderConvs();
  renderMsgs();
  await Promise.all([loadModels(), checkComputer(), checkUpdate()]);
  helloChips();
}

// Whether this page was loaded before in this run of the program (the session outlives a
// page whose process was lost; a new start begins a new one).
const loadedAgain = (() => {
  try {
    const before = sessionStorage.getItem("loaded") === "1";
    sessionStorage.setItem("loaded", "1");
    return before;
  } catch {
    return false;
  }
})();

function readConvs() {
  const stored = store.get("convs", []);
  const convs = Array.isArray(stored)
    ? stored.filter((c) => c && typeof c === "object" && typeof c.id === "string" && Array.isArray(c.messages))
    : [];
  // A reply whose window closed before it ended keeps what arrived, like a cancelled one.
  for (const c of convs)
    for (const m of c.messages) if (m && m.kind !== "task" && m.role === "assistant" && !m.content) m.content = T.empty;
  // Loaded again, the page no longer knows the task its running card showed: no record
  // will end it, so it ends as stopped.
  if (loadedAgain)
    for (const c of convs) for (const m of c.messages) if (m && m.kind === "task" && m.state === "run") m.state = "stopped";
  return convs;
}

function accountName() {
  const name = S.me && S.me.name;
  return typeof name === "string" ? name : "";
}

function balance() {
  const credits = S.me && S.me.credits;
  return credits && credits.available != null ? credits.available : null;
}

function paintMe() {
  const n = balance();
  $("#bal-n").textContent = n == null ? T.loading : T.credits(fa(n));
  const name = accountName();
  $("#who-name").textContent = name || T.myAccount;
  const first = name.split(" ")[0];
  $("#hello-title", helloNode).textContent = first ? T.hello(first) : T.helloNoName;
}

async function refreshMe() {
  try {
    S.me = await api("/api/v1/me");
    paintMe();
  } catch {
    // kept as last painted
  }
}

// Lowercase hexadecimal, two digits per byte.
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

function randomState() {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

async function checkCode(state) {
  try {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(state));
    return hex(new Uint8Array(digest)).slice(0, 6).toUpperCase();
  } catch {
    return "";
  }
}

async function login() {
  $("#login-err").hidden = true;
  const state = randomState();
  const code = await checkCode(state);
  $("#login-code").textContent = code;
  $("#login-code-row").hidden = !code;
  $("#login-btn").hidden = true;
  $("#login-wait").hidden = false;
  try {
    await invoke("open_url", { url: API + "/connect/desktop?state=" + state });
  } catch (e) {
    showErr(T.noBrowser + errText(e));
    showLogin();
    return;
  }
  const token = {};
  loginRun = token;
  const deadline = Date.now() + LOGIN_DEADLINE_MS;
  while (loginRun === token && Date.now() < deadline) {
    await sleep(LOGIN_PAUSE_MS);
    if (loginRun !== token) return;
    if (await claim(state)) return;
  }
  if (loginRun === token) {
    loginRun = null;
    showLogin();
    showErr(T.loginTimeout);
  }
}

// One sign-in claim; true when it signed the person in. A claim that was under way when
// the wait was cancelled is still honoured.
async function claim(state) {
  let answer;
  try {
    answer = await api("/api/v1/desktop/claim", { method: "POST", body: { state }, auth: false });
  } catch (e) {
    if (e.status !== 404) showErr(e.message);
    return false;
  }
  const key = answer && typeof answer.key === "string" ? answer.key : "";
  if (!key) return false;
  try {
    await invoke("key_set", { key });
  } catch (e) {
    showErr(errText(e));
    return false;
  }
  S.key = key;
  loginRun = null;
  await enter();
  return true;
}

function cancelLogin() {
  loginRun = null;
  showLogin();
}

async function signedOut() {
  try {
    await invoke("key_clear");
  } catch {
    // the key is forgotten by the page either way
  }
  S.key = null;
  // The old account's layers go with it.
  closeView();
  closeSettings();
  clearTimeout(toastT);
  $("#toast").hidden = true;
  // A late 401 of an old call leaves a waiting sign-in as it is.
  if (!loginRun) showLogin();
}
serviceHooks.unauthorized = signedOut;

function tab(name) {
  for (const b of $$(".nav [data-tab]")) b.classList.toggle("on", b.dataset.tab === name);
  for (const t of ["chat", "image", "video", "gallery"]) $("#pane-" + t).hidden = t !== name;
  $("#convs").hidden = name !== "chat";
  if (name === "gallery") loadGallery();
  if (name === "chat") $("#input").focus();
}

function openSettings() {
  $("#st-name").textContent = accountName() || T.myAccount;
  $("#st-bal").textContent = T.credits(fa(balance() ?? 0));
  $("#st-ver").textContent = T.version(faDigits(S.version));
  $("#settings").hidden = false;
}

function closeSettings() {
  $("#settings").hidden = true;
}

// Service pages in the system browser; a refusal shows nothing.
function openPage(path) {
  invoke("open_url", { url: API + path }).catch(() => {});
}

// A part is its decimal digits; anything else (hex, exponents, signs, spaces, a suffix)
// is no number and counts as 0, as an empty part does.
function newer(a, b) {
  const parts = (v) => {
    const list = String(v).split(".");
    return [0, 1, 2].map((i) => (/^[0-9]+$/.test(list[i] ?? "") ? Number(list[i]) : 0));
  };
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

async function checkUpdate() {
  let answer;
  try {
    answer = await api("/api/v1/desktop/version", { auth: false });
  } catch {
    return;
  }
  const latest = answer && answer.latest;
  $("#update").hidden = !(typeof latest === "string" && latest && newer(latest, S.version));
}

function onKey(e) {
  if (e.key !== "Escape") return;
  if (!$("#viewer").hidden) closeView();
  else if (!$("#settings").hidden) closeSettings();
}

async function wire() {
  $("#login-btn").addEventListener("click", login);
  $("#login-cancel").addEventListener("click", cancelLogin);
  for (const b of $$(".nav [data-tab]")) b.addEventListener("click", () => tab(b.dataset.tab));
  $("#settings-btn").addEventListener("click", openSettings);
  $("#settings-close").addEventListener("click", closeSettings);
  $("#settings").addEventListener("click", (e) => {
    if (e.target === e.currentTarget) closeSettings();
  });
  $("#st-credits").addEventListener("click", () => openPage("/app/credits"));
  $("#st-site").addEventListener("click", () => openPage("/"));
  $("#st-download").addEventListener("click", () => openPage("/download"));
  $("#st-logout").addEventListener("click", () => {
    closeSettings();
    signedOut();
  });
  $("#st-site-name").textContent = new URL(API).hostname;
  $("#balance").addEventListener("click", () => openPage("/app/credits"));
  $("#update").addEventListener("click", () => openPage("/download"));
  document.addEventListener("keydown", onKey);
  window.addEventListener("focus", () => {
    if (S.key && !$("#app").hidden) refreshMe();
  });
  wireMedia();
  wireChat();
  await listen("agent", (e) => onAgent(e && e.payload));
}

// --- media ---

// A model's id as the selects hold it.
const modelId = (m) => String(m.id ?? "");

function modelOf(kind, id) {
  return S.models[kind].find((m) => modelId(m) === id) || null;
}

async function loadModels() {
  const collator = new Intl.Collator("fa");
  for (const kind of KINDS) {
    let list = [];
    try {
      list = listOf(await api("/api/v1/models?type=" + kind));
    } catch {
      list = [];
    }
    S.models[kind] = list
      .filter((m) => m && typeof m === "object" && m.recommended)
      .sort((a, b) => !!b.default - !!a.default || collator.compare(String(a.name ?? ""), String(b.name ?? "")));
  }
  fillModels("chat", "#chat-model", "m-chat");
  fillModels("image", "#img-model", "m-image");
  fillModels("video", "#vid-model", "m-video");
  paintMakerOptions("image");
  paintMakerOptions("video");
}

function fillModels(kind, selector, key) {
  const select = $(selector);
  select.replaceChildren(
    ...S.models[kind].map((m) => {
      const o = document.createElement("option");
      o.value = modelId(m);
      o.textContent = String(m.name ?? "");
      return o;
    }),
  );
  const chosen = store.get(key, null);
  if (typeof chosen === "string" && modelOf(kind, chosen)) select.value = chosen;
}

function modelOptions(kind) {
  const m = modelOf(kind, $(`#${FORM[kind]}-model`).value);
  return (m && m.options && typeof m.options === "object" && m.options) || {};
}

function paintMakerOptions(kind) {
  const form = FORM[kind];
  const opts = modelOptions(kind);
  const offered = Array.isArray(opts.aspect_ratios) && opts.aspect_ratios.length;
  const ratios = offered ? opts.aspect_ratios.slice(0, MAX_RATIOS).map(String) : RATIOS[kind];
  const group = $(`#${form}-ratio`);
  const was = $("button.on", group);
  const keep = was && ratios.includes(was.dataset.r) ? was.dataset.r : ratios[0];
  group.replaceChildren(
    ...ratios.map((r) => {
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.r = r;
      b.textContent = faDigits(r);
      b.classList.toggle("on", r === keep);
      return b;
    }),
  );
  if (kind === "video") paintDurations(opts);
  paintCost(kind);
}

function paintDurations(opts) {
  const given = Array.isArray(opts.durations) && opts.durations.length > 0;
  const durations = given ? opts.durations.map(Number).filter((d) => Number.isFinite(d) && d !== 0) : DURATIONS;
  const select = $("#vid-dur");
  const keep = select.value === "" ? durations[0] : Number(select.value);
  select.replaceChildren(
    ...durations.map((d) => {
      const o = document.createElement("option");
      o.value = String(d);
      o.textContent = T.seconds(faDigits(d));
      return o;
    }),
  );
  if (durations.includes(keep)) select.value = String(keep);
}

function paintCost(kind) {
  const m = modelOf(kind, $(`#${FORM[kind]}-model`).value);
  const rates = (m && m.estimated_credits) || {};
  const rate = kind === "image" ? rates.per_image : rates.per_second;
  const amount = kind === "image" ? Number($("#img-n").value) || 1 : Number($("#vid-dur").value) || 5;
  const v = (Number.isFinite(rate) ? rate : 0) * amount;
  $(`#${FORM[kind]}-cost`).textContent = v > 0 ? T.cost(fa(v)) : "";
}

async function make(kind) {
  const form = FORM[kind];
  const field = $(`#${form}-prompt`);
  const prompt = field.value.trim();
  if (!prompt) {
    field.focus();
    toast(T.needPrompt[kind]);
    return;
  }
  const model = $(`#${form}-model`).value;
  store.set(kind === "image" ? "m-image" : "m-video", model);
  const marked = $(`#${form}-ratio button.on`);
  const ratio = marked ? marked.dataset.r : undefined;
  const body =
    kind === "image"
      ? { model, prompt, n: Number($("#img-n").value) || 1, aspect_ratio: ratio }
      : { model, prompt, duration: Number($("#vid-dur").value) || 5, aspect_ratio: ratio };
  const go = $(`#${form}-go`);
  go.disabled = true;
  try {
    const job = await api(kind === "image" ? "/api/v1/images" : "/api/v1/videos", { method: "POST", body });
    $(`#${form}-out`).prepend(jobEl(job));
    pollJob(job && job.id);
    refreshMe();
  } catch (e) {
    toast(errText(e));
  } finally {
    go.disabled = false;
  }
}

function jobEl(job) {
  const card = document.createElement("div");
  card.className = "job";
  card.dataset.job = String(job && job.id);
  fillJob(card, job);
  return card;
}

function thumbHtml(id, type, title) {
  const tip = title === undefined ? "" : ` title="${esc(title)}"`;
  return `<button type="button" class="thumb" data-asset="${esc(id)}" data-type="${esc(type)}"${tip}></button>`;
}

function fillJob(card, job) {
  const j = job && typeof job === "object" ? job : {};
  const status = j.status;
  const busy = status === "queued" || status === "running";
  const failed = status === "failed";
  const label = Object.prototype.hasOwnProperty.call(STATE, status) ? STATE[status] : status;
  const assets = Array.isArray(j.assets) ? j.assets : [];
  const error = failed && typeof j.error === "string" && j.error ? `<div class="job-err">${esc(j.error)}</div>` : "";
  const thumbs = assets.length
    ? `<div class="thumbs">${assets.map((a) => thumbHtml(a && a.id, j.type)).join("")}</div>`
    : "";
  card.innerHTML =
    `<div class="job-head"><div class="job-prompt" title="${esc(j.prompt)}">${esc(j.prompt)}</div>` +
    `<div class="job-state${failed ? " bad" : ""}">${busy ? SPIN : ""}${esc(label)}</div></div>` +
    error +
    thumbs;
  for (const t of $$(".thumb", card)) fillThumb(t);
}

async function fillThumb(el) {
  let url;
  try {
    url = await assetUrl(el.dataset.asset);
  } catch {
    return;
  }
  if (el.dataset.type === "video") {
    const v = document.createElement("video");
    v.muted = true;
    v.playsInline = true;
    v.preload = "metadata";
    v.src = url;
    const badge = document.createElement("span");
    badge.className = "play";
    badge.innerHTML = icon("play");
    el.replaceChildren(v, badge);
  } else {
    const img = document.createElement("img");
    img.alt = "";
    img.src = url;
    el.replaceChildren(img);
  }
}

async function pollJob(id) {
  for (let i = 0; i < POLLS; i++) {
    await sleep(i < POLL_FAST ? POLL_FAST_MS : POLL_SLOW_MS);
    let job;
    try {
      job = await api("/api/v1/jobs/" + seg(id));
    } catch {
      continue;
    }
    for (const card of $$(".job")) if (card.dataset.job === String(id)) fillJob(card, job);
    if (job && (job.status === "done" || job.status === "failed")) {
      refreshMe();
      return;
    }
  }
}

async function loadGallery() {
  const run = ++galleryRun;
  const grid = $("#gal");
  if (galleryWatch) galleryWatch.disconnect();
  galleryWatch = null;
  grid.innerHTML = `<div class="empty">${SPIN}</div>`;
  let answer;
  try {
    answer = await api(`/api/v1/jobs?limit=${GALLERY_LIMIT}` + (S.gal ? "&type=" + S.gal : ""));
  } catch (e) {
    if (run === galleryRun) grid.innerHTML = `<div class="empty bad">${esc(e.message)}</div>`;
    return;
  }
  if (run !== galleryRun) return;
  const jobs = listOf(answer).filter(
    (j) =>
      j &&
      j.status === "done" &&
      Array.isArray(j.assets) &&
      j.assets.length &&
      (j.type === "image" || j.type === "video"),
  );
  if (!jobs.length) {
    grid.innerHTML = `<div class="empty">${icon("grid")}<div>${esc(T.galleryEmpty)}</div></div>`;
    return;
  }
  grid.innerHTML = jobs.map((j) => j.assets.map((a) => thumbHtml(a && a.id, j.type, j.prompt)).join("")).join("");
  const watch = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        watch.unobserve(e.target);
        fillThumb(e.target);
      }
    },
    { root: grid, rootMargin: GALLERY_MARGIN },
  );
  for (const t of $$(".thumb", grid)) watch.observe(t);
  galleryWatch = watch;
}

function setGallery(button) {
  S.gal = button.dataset.f;
  for (const b of $$("#gal-filter [data-f]")) b.classList.toggle("on", b === button);
  loadGallery();
}

async function view(id, type) {
  const mine = { id, type };
  viewing = mine;
  let url;
  try {
    url = await assetUrl(id);
  } catch {
    if (viewing === mine) viewing = null;
    return;
  }
  if (viewing !== mine) return;
  let media;
  if (type === "video") {
    media = document.createElement("video");
    media.controls = true;
    media.autoplay = true;
    media.playsInline = true;
  } else {
    media = document.createElement("img");
    media.alt = "";
  }
  media.src = url;
  $("#viewer-media").replaceChildren(media);
  $("#viewer").hidden = false;
}

function closeView() {
  $("#viewer").hidden = true;
  $("#viewer-media").replaceChildren();
  viewing = null;
}

function extension(mediaType, kind) {
  const type = mediaType.split(";")[0].trim().toLowerCase();
  const slash = type.indexOf("/");
  let ext = slash < 0 ? "" : type.slice(slash + 1);
  if (!ext) ext = kind === "video" ? "mp4" : "png";
  return ext.replace("jpeg", "jpg").replace(/[^a-z0-9]/g, "");
}

function base64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).slice(String(reader.result).indexOf(",") + 1));
    reader.onerror = () => reject(reader.error || new Error(T.noFile));
    reader.readAsDataURL(blob);
  });
}

async function save() {
  if (!viewing) return;
  const { id, type } = viewing;
  try {
    const blob = assetBlobs.get(id);
    if (!blob) throw new Error(T.noFile);
    const name = `velmar-${String(id).slice(0, 8)}.${extension(blob.type, type)}`;
    await invoke("save_download", { name, data: await base64(blob) });
    toast(T.saved);
  } catch (e) {
    toast(T.notSaved + errText(e));
  }
}

function wireMedia() {
  for (const kind of ["image", "video"]) {
    const form = FORM[kind];
    $(`#${form}-model`).addEventListener("change", () => paintMakerOptions(kind));
    $(`#${form}-ratio`).addEventListener("click", (e) => {
      const b = e.target.closest("button[data-r]");
      if (!b) return;
      for (const x of $$("button", e.currentTarget)) x.classList.toggle("on", x === b);
    });
    $(`#${form}-go`).addEventListener("click", () => make(kind));
  }
  $("#img-n").addEventListener("change", () => paintCost("image"));
  $("#vid-dur").addEventListener("change", () => paintCost("video"));
  for (const id of ["#img-out", "#vid-out", "#gal"]) {
    $(id).addEventListener("click", (e) => {
      const t = e.target.closest(".thumb");
      if (t) view(t.dataset.asset, t.dataset.type);
    });
  }
  $("#gal-filter").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-f]");
    if (b) setGallery(b);
  });
  $("#viewer-close").addEventListener("click", closeView);
  $("#viewer-save").addEventListener("click", save);
  $("#viewer").addEventListener("click", (e) => {
    if (e.target === e.currentTarget) closeView();
  });
}

// --- chat and task cards ---

function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
}

// The first 60 UTF-16 units, never ending in half of a pair.
function titleOf(text) {
  let title = String(text).slice(0, TITLE_LEN);
  if (/[\uD800-\uDBFF]$/.test(title)) title = title.slice(0, -1);
  return title.trim();
}

function ensureConv(title) {
  if (!S.cur) {
    S.cur = { id: newId(), title: titleOf(title), model: $("#chat-model").value, messages: [] };
    S.convs.unshift(S.cur);
  } else {
    const at = S.convs.indexOf(S.cur);
    if (at > 0) S.convs.splice(at, 1);
    if (at !== 0) S.convs.unshift(S.cur);
  }
  return S.cur;
}

function saveConvs() {
  S.convs = S.convs.slice(0, CONVS_KEPT);
  if (store.set("convs", S.convs)) unstoredConv = null;
  else fitConvs();
  renderConvs();
}

// The storage refused the list: the oldest conversations give way until it fits, never the
// current one; a current one that does not fit even alone stays in memory only.
function fitConvs() {
  const cur = S.convs.includes(S.cur) ? S.cur : null;
  const alone = !cur || store.set("convs", [cur]);
  const others = S.convs.filter((c) => c !== cur);
  const kept = () => S.convs.filter((c) => (c === cur && alone) || others.includes(c));
  while (others.length && !store.set("convs", kept())) others.pop();
  // a storage that refuses even this keeps nothing at all: drop nothing from memory
  if (!others.length && !store.set("convs", kept())) return;
  const dropped = S.convs.length - others.length - (cur ? 1 : 0);
  S.convs = S.convs.filter((c) => c === cur || others.includes(c));
  if (!alone) {
    if (unstoredConv !== cur) toast(T.convTooBig);
    unstoredConv = cur;
  } else {
    unstoredConv = null;
    if (dropped) toast(T.convsDropped);
  }
}

function renderConvs() {
  $("#conv-list").innerHTML = S.convs
    .map(
      (c) =>
        `<div class="conv${c === S.cur ? " on" : ""}" data-id="${esc(c.id)}">` +
        `<button type="button" class="t">${esc(c.title || T.newChat)}</button>` +
        `<button type="button" class="x" title="${esc(T.remove)}">${icon("trash")}</button></div>`,
    )
    .join("");
}

function openConv(id) {
  S.cur = S.convs.find((c) => c.id === id) || null;
  renderConvs();
  renderMsgs();
}

function removeConv(id) {
  S.convs = S.convs.filter((c) => c.id !== id);
  if (S.cur && S.cur.id === id) S.cur = null;
  saveConvs();
  renderMsgs();
}

function helloEl() {
  return helloNode;
}

function helloChips() {
  const chip = (mode, text) =>
    `<button type="button" class="chip" data-m="${mode}" data-t="${esc(text)}">` +
    `${icon(mode === "pc" ? "monitor" : "sparkle")}<span>${esc(text)}</span></button>`;
  const chips = T.chips.chat.map((t) => chip("chat", t));
  if (S.pcAllowed) chips.push(...T.chips.pc.map((t) => chip("pc", t)));
  $("#hello-chips", helloNode).innerHTML = chips.join("");
}

function msgEl(m) {
  const el = document.createElement("div");
  if (m.role === "user") {
    el.className = "msg user";
    const bubble = document.createElement("div");
    bubble.className = "bubble";
    bubble.textContent = String(m.content ?? "");
    el.append(bubble);
  } else {
    el.className = "msg bot";
    paintReply(el, m);
  }
  entryEls.set(m, el);
  return el;
}

const TYPING = '<span class="typing"><i></i><i></i><i></i></span>';
const painted = new WeakMap(); // reply element -> { head, tail }: its finished text, the growing block's box
const GROUP = 16;

function markup(html) {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  return tpl.content;
}

// Where the text can be cut so that `md` of the two parts joined is `md` of the whole: right
// after a closing fence, or after a blank line outside code (it ends every list, paragraph and
// inline span). The last such place at or after `from`, which must itself be one.
function blockEnd(text, from) {
  let cut = from;
  let code = false;
  for (let i = from; ; ) {
    const fence = text.indexOf("```", i);
    const end = fence < 0 ? text.length : fence;
    if (!code) {
      const blank = /(?:^|\n)[^\S\n]*\n/g;
      const prose = text.slice(i, end);
      // the line feed that ends a blank line may begin the next one
      for (let m; (m = blank.exec(prose)); blank.lastIndex = Math.max(m.index + 1, m.index + m[0].length - 1))
        cut = i + m.index + m[0].length;
    }
    if (fence < 0) return cut;
    code = !code;
    i = fence + 3;
    if (!code) cut = i;
  }
}

// A growing reply changes only at its end: its finished blocks stay as drawn and only the
// last, growing block is drawn again, so each frame costs the new text, not the whole reply.
// Finished blocks sit in groups of `GROUP` and the growing block in a box of its own: a box
// that did not change keeps its layout, so a frame lays out the growing block, the group
// that last grew and one box per group, never every block of a long reply. The boxes have
// no edges of their own, so the blocks' margins meet through them as if they were not there.
function paintReply(el, m) {
  const text = String(m.content ?? "");
  if (!text) {
    painted.delete(el);
    el.innerHTML = TYPING;
    return;
  }
  let done = painted.get(el);
  if (!done || !text.startsWith(done.head) || done.tail.parentNode !== el) {
    el.replaceChildren();
    done = { head: "", tail: document.createElement("div") };
    painted.set(el, done);
    el.append(done.tail);
  }
  const cut = blockEnd(text, done.head.length);
  if (cut > done.head.length) {
    let group = done.tail.previousElementSibling;
    for (const block of [...markup(md(text.slice(done.head.length, cut))).children]) {
      if (!group || group.childElementCount >= GROUP) {
        group = document.createElement("div");
        done.tail.before(group);
      }
      group.append(block);
    }
    done.head = text.slice(0, cut);
  }
  morph(done.tail, markup(md(text.slice(cut))));
}

// Makes `into` hold what `from` holds, changing only what differs: the growing block's text
// that did not change keeps its shaping and layout, and only the new letters are laid out.
function morph(into, from) {
  let a = into.firstChild;
  let b = from.firstChild;
  while (a && b && a.isEqualNode(b)) {
    a = a.nextSibling;
    b = b.nextSibling;
  }
  if (a && b && !a.nextSibling && !b.nextSibling) {
    if (a.nodeType === Node.TEXT_NODE && b.nodeType === Node.TEXT_NODE) {
      if (b.data.startsWith(a.data)) a.appendData(b.data.slice(a.data.length));
      else a.data = b.data;
      return;
    }
    if (a.nodeType === Node.ELEMENT_NODE && b.nodeType === Node.ELEMENT_NODE && a.localName === b.localName && !a.attributes.length && !b.attributes.length) {
      morph(a, b);
      return;
    }
  }
  while (a) {
    const next = a.nextSibling;
    a.remove();
    a = next;
  }
  while (b) {
    const next = b.nextSibling;
    into.append(b);
    b = next;
  }
}

function renderMsgs() {
  const list = $("#msgs");
  list.replaceChildren();
  const entries = S.cur ? S.cur.messages : [];
  if (!entries.length) list.append(helloEl());
  for (const e of entries) list.append(e && e.kind === "task" ? taskEl(e) : msgEl(e || {}));
  for (const steps of $$(".steps", list)) steps.scrollTop = steps.scrollHeight;
  list.scrollTop = list.scrollHeight;
}

function nearEnd() {
  const list = $("#msgs");
  return list.scrollHeight - list.scrollTop - list.clientHeight < FOLLOW_PX;
}

// Follows the end of the list. Callers that change the list measure `near` before they draw:
// a draw that adds much at once must not decide that a person at the end had scrolled away.
function scrollDown(near = nearEnd()) {
  const list = $("#msgs");
  if (near) list.scrollTop = list.scrollHeight;
}

// Markdown of assistant text: only fences, lists, headings, paragraphs, inline code and bold.
const BULLET = /^\s*[-*•](\s+[^]*)$/;
const NUMBERED = /^\s*[0-9۰-۹]+[.)](\s+[^]*)$/;
const HEADING = /^#{1,4}(\s+[^]*)$/;
const BREAKS = /[\r\u2028\u2029]/;

function md(text) {
  return String(text ?? "")
    .split("```")
    .map((piece, i) => (i % 2 ? mdCode(piece) : mdProse(piece)))
    .join("");
}

function mdCode(piece) {
  const tag = /^[A-Za-z0-9_-]*\n/.exec(piece);
  return `<pre><code>${esc(tag ? piece.slice(tag[0].length) : piece)}</code></pre>`;
}

function mdInline(text) {
  return text.replace(/`([^`]+)`/g, "<code>$1</code>").replace(/\*\*([^*]+)\*\*/g, "<b>$1</b>");
}

// The text after a marker, when the line is an item or heading of that marker.
function marked(re, line) {
  const m = re.exec(line);
  return m && !BREAKS.test(m[1]) ? m[1].replace(/^\s+/, "") : null;
}

function mdProse(piece) {
  let out = "";
  let list = null;
  let para = [];
  const flush = () => {
    if (para.length) out += `<p>${mdInline(para.join("<br>"))}</p>`;
    para = [];
  };
  const close = () => {
    if (list) out += `</${list}>`;
    list = null;
  };
  for (const line of esc(piece).split("\n")) {
    const bullet = marked(BULLET, line);
    const numbered = bullet === null ? marked(NUMBERED, line) : null;
    if (bullet !== null || numbered !== null) {
      const kind = bullet !== null ? "ul" : "ol";
      flush();
      if (list !== kind) {
        close();
        out += `<${kind}>`;
        list = kind;
      }
      out += `<li>${mdInline(bullet ?? numbered)}</li>`;
      continue;
    }
    close();
    const heading = marked(HEADING, line);
    if (heading !== null) {
      flush();
      out += `<h4>${mdInline(heading)}</h4>`;
    } else if (!line.trim()) {
      flush();
    } else {
      para.push(line);
    }
  }
  flush();
  close();
  return out;
}

function autosize() {
  const input = $("#input");
  input.style.height = "auto";
  input.style.height = Math.min(input.scrollHeight, INPUT_MAX_PX) + "px";
}

function setMode(m) {
  S.mode = m === "pc" && S.pcAllowed ? "pc" : "chat";
  const pc = S.mode === "pc";
  for (const b of $$("#mode [data-mode]")) b.classList.toggle("on", b.dataset.mode === S.mode);
  $("#composer").classList.toggle("pc", pc);
  $("#mode-note").hidden = !pc;
  $("#input").placeholder = pc ? T.pcPlaceholder : T.chatPlaceholder;
  $("#chat-model").disabled = pc;
  paintSend();
}

function paintSend() {
  const stop = !!S.streaming || (!!S.task && S.mode === "pc");
  const b = $("#send");
  b.innerHTML = icon(stop ? "stop" : "send");
  b.title = stop ? T.stop : T.send;
}

async function checkComputer() {
  try {
    await api("/api/v1/agent/quote");
    S.pcAllowed = true;
  } catch {
    S.pcAllowed = false;
  }
  $("#mode").hidden = !S.pcAllowed;
  $("#st-pc-state").textContent = S.pcAllowed ? T.pcOpen : T.pcClosed;
  if (!S.pcAllowed) setMode("chat");
}

async function send() {
  const input = $("#input");
  const text = input.value.trim();
  if (!text || S.streaming || (S.mode === "pc" && S.task)) return;
  input.value = "";
  autosize();
  if (S.mode === "pc") {
    await startTask(text);
    return;
  }
  const conv = ensureConv(text);
  conv.messages.push({ role: "user", content: text });
  const reply = { role: "assistant", content: "" };
  conv.messages.push(reply);
  saveConvs();
  renderMsgs();
  const model = $("#chat-model").value;
  store.set("m-chat", model);
  const messages = conv.messages
    .filter((e) => e && e.kind !== "task" && e !== reply)
    .slice(-HISTORY)
    .map((e) => ({ role: e.role, content: e.role === "assistant" && !e.content ? T.empty : e.content }));
  const cancel = new AbortController();
  S.streaming = cancel;
  paintSend();
  // Pieces can come far faster than frames: draw the latest reply once per frame. What has
  // arrived is stored as it grows, so a closed window keeps it.
  let frame = 0;
  let saving = 0;
  const draw = () => {
    frame = 0;
    showReply(reply);
  };
  try {
    await chatStream({ model, messages, stream: true }, cancel.signal, (whole) => {
      reply.content = whole;
      if (!frame) frame = requestAnimationFrame(draw);
      if (!saving)
        saving = setTimeout(() => {
          saving = 0;
          saveConvs();
        }, SAVE_MS);
    });
  } catch (e) {
    if (!cancel.signal.aborted) {
      reply.content += (reply.content ? "\n\n" : "") + T.warn(errText(e));
      if (e && e.status === 402) toast(T.noCredit);
    }
  }
  if (frame) cancelAnimationFrame(frame);
  clearTimeout(saving);
  S.streaming = null;
  paintSend();
  if (!reply.content) reply.content = T.empty;
  showReply(reply);
  saveConvs();
  refreshMe();
}

function showReply(reply) {
  const el = entryEls.get(reply);
  if (!el || !el.isConnected) return;
  const near = nearEnd();
  paintReply(el, reply);
  scrollDown(near);
}

function taskEl(card) {
  const state = String(card.state);
  const run = state === "run";
  const label = Object.prototype.hasOwnProperty.call(T.cardState, state) ? T.cardState[state] : state;
  const steps = Array.isArray(card.steps) ? card.steps : [];
  const el = document.createElement("div");
  el.className = `task st-${state.replace(/[^a-z]/g, "")}`;
  el.dataset.tid = String(card.tid);
  el.innerHTML =
    `<div class="task-head"><span class="task-ic">${icon("monitor")}</span>` +
    `<div class="task-t"><b>${esc(T.pcTitle)}</b><div class="task-goal">${esc(card.goal)}</div></div>` +
    `<span class="pill">${run ? SPIN : ""}${esc(label)}</span></div>` +
    `<ol class="steps">${steps.map((s) => `<li>${esc(s)}</li>`).join("")}</ol>` +
    (card.summary ? `<div class="task-sum">${esc(card.summary)}</div>` : "") +
    (run
      ? `<div class="task-foot"><button type="button" class="btn ghost small" data-stop>${icon("stop")}${esc(T.stop)}</button></div>`
      : "");
  return el;
}

function paintTask(card) {
  const shown = $$("#msgs .task").find((el) => el.dataset.tid === String(card.tid));
  if (!shown) return;
  const near = nearEnd();
  const el = taskEl(card);
  shown.replaceWith(el);
  const steps = $(".steps", el);
  steps.scrollTop = steps.scrollHeight;
  scrollDown(near);
}

async function startTask(goal) {
  const conv = ensureConv(goal);
  conv.messages.push({ role: "user", content: goal });
  const card = { kind: "task", tid: newId(), goal, state: "run", steps: [T.preparing], summary: "" };
  conv.messages.push(card);
  S.task = card;
  saveConvs();
  renderMsgs();
  paintSend();
  try {
    await invoke("agent_start", { goal, key: S.key });
  } catch (e) {
    if (S.task === card) finishTask({ type: "error", text: errText(e) });
  }
}

function onAgent(record) {
  const r = record && typeof record === "object" ? record : {};
  const card = S.task;
  if (!card) return;
  if (r.type === "started") {
    card.steps = [T.started];
  } else if (r.type === "status") {
    if (typeof r.text === "string" && r.text && r.text !== card.steps[card.steps.length - 1]) {
      card.steps.push(r.text);
      if (card.steps.length > STEPS_KEPT) card.steps.shift();
    }
  } else if (r.type === "done" || r.type === "error") {
    finishTask(r);
    return;
  } else {
    return;
  }
  paintTask(card);
}

function finishTask(record) {
  const card = S.task;
  if (!card) return;
  const r = record || {};
  const ends = ["done", "failed", "stopped"];
  card.state = r.type === "error" ? "failed" : ends.includes(r.status) ? r.status : "done";
  const said = (v) => (typeof v === "string" ? v : "");
  card.summary = said(r.summary) || said(r.text);
  S.task = null;
  saveConvs();
  paintTask(card);
  paintSend();
  refreshMe();
}

function stopTask() {
  invoke("agent_stop").catch(() => {});
}

function wireChat() {
  const input = $("#input");
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      send();
    }
  });
  input.addEventListener("input", autosize);
  // The press that sends turns the button into stop: the second press of a double click
  // must not stop what the first one started.
  let sentAt = -Infinity;
  $("#send").addEventListener("click", () => {
    if (performance.now() - sentAt < DOUBLE_PRESS_MS) return;
    if (S.streaming) S.streaming.abort();
    else if (S.mode === "pc" && S.task) stopTask();
    else {
      sentAt = performance.now();
      send();
    }
  });
  for (const b of $$("#mode [data-mode]")) {
    b.addEventListener("click", () => {
      setMode(b.dataset.mode);
      input.focus();
    });
  }
  $("#chat-model").addEventListener("change", (e) => store.set("m-chat", e.target.value));
  $("#new-chat").addEventListener("click", () => {
    S.cur = null;
    renderConvs();
    renderMsgs();
    input.focus();
  });
  $("#conv-list").addEventListener("click", (e) => {
    const row = e.target.closest(".conv");
    if (!row) return;
    if (e.target.closest(".x")) removeConv(row.dataset.id);
    else openConv(row.dataset.id);
  });
  $("#msgs").addEventListener("click", (e) => {
    if (e.target.closest("[data-stop]")) stopTask();
  });
  $("#hello-chips", helloNode).addEventListener("click", (e) => {
    const chip = e.target.closest(".chip");
    if (!chip) return;
    setMode(chip.dataset.m);
    input.value = chip.dataset.t;
    autosize();
    input.focus();
  });
}

boot();
