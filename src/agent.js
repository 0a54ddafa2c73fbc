"use strict";
// The agent window: runs one computer task against the service, one step at a time,
// with the stop bar and the dialogs in which the person takes part.

const HOST = window.__HOST__;
const invoke = (cmd, args = {}) => HOST.core.invoke(cmd, args);
const listen = (name, handler) => HOST.event.listen(name, handler);
const API = HOST.serviceOrigin || "https://velmar.ai";

const S = {
  key: null,
  os: "windows",
  version: "",
  busy: false,
  task: null,
  stop: null,
  paused: false,
  dialogResolve: null,
  dialogOpen: false,
  shots: [],
  // aborts the task's step request in flight when the person stops
  halt: null,
};

const MAX_STEPS = 60;
const SHOTS_SENT = 3;
const CREATE_ATTEMPTS = 2;
const ACTION_PAUSE_MS = 700;
const WAIT_PAUSE_MS = 200;
const UNTIL_MS = 150;
const TICK_MS = 1000;
const START_COUNTDOWN = 3;
const RESUME_COUNTDOWN = 3;
const DIALOG_COUNTDOWN = 2;

const SENSITIVE =
  /ارسال|بفرست|فرستادن|پرداخت|خرید|بخر|حذف|پاک کردن|ثبت نهایی|تایید نهایی|تأیید نهایی|انتشار|منتشر|انتقال|واریز|سفارش|\bsend\b|\bsubmit\b|\bpay\b|purchase|\bbuy\b|checkout|\bdelete\b|\bremove\b|discard|publish|transfer|place order|\bconfirm\b/i;
const MESSENGER =
  /telegram|whatsapp|outlook|mail|thunderbird|skype|teams|slack|discord|signal|bale|eitaa|rubika|soroush|تلگرام|واتس|بله|ایتا|روبیکا/i;
const BLOCKED_APP =
  /1password|bitwarden|lastpass|keepass|dashlane|keychain|enpass|nordpass|terminal|iterm|powershell|pwsh|cmd\.exe|windowsterminal|wt\.exe|conhost|alacritty|wezterm/i;
const PAYMENT_TITLE =
  /شاپرک|shaparak|درگاه پرداخت|پرداخت اینترنتی|اینترنت ?بانک|همراه ?بانک|internet ?bank|payment gateway/i;
const ENTER_KEYS = /(?:^|\+)(?:enter|return)$/;
const CLICKS = ["click", "double_click", "right_click"];
const FATAL_STEP = [401, 403, 404];
// A step is lost for good on those statuses, and when its successful answer cannot be read.
const fatalStep = (e) => FATAL_STEP.includes(e.status) || (e.status >= 200 && e.status < 300);

