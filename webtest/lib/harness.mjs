// One browser, one stand-in service and one page server per test file; a fresh browser
// context (own storage) and a fake host per test. Page time runs on Playwright's clock, and
// every wait pumps that clock forward until its condition holds or a real deadline passes.
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { startStandin } from "../standin/server.mjs";
import { fakeHost, hostTable } from "./fakehost.mjs";
import { startPages } from "./pages.mjs";

export const KEY = "vlm_test0123456789abcdef0123456789abcdef01234567";
export const HOST_TABLE = hostTable();
export const SHOTS = [1, 2, 3, 4, 5].map((n) =>
  readFileSync(new URL(`../fixtures/shot-${n}.jpg`, import.meta.url)).toString("base64"),
);

const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function setup() {
  const standin = await startStandin();
  const pages = await startPages(standin.url);
  standin.allowOrigin(pages.url);
  // launch() gives the browser a fresh temporary profile of its own, removed on close.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ARGS });
  const control = async (path, body) => {
    const res = await fetch(standin.url + "/__control/" + path, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  };
  return {
    standin,
    pages,
    browser,
    control,
    async teardown() {
      await browser.close();
      await pages.close();
      await standin.close();
    },
  };
}

// Replies for the stand-in's script.
export const running = (action, extra = {}) => ({ body: { status: "running", action, ...extra } });
export const ended = (body) => ({ body });
export const failing = (status, error) => (status === 0 ? { close: true } : { status, body: error ? { error } : {} });

// A fresh context with the fake host, page time on the clock, and the helpers every page's
// tests share.
async function openPage(env, file, host, { colorScheme, viewport, scale = 1, clock = true, before }) {
  await env.control("reset", {});
  await env.control("config", { allowOrigins: [env.pages.url] });
  if (before) await before();
  const context = await env.browser.newContext({ viewport, deviceScaleFactor: scale, colorScheme, screen: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  if (clock) await page.clock.install();
  // Page time stands still between the test's own steps, so that waits are counted exactly.
  if (clock === "paused") await page.clock.pauseAt(Date.now() + 1000);
  await page.addInitScript(fakeHost, { service: env.standin.url, shots: SHOTS, table: HOST_TABLE, ...host });
  await page.goto(env.pages.url + "/" + file);
  const P = {
    page,
    context,
    consoleErrors,
    eval: (fn, arg) => page.evaluate(fn, arg),
    calls: (cmd) => page.evaluate((c) => __FAKE__.calls.filter((x) => !c || x.cmd === c), cmd),
    emit: (name, payload = null) => page.evaluate(([n, p]) => __FAKE__.emit(n, p), [name, payload]),
    set: (patch) => page.evaluate((p) => Object.assign(__FAKE__, p), patch),
    requests: async (route) => (await env.control("requests")).filter((r) => r.method !== "OPTIONS" && (!route || r.route === route)),
    async until(what, condition, { timeout = 20000, tick = 250 } = {}) {
      const end = Date.now() + timeout;
      for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        if (clock) await page.clock.runFor(tick);
        else await new Promise((ok) => setTimeout(ok, 20));
        await new Promise((ok) => setImmediate(ok));
      }
    },
    // closes the test's context after checking that the page broke no rule of its policy
    // and threw nothing
    async finish() {
      const violations = await page.evaluate(() => __FAKE__.violations);
      await context.close();
      if (violations.length) throw new Error("policy violations: " + violations.join("; "));
      if (consoleErrors.length) throw new Error("page errors: " + consoleErrors.join("; "));
    },
  };
  return P;
}

// `clock` "paused": page time moves only as the test's waits pump it, so a state that lasts a
// short page time (a countdown's second) stays until a wait sees it, however slow the machine.
// `scale`: device pixels per page pixel, for pictures small text can be judged in.
export async function openAgent(env, { consent = true, colorScheme = "light", viewport = { width: 520, height: 60 }, scale, clock = true } = {}) {
  const P = await openPage(env, "agent.html", { window: "agent", consent }, { colorScheme, viewport, scale, clock });
  const { page } = P;
  const A = Object.assign(P, {
    reports: () => page.evaluate(() => __FAKE__.calls.filter((x) => x.cmd === "report").map((x) => x.args.detail)),
    mark: 0,
    async start(goal = "فایل گزارش را باز کن", key = KEY) {
      A.mark = (await A.reports()).length;
      return A.emit("agent-start", { goal, key });
    },
    // the closing record of the task started last ("done" or "error")
    async closing() {
      const r = await A.until("the closing record", async () =>
        (await A.reports()).slice(A.mark).find((d) => d && (d.type === "done" || d.type === "error")),
      );
      await A.until("the clean-up", () => page.evaluate(() => !S.busy));
      return r;
    },
    dialogTitle: () => page.textContent("#dlg-title"),
    // waits until a dialog with this title takes answers
    async dialog(title) {
      await A.until(`the dialog «${title}»`, () =>
        page.evaluate((t) => S.dialogResolve !== null && document.getElementById("dlg-title").textContent === t, title),
      );
    },
    async press(id) {
      await page.click("#" + id);
    },
    // answers the dialog with this title with one of its buttons, typing into its field first
    async answer(title, id, typed) {
      await A.dialog(title);
      if (typed !== undefined) await page.fill("#dlg-input", typed);
      await A.press(id); // the click settles at once: S.dialogResolve is cleared by it
    },
    barText: () => page.textContent("#bar-text"),
  });
  await A.until("the page to boot", async () => (await A.calls("listen")).length === 4);
  return A;
}

// In the main page: the application shown and the entry's loads done (the greeting's chips
// come last).
export const ENTERED = () => document.getElementById("app").checkVisibility() && helloNode.querySelectorAll(".chip").length >= 3;

// The main page, signed in with `key` (null: no stored key). `storage` fills local storage
// before the page starts (values as JSON); `config` and `script` set up the stand-in first.
export async function openMain(
  env,
  { key = KEY, colorScheme = "light", viewport = { width: 1100, height: 720 }, scale, storage = {}, config, script, clock = true, fail = {} } = {},
) {
  const P = await openPage(env, "index.html", { window: "main", key, storage, fail }, { colorScheme, viewport, scale, clock: clock && "paused", before: async () => {
    if (config) await env.control("config", config);
    if (script) await env.control("script", script);
  } });
  const { page } = P;
  const shown = (sel) => page.evaluate((s) => !!document.querySelector(s)?.checkVisibility(), sel);
  const M = Object.assign(P, {
    shown,
    text: (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel),
    store: (name) => page.evaluate((n) => JSON.parse(localStorage.getItem(n)), name),
    key: () => page.evaluate(() => __FAKE__.key),
    opened: () => page.evaluate(() => __FAKE__.opened),
    saved: () => page.evaluate(() => __FAKE__.saved),
    // the toast's text while it is shown, else null
    toast: () => page.evaluate(() => (document.getElementById("toast")?.checkVisibility() ? document.getElementById("toast").textContent : null)),
    loginError: () => page.evaluate(() => {
      const e = document.getElementById("login-err");
      return e.checkVisibility() ? e.textContent : null;
    }),
    entered: () => M.until("the entry", () => page.evaluate(ENTERED)),
    signInShown: () => M.until("the sign-in screen", () => shown("#login")),
    // the address of the last sign-in opened in the browser, and its state
    async signInState() {
      const url = await M.until("the sign-in address", async () => (await M.opened()).filter((u) => u.includes("/connect/desktop?state=")).at(-1));
      return new URL(url).searchParams.get("state");
    },
    // approves the last sign-in on the stand-in's own page, as the person does in the browser;
    // answers the state and the code that page showed
    async approve() {
      const state = await M.signInState();
      const html = await (await fetch(`${env.standin.url}/connect/desktop?state=${state}`)).text();
      const code = /<div id="code">([0-9A-F]{6})<\/div>/.exec(html)[1];
      const r = await fetch(`${env.standin.url}/connect/desktop/approve`, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ state }).toString(),
      });
      if (r.status !== 200) throw new Error("the stand-in refused the approval: " + r.status);
      return { state, code };
    },
    async tab(name) {
      await page.click(`[data-tab="${name}"]`);
    },
  });
  await M.until("the page to boot", async () => (await shown("#login")) || (await shown("#app")));
  return M;
}

export { contentLine, dataLine, usageLine, DONE } from "../standin/routes/chat.mjs";
export { checkCode } from "../standin/routes/signin.mjs";
