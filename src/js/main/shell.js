// --- the shell and sign-in ---

// The error line: a text of the table, a failure's text from outside, or both.
function showErr(...parts) {
  const el = $("#login-err");
  el.replaceChildren(...parts);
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
    showErr(isolated(errText(e)));
  }
}

async function enter() {
  let me;
  try {
    me = await api("/api/v1/me");
  } catch (e) {
    if (e.status === 401) return;
    showLogin();
    showErr(isolated(e.message));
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
    warmConvJson(S.convs.slice(0, CONVS_KEPT));
  }
  S.cur = S.convs[0] || null;
  renderConvs();
  renderMsgs();
  if (earlyClose) onAgent(earlyClose);
  earlyClose = null;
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

// The running card's id, kept for the session, so that the page loaded again knows its task.
const runningTask = {
  get() {
    try {
      return sessionStorage.getItem("task");
    } catch {
      return null;
    }
  },
  set(tid) {
    try {
      if (tid) sessionStorage.setItem("task", tid);
      else sessionStorage.removeItem("task");
    } catch {
      // the page loaded again then leaves the card as stored
    }
  },
};

function readConvs() {
  const text = store.text("convs");
  let stored = [];
  try {
    if (text !== null) stored = JSON.parse(text);
  } catch {
    // nothing that reads as a list is kept
  }
  // Each conversation's text as the storage holds it, made only when a save needs it.
  let asStored = null;
  const storedForm = (i) => () => (asStored ??= JSON.parse(text).map((c) => JSON.stringify(c) ?? "null"))[i];
  const convs = [];
  storedConvs = new Map();
  if (Array.isArray(stored))
    stored.forEach((c, i) => {
      if (!c || typeof c !== "object" || typeof c.id !== "string" || !Array.isArray(c.messages)) return;
      convs.push(c);
      storedConvs.set(c, storedForm(i));
    });
  // A reply whose window closed before it ended keeps what arrived, like a cancelled one.
  for (const c of convs)
    for (const m of c.messages) if (m && m.kind !== "task" && m.role === "assistant" && !m.content) m.content = T.empty;
  // Loaded again, the page takes up the task it showed as running: its records, and its
  // closing record (held for this page when the task ended meanwhile), still come.
  const tid = loadedAgain ? runningTask.get() : null;
  for (const c of convs)
    for (const m of c.messages) if (tid && m && m.kind === "task" && m.state === "run" && m.tid === tid) S.task = m;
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
  setOutside($("#who-name"), name || T.myAccount);
  const first = name.split(" ")[0];
  $("#hello-title", helloNode).replaceChildren(...(first ? filled(T.hello, first) : [T.helloNoName]));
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
    showErr(T.noBrowser, isolated(errText(e)));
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
    if (e.status !== 404) showErr(isolated(e.message));
    return false;
  }
  const key = answer && typeof answer.key === "string" ? answer.key : "";
  if (!key) return false;
  try {
    await invoke("key_set", { key });
  } catch (e) {
    showErr(isolated(errText(e)));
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
  setOutside($("#st-name"), accountName() || T.myAccount);
  $("#st-bal").textContent = T.credits(fa(balance() ?? 0));
  $("#st-ver").textContent = T.version(faDigits(S.version));
  const sheet = $("#settings");
  if (sheet.hidden) settingsFrom = document.activeElement;
  sheet.hidden = false;
  // The keyboard works in the sheet alone while it is open, as the pointer does.
  $("#app").inert = true;
  $(".sheet", sheet).focus();
}

function closeSettings() {
  const sheet = $("#settings");
  if (sheet.hidden) return;
  sheet.hidden = true;
  $("#app").inert = false;
  const back = settingsFrom;
  settingsFrom = null;
  if (back && back.isConnected) back.focus();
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