const T = {
  ready: "ولمار آماده است",
  busy: "ولمار همین الان روی کامپیوترت مشغول یک کار دیگر است؛ اول آن را تمام یا متوقف کن.",
  notStarted: "شروع نکردم.",
  noTask: "شروع نشد؛ دوباره بفرست.",
  thinking: "دارم فکر می‌کنم…",
  stopping: "دارم متوقف می‌کنم…",
  paused: "مکث کردم چون موس یا کیبورد را تکان دادی.",
  countdown: "… دستت را از موس و کیبورد بردار",
  question: "یک سؤال دارم",
  noAnswer: "(بدون جواب)",
  appError: "خطای اپ: ",
  done: "کار تمام شد.",
  stopped: "کار متوقف شد.",
  connect: "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن.",
  httpError: (status) => `خطای ${status} از سرور ولمار`,
  unreadable: "پاسخ سرور ولمار خوانا نبود.",
  noAction: "پاسخ سرویس کاری برای انجام نداشت",
  blockedApp: (app) =>
    `پنجره‌ی جلو «${app}» است (مدیر رمز یا ترمینال) و ولمار از آن عکس نمی‌گیرد و به آن دست نمی‌زند. کارت را با آن تمام کن یا ببندش، بعد «ادامه» را بزن.`,
  paymentPage:
    "صفحه‌ی جلو صفحه‌ی بانک یا پرداخت است. ولمار پرداخت انجام نمی‌دهد؛ خودت تمامش کن یا ببندش، بعد «ادامه» را بزن.",
  handoverDefault:
    "این قسمت رمز یا اطلاعات پرداخت است و ولمار آن را تایپ نمی‌کند. خودت واردش کن و بعد «ادامه» را بزن.",

  // dialogs: title, confirming and refusing button
  consentTitle: "پیش از اولین کار با کامپیوتر",
  agree: "قبول دارم",
  disagree: "نه",
  yourPart: "این قسمت با خودت",
  goOn: "ادامه",
  stop: "توقف",
  problem: "یک مشکل پیش آمد",
  retry: "دوباره امتحان کن",
  questionTitle: "یک سؤال",
  send: "بفرست",
  handedOver: "انجام دادم، ادامه",
  confirmTitle: "تأیید لازم است",
  doIt: "انجام بده",
  dontDoIt: "نه، انجام نده",

  // the confirmation text
  typeIntro: "ولمار می‌خواهد این متن را تایپ کند:",
  typeIn: "در: ",
  keyIntro: "ولمار می‌خواهد کلید ",
  keyPress: " را بزند",
  keyWarning: ". ممکن است پیام یا فرم فرستاده شود.",
  actionIntro: "ولمار می‌خواهد ",
  elementName: (name) => "(نام دکمه روی صفحه: «" + name + "»)",
  warning: "این کار ممکن است چیزی بفرستد، پرداخت کند یا پاک کند.",

  // action texts (`describe`)
  click: "کلیک",
  double_click: "دوبار کلیک",
  right_click: "کلیک راست",
  move: "حرکت موس",
  drag: "کشیدن",
  typing: (t) => "تایپ «" + t + "»",
  key: "کلید ",
  scroll: "اسکرول",
  wait: "صبر می‌کنم صفحه آماده شود…",
  other: "…",

  consent: [
    "عکس صفحه‌ات برای پردازش به سرویس هوش مصنوعی خارج از ایران فرستاده می‌شود و جایی ذخیره نمی‌شود.",
    "ولمار هیچ‌وقت رمز، کد تأیید یا اطلاعات کارت را تایپ نمی‌کند؛ آنجا کار را به خودت می‌دهد.",
    "پیش از ارسال، پرداخت یا حذف از تو تأیید می‌گیرد.",
    "تا وقتی کار می‌کند به موس و کیبورد دست نزن. برای توقف «توقف» را بزن یا دو بار Esc.",
  ],

  // closing texts for the service's end reasons, when the outcome has no summary
  end: new Map([
    ["max_steps", "به سقف این کار رسیدم و متوقف شدم."],
    ["time", "وقت این کار تمام شد."],
    ["hotkey", "با دو بار Esc متوقف شد."],
    ["user", "متوقفش کردی."],
    ["declined", "متوقفش کردی."],
    ["stale", "کار نیمه‌کاره ماند."],
  ]),
};

// Sentences for the service's model, sent as `result` of the next step.
const RESULT = {
  first: "Nothing has been done yet; this is the first step.",
  paused: "The person touched the mouse or keyboard for a moment. Look at the screen again before acting.",
  guard:
    "A password manager, terminal, bank or payment window was in front; the person dealt with it and pressed continue.",
  answered: "The person answered: ",
  handover: "The person did that part themselves and pressed continue. Look at the screen again.",
  declined: "The person declined this action. Do not do it; find another way, ask them, or finish.",
  failed: "The action failed: ",
};


const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const fa = (n) => new Intl.NumberFormat("fa-IR").format(n);
const text = (v) => (v == null ? "" : String(v));
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
// A member of a progress record that the main window reads as text; any other value the
// service sent is read as absent, so a record never carries the service's nesting to the bridge.
const field = (v) => (typeof v === "string" ? v : undefined);
// A task id as it goes into a path: encoded, so that it stays one segment.
const seg = (id) => encodeURIComponent(String(id));
const NO_SEGMENT = ["", ".", ".."];
// Native commands reject with the error text itself; page errors are Error objects.
const errorText = (e) => (e instanceof Error ? e.message : text(e));

function clip(t, n) {
  const s = text(t);
  return s.length > n ? s.slice(0, n) + "…" : s;
}

const store = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch {
      // the person is asked again next time
    }
  },
};

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

// `record`: a successful answer that is no record fails (status of the answer, the unreadable
// text) instead of counting as an empty one. `signal` aborts the call (status 0).
async function api(path, options = {}) {
  const headers = { Accept: "application/json", Authorization: "Bearer " + S.key };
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
  // Every record of the service is an object; any other body (not JSON, or JSON null, a
  // number, a text, a list) counts as an empty one, so no reply is read as what it is not.
  let data;
  try {
    data = JSON.parse(await res.text());
  } catch {
    // a body cut short by the abort is the abort's, not the service's
    if (options.signal && options.signal.aborted) throw new ApiError(T.connect, 0);
  }
  if (!isRecord(data)) {
    if (res.ok && options.record) throw new ApiError(T.unreadable, res.status);
    data = {};
  }
  if (!res.ok) {
    const said = typeof data.error === "string" ? data.error : "";
    throw new ApiError(said || T.httpError(res.status), res.status);
  }
  return data;
}

