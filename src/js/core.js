// --- shared by both pages: the host, the store, numbers, the service client ---

const HOST = window.__HOST__;
const invoke = (cmd, args = {}) => HOST.core.invoke(cmd, args);
const listen = (name, handler) => HOST.event.listen(name, handler);
const API = HOST.serviceOrigin || "https://velmar.ai";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
// Native commands reject with the error text itself; page errors are Error objects.
const errText = (e) => (e instanceof Error ? e.message : e == null ? "" : String(e));

function fa(n, d = 1) {
  const v = Number(n) || 0;
  return new Intl.NumberFormat("fa-IR", { maximumFractionDigits: d, roundingMode: "halfExpand" }).format(v);
}

// --- texts from outside the program (the person's, the service's, other programs') ---
// Each is shown in its own direction, isolated from the Persian line around it, so that
// "C++?" or "123*45=" reads as written.

const RTL_LETTER = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Adlam}]/u;
const LTR_SIGN = /[\p{L}\p{Nd}]/u;

// Right to left when the text holds any right-to-left letter: a Persian sentence that begins
// with an English word is still Persian, which the first-letter rule of dir="auto" gets
// wrong. Left to right when it holds other letters or digits; with neither, the page's.
function textDir(value) {
  const t = value == null ? "" : String(value);
  return RTL_LETTER.test(t) || !LTR_SIGN.test(t) ? "rtl" : "ltr";
}

// The text as an element of its own, in `dir` or else its own direction.
function isolated(value, dir) {
  const el = document.createElement("bdi");
  el.textContent = value == null ? "" : String(value);
  el.dir = dir || textDir(el.textContent);
  return el;
}

// A text of the table filled with values from outside, as nodes for `replaceChildren`: the
// table's words as they are, each value isolated (a value that is a node already stays so).
const SLOT = "\u{F8FF}";
function filled(template, ...values) {
  return template(...values.map((_, i) => SLOT + i + SLOT))
    .split(SLOT)
    .map((part, i) => (i % 2 === 0 ? part : values[part] instanceof Node ? values[part] : isolated(values[part])))
    .filter((part) => part !== "");
}

// The plain text of such parts.
const partsText = (parts) => parts.map((p) => (typeof p === "string" ? p : p.textContent)).join("");

// The web view's local storage: one that refuses or cannot be read keeps and answers nothing.
const store = {
  text(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  // true when the value was kept
  setText(key, value) {
    try {
      localStorage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  },
  get(key, fallback) {
    const raw = store.text(key);
    if (raw === null) return fallback;
    try {
      return JSON.parse(raw);
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    let raw;
    try {
      raw = JSON.stringify(value);
    } catch {
      return false;
    }
    return store.setText(key, raw);
  },
};

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

// What a page does when the service refuses the key it holds: the main page signs out.
const serviceHooks = { unauthorized: null };

function bodyError(data) {
  return isRecord(data) && typeof data.error === "string" ? data.error : "";
}

// Every record of the service is an object; any other body (not JSON, or JSON null, a number,
// a text, a list) is none, so no reply is read as what it is not.
async function readRecord(res) {
  try {
    const data = JSON.parse(await res.text());
    return isRecord(data) ? data : null;
  } catch {
    return null;
  }
}

// One service call. `options`: `method`, `body` (sent as JSON), `signal` (aborts the call,
// status 0), `raw` (a 2xx answer is the response itself), `auth` (false: no key is sent and a
// 401 says nothing about it), `record` (a 2xx answer that is no record fails as unreadable
// instead of counting as an empty one).
async function api(path, options = {}) {
  const auth = options.auth !== false;
  const key = S.key;
  const headers = { Accept: "application/json" };
  if (auth) headers.Authorization = "Bearer " + key;
  const init = { method: options.method || "GET", headers, signal: options.signal };
  if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(options.body);
  }
  let res;
  try {
    res = await fetch(API + path, init);
  } catch {
    throw new ApiError(T.connect, 0);
  }
  if (options.raw && res.ok) return res;
  let data = await readRecord(res);
  if (!data) {
    // a body cut short by the abort is the abort's, not the service's
    if (options.signal && options.signal.aborted) throw new ApiError(T.connect, 0);
    if (res.ok && options.record) throw new ApiError(T.unreadable, res.status);
    data = {};
  }
  if (!res.ok) {
    // a 401 for a key given up meanwhile says nothing about the key held now
    if (res.status === 401 && auth && key === S.key && serviceHooks.unauthorized) await serviceHooks.unauthorized();
    throw new ApiError(bodyError(data) || T.httpError(res.status), res.status);
  }
  return data;
}

// A service id as one path segment: encoded, and never "", "." or "..", which would name
// another address than its own.
const segOk = (id) => !["", ".", ".."].includes(String(id ?? ""));
function seg(id) {
  if (!segOk(id)) throw new ApiError(T.badId, 0);
  return encodeURIComponent(String(id));
}
