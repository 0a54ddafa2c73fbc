// A scripted demo of a computer task for a person trying the program against the stand-in:
// whenever the program creates a task, the stand-in is told (through its control API only)
// how the task goes. It moves the pointer over the middle of the screen, asks the person a
// question, asks them to confirm one harmless pointer move, waits a moment and ends with a
// summary. It never clicks or types, so it cannot change anything on the desktop.
//
//   node webtest/standin/demo.mjs http://127.0.0.1:8787
// Runs until it is stopped.

import { pathToFileURL } from "node:url";

const base = process.argv[2] ?? "http://127.0.0.1:8787";
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function control(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

// The screenshot's pixel size for a screen of w × h: at most 1280 wide, in proportion.
export function shotSize(w, h) {
  const width = Math.min(1280, Math.max(1, Math.round(w)));
  return { width, height: Math.max(1, Math.round((h * width) / Math.max(1, w))) };
}

// The replies of the demo task's steps, in order, for screenshots of that size.
export function demoSteps({ width, height }) {
  const at = (fx, fy, extra = {}) => ({ x: Math.round(width * fx), y: Math.round(height * fy), ...extra });
  const running = (action, more = {}) => ({ body: { status: "running", action, ...more } });
  return [
    running({ type: "move", ...at(0.5, 0.5), target: "وسط صفحه" }),
    running({ type: "move", ...at(0.6, 0.45), target: "کمی بالاتر" }),
    running({ type: "ask_user", question: "این یک کار نمایشی است؛ جوابت برای سرویس آزمایشی فرستاده می‌شود. حالت چطور است؟" }),
    running({ type: "move", ...at(0.4, 0.55), target: "نقطه‌ی آزمایشی" }, { needs_confirm: true }),
    running({ type: "wait", seconds: 1 }),
    { body: { status: "done", summary: "کار نمایشی تمام شد: موس را جابه‌جا کردم، از تو پرسیدم و پیش از یک حرکت تأیید گرفتم." } },
  ];
}

async function main() {
  for (let i = 0; ; i++) {
    try {
      await control("GET", "/__control/requests");
      break;
    } catch (e) {
      if (i > 100) throw e;
      await pause(100);
    }
  }
  console.log(`demo task ready on ${base}: sign in, choose «کار با کامپیوتر» and send any goal`);
  let seen = 0;
  for (;;) {
    const requests = await control("GET", "/__control/requests");
    if (requests.length < seen) seen = 0; // the stand-in was reset
    for (const r of requests.slice(seen)) {
      if (r.route !== "create" || r.method !== "POST" || !r.body || !r.body.client) continue;
      // The first step comes after the runner's three-second countdown: time enough.
      await control("POST", "/__control/script", { step: demoSteps(shotSize(r.body.client.width, r.body.client.height)) });
    }
    seen = requests.length;
    await pause(250);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
}