// Answers whether the record was taken; nobody waits for it.
function report(detail) {
  return invoke("report", { detail }).then(
    () => true,
    (e) => {
      console.error("report:", e);
      return false;
    },
  );
}

// The closing record of an "agent-start": the main window's card runs until one arrives, so a
// refused one is followed by the smallest record that ends the card.
function reportEnd(detail) {
  report(detail).then((taken) => {
    if (!taken) report({ type: "error", text: T.stopped });
  });
}

function watch(on) {
  return invoke("watch", { on }).catch((e) => console.error("watch:", e));
}

function frame(on) {
  return invoke("frame", { on }).catch((e) => console.error("frame:", e));
}

async function mode(face) {
  if (face !== "hidden") document.body.dataset.mode = face;
  try {
    await invoke("set_mode", { mode: face });
  } catch (e) {
    console.error("set_mode:", e);
  }
}

function barText(t) {
  $("bar-text").textContent = t;
}

// --- dialogs ---

async function dialog({ title, text: body = "", yes, no, input = false, shot = null, list = null }) {
  S.dialogOpen = true;
  await watch(false);
  $("dlg-title").textContent = title;
  const p = $("dlg-text");
  p.textContent = text(body);
  p.hidden = !p.textContent;
  const ul = $("dlg-list");
  ul.replaceChildren();
  for (const item of list || []) {
    const li = document.createElement("li");
    li.textContent = item;
    ul.append(li);
  }
  ul.hidden = !list;
  $("dlg-yes").textContent = yes;
  $("dlg-no").textContent = no;
  const field = $("dlg-input");
  field.hidden = !input;
  if (input) field.value = "";
  const canvas = $("dlg-canvas");
  canvas.hidden = !shot;
  if (shot) await drawShot(canvas, shot);
  await mode("dialog");
  (input ? field : $("dlg-yes")).focus();
  return new Promise((resolve) => {
    S.dialogResolve = async (value) => {
      S.dialogResolve = null;
      if (S.task) {
        await mode("bar");
        await grace(DIALOG_COUNTDOWN);
      }
      S.dialogOpen = false;
      resolve(value);
    };
    // A stop that came while the dialog was being drawn found nothing to settle.
    if (S.stop) settleDialog(false);
  });
}

function settleDialog(value) {
  const settle = S.dialogResolve;
  if (settle) settle(value);
}

function answerYes() {
  const field = $("dlg-input");
  settleDialog(field.hidden ? true : field.value.trim() || T.noAnswer);
}

function drawShot(canvas, shot) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      canvas.width = shot.w;
      canvas.height = shot.h;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0, shot.w, shot.h);
      const a = shot.a || {};
      if (typeof a.x === "number") {
        g.beginPath();
        g.strokeStyle = "#f26a1b";
        g.lineWidth = Math.max(3, shot.w / 300);
        g.arc(a.x, a.y, Math.max(18, shot.w / 45), 0, 2 * Math.PI);
        g.stroke();
      }
      resolve();
    };
    img.onerror = () => resolve();
    img.src = "data:image/jpeg;base64," + shot.jpeg;
  });
}

function confirmText(a, el) {
  const name = text(el && el.name);
  const what = text(a.target) || name;
  if (a.type === "type") {
    const lines = [T.typeIntro, "«" + text(a.text) + "»"];
    if (what) lines.push(T.typeIn + what);
    return lines.join("\n");
  }
  if (a.type === "key") {
    return T.keyIntro + text(a.keys) + T.keyPress + (what ? " (" + what + ")" : "") + T.keyWarning;
  }
  const lines = [T.actionIntro + describe(a)];
  if (name && name !== text(a.target)) lines.push(T.elementName(name));
  lines.push(T.warning);
  return lines.join("\n");
}

async function ensureConsent() {
  if (store.get("consent")) return true;
  const ok = await dialog({ title: T.consentTitle, list: T.consent, yes: T.agree, no: T.disagree });
  if (!ok) return false;
  store.set("consent", "1");
  return true;
}

// --- the runner ---

function describe(a) {
  const on = a.target ? ": " + clip(a.target, 60) : "";
  switch (a.type) {
    case "click":
    case "double_click":
    case "right_click":
    case "move":
    case "drag":
    case "scroll":
      return T[a.type] + on;
    case "type":
      return T.typing(clip(a.text, 40));
    case "key":
      return T.key + text(a.keys) + on;
    case "wait":
      return T.wait;
    default:
      return T.other;
  }
}

