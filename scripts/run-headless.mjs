// The person's part of scripts/run without a display: sign in (approving on the stand-in's
// page), one chat message, and pictures of both; with --demo then the demo computer task to
// its end and a picture of the screen while it runs. Driven over WebDriver; scripts/run sets
// up the desktop, the program and the environment it reads.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
const env = process.env;
const driver = `http://127.0.0.1:${env.VELMAR_DRIVER_PORT}`;
const service = env.VELMAR_SERVICE_ORIGIN;
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function until(what, test, seconds = 60) {
  if (env.VELMAR_RUN_TRACE) console.log(`waiting for ${what}`);
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      const v = await test();
      if (v) return v;
    } catch {}
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await pause(100);
  }
}
async function call(method, path, body) {
  const res = await fetch(driver + path, { method, headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(20000) });
  return (await res.json()).value;
}
await until("the WebDriver server", async () => (await call("GET", "/status")).ready);
const session = await until("a session", async () => (await call("POST", "/session", { capabilities: {} })).sessionId);
const s = (method, path, body) => call(method, `/session/${session}${path}`, body);
const js = (script) => s("POST", "/execute/sync", { script, args: [] });
// Switches to the window that shows this page of the program.
const inWindow = async (page) => {
  for (const handle of await s("GET", "/window/handles")) {
    await s("POST", "/window", { handle });
    if ((await s("GET", "/url")) === `app://localhost/${page}.html`) return true;
  }
  return false;
};
await until("the main page", () => inWindow("index"));
// The main window as it is on the screen, grabbed from the display.
const shot = async (name) => {
  await js("return true;");
  await pause(500); // the last paint after fonts and layout
  let best = null;
  const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^ولمار$"]).toString().trim().split("\n");
  for (const id of ids) {
    const info = execFileSync("xwininfo", ["-id", id]).toString();
    const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    const r = { x: n("Absolute upper-left X"), y: n("Absolute upper-left Y"), w: n("Width"), h: n("Height") };
    if (!best || r.w * r.h > best.w * best.h) best = { ...r, id };
  }
  // Above the driver's own blank window.
  execFileSync("xdotool", ["windowactivate", "--sync", best.id]);
  await pause(300);
  execFileSync("/usr/bin/python3", ["-c", `from PIL import ImageGrab
ImageGrab.grab(bbox=(${best.x}, ${best.y}, ${best.x + best.w}, ${best.y + best.h}), xdisplay="${env.DISPLAY}").save("out/${name}.png")`]);
  console.log(`saved out/${name}.png`);
};

await until("the sign-in screen", () => js("return !document.getElementById('login').hidden && document.fonts.status === 'loaded';"));
await shot("signin");
await js("document.getElementById('login-btn').click(); return true;");
const url = await until("the browser", () => readFileSync(`${env.VELMAR_WORK}/opened.txt`, "utf8").split("\n")[0]);
const state = new URL(url).searchParams.get("state");
const approved = await fetch(`${service}/connect/desktop/approve`, { method: "POST", body: `state=${state}`,
  headers: { "Content-Type": "application/x-www-form-urlencoded" } });
if (!approved.ok) throw new Error(`approving the sign-in: ${approved.status}`);
await until("the application", () => js("return !document.getElementById('app').hidden && document.querySelectorAll('#chat-model option').length > 0;"));
await js(`const i = document.getElementById('input'); i.value = 'سلام! ولمار چه کارهایی می‌کند؟';
  i.dispatchEvent(new Event('input', {bubbles: true})); document.getElementById('send').click(); return true;`);
await until("the streamed answer", () => js("return S.streaming === null && S.cur && S.cur.messages.length === 2 && S.cur.messages[1].content.length > 20;"));
await shot("chat");

if (!process.argv.includes("--demo")) process.exit(0);

// The demo computer task that the stand-in scripts (scripts/run started it): the person
// answers the agent's dialogs as they come, and the whole screen is grabbed once the bar
// shows the first step's action over the frame.
// The driver's own blank window goes, so that only the program's windows are on the screen.
for (const handle of await s("GET", "/window/handles")) {
  await s("POST", "/window", { handle });
  if (!(await s("GET", "/url")).startsWith("app://localhost/")) await s("DELETE", "/window");
}
await inWindow("index");
await until("the computer-use mode", () => js("return !document.getElementById('mode').hidden;"));
await js(`document.querySelector("#mode [data-mode='pc']").click();
  const i = document.getElementById('input'); i.value = 'یک کار نمایشی: موس را روی صفحه جابه‌جا کن';
  i.dispatchEvent(new Event('input', {bubbles: true})); document.getElementById('send').click(); return true;`);
await until("the agent window", () => inWindow("agent"));
// The answer to each dialog by its title; a text is written in the dialog's field.
const answers = new Map([
  ["پیش از اولین کار با کامپیوتر", null],
  ["یک سؤال", "خوبم، ممنون!"],
  ["تأیید لازم است", null],
]);
let grabbed = false;
let unexpected = null;
await until("the end of the computer task", async () => {
  const a = await js(`return {busy: S.busy, paused: S.paused,
    action: !!S.task && document.body.dataset.mode === 'bar' && S.shots.length > 0 &&
      document.getElementById('bar-text').textContent !== T.thinking,
    dialog: S.dialogResolve !== null && S.dialogOpen ? document.getElementById('dlg-title').textContent : null};`);
  if (a.dialog !== null) {
    if (!answers.has(a.dialog)) return (unexpected = a.dialog);
    const answer = answers.get(a.dialog);
    const fill = answer === null ? "" : `document.getElementById('dlg-input').value = ${JSON.stringify(answer)};`;
    await js(`${fill} document.getElementById('dlg-yes').click(); return true;`);
  }
  if (a.paused) return (unexpected = await js("return document.getElementById('bar-text').textContent;"));
  if (!grabbed && a.action) {
    execFileSync("/usr/bin/python3", ["-c", `from PIL import ImageGrab
ImageGrab.grab(xdisplay="${env.DISPLAY}").save("out/agent.png")`]);
    console.log("saved out/agent.png");
    grabbed = true;
  }
  return grabbed && !a.busy;
}, 180);
if (unexpected) throw new Error(`the computer task stopped at «${unexpected}»`);
await inWindow("index");
const card = await until("the task's card", () =>
  js("const t = S.cur && S.cur.messages.filter((m) => m.kind === 'task').at(-1); return t && t.state !== 'run' && t;"));
console.log(`the computer task ended: ${card.state}: ${card.summary}`);
if (card.state !== "done") process.exit(1);