function blockedReason(shot) {
  const app = text(shot.app);
  if (BLOCKED_APP.test(app)) return T.blockedApp(app);
  if (PAYMENT_TITLE.test(text(shot.title))) return T.paymentPage;
  return null;
}

function needsConfirm(a, reply, shot, el) {
  if (reply.needs_confirm) return true;
  if (CLICKS.includes(a.type)) return !!el && SENSITIVE.test(text(el.name));
  if (a.type === "key") {
    return ENTER_KEYS.test(text(a.keys)) && MESSENGER.test(text(shot.app) + " " + text(shot.title));
  }
  return false;
}

function recordStop(reason) {
  if (!S.stop) S.stop = reason;
}

function requestStop(reason) {
  if (!S.busy) return;
  recordStop(reason);
  barText(T.stopping);
  settleDialog(false);
  resumeTask();
  // The service may hold a step's answer for ever: the task ends without it.
  if (S.halt) S.halt.abort();
  // The watcher going off is what ends an input action already under way.
  watch(false);
}

function pauseTask() {
  S.paused = true;
  document.body.classList.add("paused");
  $("bar-resume").hidden = false;
  barText(T.paused);
}

function resumeTask() {
  S.paused = false;
  document.body.classList.remove("paused");
  $("bar-resume").hidden = true;
}

async function grace(seconds, prefix = "") {
  await watch(false);
  for (let n = seconds; n >= 1 && !S.stop; n--) {
    barText(prefix + fa(n) + T.countdown);
    await sleep(TICK_MS);
  }
  if (!S.stop) await watch(true);
}

async function until(condition) {
  while (!condition()) await sleep(UNTIL_MS);
}

async function startTask(goal) {
  const client = {
    os: S.os,
    version: S.version,
    width: Math.round(screen.width),
    height: Math.round(screen.height),
  };
  for (let attempt = 1; ; attempt++) {
    const quote = await api("/api/v1/agent/quote");
    const body = { goal, max_steps: MAX_STEPS };
    if ("price_units" in quote) body.quoted_price_units = quote.price_units;
    body.client = client;
    try {
      return await api("/api/v1/agent/tasks", { method: "POST", body });
    } catch (e) {
      if (e.status !== 409 || attempt >= CREATE_ATTEMPTS) throw e;
    }
  }
}

async function loop(task, goal) {
  const id = seg(task.id);
  S.task = { id: task.id };
  S.shots = [];
  S.halt = new AbortController();
  resumeTask();
  let result = RESULT.first;
  let outcome = null;
  await mode("bar");
  report({ type: "started" });
  await frame(true);
  await grace(START_COUNTDOWN, "«" + clip(goal, 40) + "» · ");

  try {
    while (!S.stop) {
      if (S.paused) {
        await until(() => !S.paused || S.stop);
        if (S.stop) break;
        await grace(RESUME_COUNTDOWN);
        result = RESULT.paused;
      }

      const shot = await invoke("capture");
      if (S.stop) break;
      const blocked = blockedReason(shot);
      if (blocked) {
        const go = await dialog({ title: T.yourPart, text: blocked, yes: T.goOn, no: T.stop });
        if (!go) {
          recordStop("user");
          break;
        }
        result = RESULT.guard;
        continue;
      }

      S.shots.push(shot.jpeg);
      if (S.shots.length > SHOTS_SENT) S.shots.shift();
      barText(T.thinking);

      let reply;
      try {
        reply = await api(`/api/v1/agent/tasks/${id}/step`, {
          method: "POST",
          body: {
            screenshots: [...S.shots],
            width: shot.width,
            height: shot.height,
            result,
            context: { app: text(shot.app), title: text(shot.title), password_focused: !!shot.password_focused },
          },
          record: true,
          signal: S.halt.signal,
        });
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
        if (S.stop) break;
        if (fatalStep(e)) {
          recordStop("error");
          outcome = { status: "failed", summary: e.message };
          break;
        }
        const retry = await dialog({ title: T.problem, text: e.message, yes: T.retry, no: T.stop });
        if (!retry) {
          recordStop("error");
          break;
        }
        continue;
      }

      if (reply.status !== "running") {
        outcome = reply;
        break;
      }
      if (S.stop) break;
      if (S.paused) continue;

      const a = reply.action;
      if (!isRecord(a)) throw new Error(T.noAction);
      barText(describe(a));

      if (a.type === "ask_user") {
        report({ type: "status", text: T.question });
        const answer = await dialog({ title: T.questionTitle, text: a.question, input: true, yes: T.send, no: T.stop });
        if (answer === false) {
          recordStop("user");
          break;
        }
        result = RESULT.answered + answer;
        continue;
      }

      if (a.type === "handover" || (a.type === "type" && shot.password_focused)) {
        const done = await dialog({
          title: T.yourPart,
          text: text(a.message) || T.handoverDefault,
          yes: T.handedOver,
          no: T.stop,
        });
        if (!done) {
          recordStop("user");
          break;
        }
        result = RESULT.handover;
        continue;
      }

      let el = null;
      if (CLICKS.includes(a.type)) el = await invoke("inspect", { x: a.x, y: a.y }).catch(() => null);
      if (S.stop) break;
      if (needsConfirm(a, reply, shot, el)) {
        await invoke("remember_front").catch(() => {});
        const ok = await dialog({
          title: T.confirmTitle,
          text: confirmText(a, el),
          shot: { jpeg: shot.jpeg, w: shot.width, h: shot.height, a },
          yes: T.doIt,
          no: T.dontDoIt,
        });
        await invoke("restore_front").catch(() => {});
        if (S.stop) break;
        if (!ok) {
          result = RESULT.declined;
          continue;
        }
        barText(describe(a));
      }

      // No action begins after a stop, whichever wait it came in.
      if (S.stop) break;
      report({ type: "status", text: describe(a) });
      try {
        result = await invoke("perform", { action: a });
      } catch (e) {
        result = RESULT.failed + errorText(e);
      }
      await sleep(a.type === "wait" ? WAIT_PAUSE_MS : ACTION_PAUSE_MS);
    }
  } catch (e) {
    console.error("task:", e);
    if (!outcome) outcome = { status: "failed", summary: T.appError + errorText(e) };
    recordStop("error");
  }

  if (!outcome || outcome.status === "failed") {
    const earlier = outcome && field(outcome.summary);
    try {
      outcome = await api(`/api/v1/agent/tasks/${id}/stop`, { method: "POST", body: { reason: S.stop || "user" } });
    } catch {
      outcome = { status: "stopped" };
    }
    if (earlier) outcome = { ...outcome, summary: earlier };
  }
  const status = field(outcome.status);
  const summary =
    field(outcome.summary) || T.end.get(outcome.reason) || (status === "done" ? T.done : T.stopped);
  reportEnd({ type: "done", status, summary });
}

async function run(goal, key) {
  if (S.busy) {
    reportEnd({ type: "error", text: T.busy });
    return;
  }
  S.busy = true;
  S.key = key;
  S.stop = null;
  S.task = null;
  try {
    if (!(await ensureConsent())) {
      reportEnd({ type: "done", status: "stopped", summary: T.notStarted });
      return;
    }
    let task;
    try {
      task = await startTask(goal);
    } catch (e) {
      reportEnd({ type: "error", text: errorText(e) });
      return;
    }
    if (task.id == null || NO_SEGMENT.includes(seg(task.id))) {
      reportEnd({ type: "error", text: T.noTask });
      return;
    }
    await loop(task, goal);
  } catch (e) {
    console.error("run:", e);
  } finally {
    S.busy = false;
    S.task = null;
    S.stop = null;
    S.halt = null;
    resumeTask();
    await watch(false);
    await frame(false);
    await mode("hidden");
  }
}

async function boot() {
  try {
    try {
      S.os = await invoke("platform_name");
      S.version = await invoke("app_version");
    } catch (e) {
      console.error("boot:", e);
    }
    $("bar-stop").addEventListener("click", () => requestStop("user"));
    $("bar-resume").addEventListener("click", () => resumeTask());
    $("dlg-yes").addEventListener("click", answerYes);
    $("dlg-no").addEventListener("click", () => settleDialog(false));
    await listen("agent-start", (e) => {
      const p = (e && e.payload) || {};
      run(text(p.goal), text(p.key));
    });
    await listen("user-activity", () => {
      if (S.task && !S.paused && !S.dialogOpen && !S.stop) pauseTask();
    });
    await listen("stop-hotkey", () => requestStop("hotkey"));
    await listen("agent-stop", () => {
      // The main window's card still runs when its start never reached this page or its end
      // was lost: without a task here, the stop ends that card.
      if (S.busy) requestStop("user");
      else reportEnd({ type: "done", status: "stopped", summary: T.stopped });
    });
  } catch (e) {
    console.error("boot:", e);
  }
}

boot();
