// The stand-in's main-window calls on their own: checked bodies, job states over polls, real
// files, the sign-in claim with its web page, and streams cut at byte boundaries.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { startStandin, streamPieces } from "../standin/server.mjs";
import { DONE, KEY, contentLine } from "../lib/harness.mjs";

let s;
before(async () => (s = await startStandin()));
after(() => s.close());

const call = (path, { method = "GET", body, key = KEY, type } = {}) =>
  fetch(s.url + path, {
    method,
    headers: {
      ...(key ? { Authorization: "Bearer " + key } : {}),
      ...(body !== undefined ? { "Content-Type": type ?? "application/json" } : {}),
    },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
const control = (path, body) =>
  fetch(s.url + "/__control/" + path, { method: body ? "POST" : "GET", body: body && JSON.stringify(body) }).then((r) => r.json());

test("model lists by type; an unknown type is refused", async () => {
  await control("reset", {});
  for (const type of ["chat", "image", "video"]) {
    const { data } = await (await call(`/api/v1/models?type=${type}`)).json();
    assert.ok(data.length >= 2, type);
    assert.ok(data.every((m) => typeof m.id === "string" && typeof m.name === "string"));
  }
  assert.equal((await call("/api/v1/models?type=audio")).status, 400);
  assert.equal((await call("/api/v1/models?type=chat", { key: null })).status, 401);
});

test("job bodies are checked strictly: 400 with an error", async () => {
  await control("reset", {});
  const img = { model: "pixel-2", prompt: "یک فنجان", n: 1 };
  const vid = { model: "motion", prompt: "بخار", duration: 5, aspect_ratio: "16:9" };
  const cases = [
    ["/api/v1/images", "not json", "text/plain"],
    ["/api/v1/images", [img]],
    ["/api/v1/images", { ...img, model: "" }],
    ["/api/v1/images", { ...img, model: "motion" }],
    ["/api/v1/images", { ...img, prompt: "  " }],
    ["/api/v1/images", { ...img, n: 3 }],
    ["/api/v1/images", { ...img, n: "1" }],
    ["/api/v1/images", { ...img, aspect_ratio: "wide" }],
    ["/api/v1/images", { ...img, extra: 1 }],
    ["/api/v1/videos", { ...vid, duration: 0 }],
    ["/api/v1/videos", { ...vid, duration: "5" }],
    ["/api/v1/videos", { model: "motion", prompt: "بخار", duration: 5 }],
  ];
  for (const [path, body, type] of cases) {
    const r = await call(path, { method: "POST", body, type });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(typeof (await r.json()).error, "string");
  }
  assert.equal((await call("/api/v1/images", { method: "POST", body: { ...img, aspect_ratio: "16:9" } })).status, 201);
  assert.equal((await call("/api/v1/videos", { method: "POST", body: vid })).status, 201);
});

test("a job goes queued, running, done over polls, with real files of their media types", async () => {
  await control("reset", {});
  const job = await (await call("/api/v1/images", { method: "POST", body: { model: "pixel-2", prompt: "کوه", n: 2 } })).json();
  assert.deepEqual(job, { id: job.id, type: "image", status: "queued", prompt: "کوه", assets: [] });
  const seen = [];
  for (let i = 0; i < 3; i++) seen.push((await (await call(`/api/v1/jobs/${job.id}`)).json()).status);
  assert.deepEqual(seen, ["running", "done", "done"]);
  const done = await (await call(`/api/v1/jobs/${job.id}`)).json();
  assert.equal(done.assets.length, 2);
  const file = await call(`/api/v1/assets/${done.assets[0].id}`);
  assert.equal(file.headers.get("content-type"), "image/png");
  const bytes = Buffer.from(await file.arrayBuffer());
  assert.deepEqual(bytes, readFileSync(new URL("../fixtures/picture.png", import.meta.url)));
  assert.equal((await call(`/api/v1/assets/${done.assets[0].id}`, { key: null })).status, 401);
  assert.equal((await call("/api/v1/assets/nope")).status, 404);
  assert.equal((await call("/api/v1/jobs/nope")).status, 404);

  const vid = await (await call("/api/v1/videos", { method: "POST", body: { model: "motion", prompt: "بخار", duration: 5, aspect_ratio: "9:16" } })).json();
  await call(`/api/v1/jobs/${vid.id}`);
  const v = await (await call(`/api/v1/jobs/${vid.id}`)).json();
  const clip = await call(`/api/v1/assets/${v.assets[0].id}`);
  assert.equal(clip.headers.get("content-type"), "video/webm");
  assert.equal(Buffer.from(await clip.arrayBuffer()).subarray(0, 4).toString("hex"), "1a45dfa3"); // EBML

  await control("config", { jobPlan: ["queued", "failed"] });
  const bad = await (await call("/api/v1/images", { method: "POST", body: { model: "sketch", prompt: "x", n: 1 } })).json();
  const failed = await (await call(`/api/v1/jobs/${bad.id}`)).json();
  assert.equal(failed.status, "failed");
  assert.equal(typeof failed.error, "string");
  assert.deepEqual(failed.assets, []);
});

test("the job list: newest first, `limit` and `type`, bad parameters refused", async () => {
  await control("reset", {});
  for (const [path, body] of [
    ["/api/v1/images", { model: "pixel-2", prompt: "یک", n: 1 }],
    ["/api/v1/videos", { model: "motion", prompt: "دو", duration: 5, aspect_ratio: "16:9" }],
    ["/api/v1/images", { model: "pixel-2", prompt: "سه", n: 1 }],
  ])
    await call(path, { method: "POST", body });
  const list = async (q) => (await (await call("/api/v1/jobs" + q)).json()).data.map((j) => j.prompt);
  assert.deepEqual(await list("?limit=48"), ["سه", "دو", "یک"]);
  assert.deepEqual(await list("?limit=2"), ["سه", "دو"]);
  assert.deepEqual(await list("?limit=48&type=image"), ["سه", "یک"]);
  assert.deepEqual(await list("?limit=48&type=video"), ["دو"]);
  for (const q of ["?limit=0", "?limit=x", "?limit=48&type=audio"]) assert.equal((await call("/api/v1/jobs" + q)).status, 400, q);
});

test("sign-in: the claim is 404 until the state is approved on its page, then the key once", async () => {
  await control("reset", {});
  const state = createHash("sha256").update("any").digest("hex");
  const claim = (body) => call("/api/v1/desktop/claim", { method: "POST", body, key: null });
  for (const body of [{ state: state.toUpperCase() }, { state: state.slice(1) }, { state, more: 1 }, "x"])
    assert.equal((await claim(body)).status, 400, JSON.stringify(body));
  assert.equal((await claim({ state })).status, 404);

  const page = await fetch(`${s.url}/connect/desktop?state=${state}`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get("content-type"), /^text\/html/);
  const html = await page.text();
  const code = createHash("sha256").update(state, "utf8").digest("hex").slice(0, 6).toUpperCase();
  assert.match(html, new RegExp(`<div id="code">${code}</div>`));
  assert.match(html, /id="approve"/);
  assert.equal((await fetch(`${s.url}/connect/desktop?state=<script>`)).status, 400);

  const ok = await fetch(`${s.url}/connect/desktop/approve`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: `state=${state}`,
  });
  assert.equal(ok.status, 200);
  const r = await claim({ state });
  assert.equal(r.status, 200);
  assert.match((await r.json()).key, /^vlm_(live|test)[0-9a-fA-F]{40}$/);
  assert.equal((await claim({ state })).status, 404, "a key is handed out once");
  for (const path of ["/app/credits", "/download", "/"]) {
    const p = await fetch(s.url + path);
    assert.equal(p.status, 200, path);
    assert.match(await p.text(), /dir="rtl"/);
  }
});

// Reads a response body piece by piece as the network hands it over.
async function pieces(res) {
  const out = [];
  for await (const p of res.body) out.push(Buffer.from(p));
  return out;
}

test("chat: checked body, the stand-in's own stream, scripted streams cut at any byte", async () => {
  await control("reset", {});
  const chat = (body) => call("/api/v1/chat/completions", { method: "POST", body });
  const good = { model: "velmar-pro", messages: [{ role: "user", content: "سلام" }], stream: true };
  for (const body of [
    { ...good, stream: false },
    { messages: good.messages, model: good.model, stream: true },
    { ...good, model: "" },
    { ...good, messages: [] },
    { ...good, messages: Array(25).fill(good.messages[0]) },
    { ...good, messages: [{ role: "system", content: "x" }] },
  ])
    assert.equal((await chat(body)).status, 400, JSON.stringify(body));

  const own = await chat(good);
  assert.equal(own.headers.get("content-type"), "text/event-stream; charset=utf-8");
  const text = Buffer.concat(await pieces(own)).toString("utf8");
  assert.ok(text.endsWith(DONE));
  assert.match(text, /"object":"velmar.usage"/);

  // a Persian letter (two bytes) cut in the middle; a hold between pieces
  const body = contentLine("سلام") + DONE;
  const at = Buffer.from(body).indexOf(Buffer.from("س")) + 1;
  await control("script", { chat: [{ stream: [body], cut: [at] }, { stream: ["a", { hold: "h" }, "b"] }, { status: 402, body: { error: "اعتبار" } }] });
  const cut = await pieces(await chat(good));
  assert.equal(Buffer.concat(cut).toString("utf8"), body);
  assert.deepEqual(
    streamPieces({ stream: [body], cut: [at] }).map((p) => p.length),
    [at, Buffer.byteLength(body) - at],
  );
  const every = streamPieces({ stream: ["ab", { hold: "x" }, "cde"], cut: 2 });
  assert.deepEqual(every.map((p) => p.toString()), ["ab", "cd", "e"], "holds are dropped when re-cut");

  const held = await chat(good);
  const reader = held.body.getReader();
  assert.equal(Buffer.from((await reader.read()).value).toString(), "a");
  let second = false;
  const next = reader.read().then((r) => ((second = true), r));
  await new Promise((ok) => setTimeout(ok, 50));
  assert.equal(second, false, "the piece after the hold waits for its release");
  await control("release", { hold: "h" });
  assert.equal(Buffer.from((await next).value).toString(), "b");
  const r402 = await chat(good);
  assert.deepEqual([r402.status, await r402.json()], [402, { error: "اعتبار" }]);
});

test("a client that goes away mid-stream is marked in the log", async () => {
  await control("reset", {});
  await control("script", { chat: [{ stream: [contentLine("یک"), { hold: "never" }, contentLine("دو")] }] });
  const res = await call("/api/v1/chat/completions", {
    method: "POST",
    body: { model: "velmar-pro", messages: [{ role: "user", content: "x" }], stream: true },
  });
  const reader = res.body.getReader();
  await reader.read();
  await reader.cancel();
  const end = Date.now() + 5000;
  for (;;) {
    const [r] = await control("requests");
    if (r.aborted) break;
    assert.ok(Date.now() < end, "the log never marked the aborted stream");
    await new Promise((ok) => setTimeout(ok, 20));
  }
});

test("binary and header-less scripted replies", async () => {
  await control("reset", {});
  await control("script", { asset: [{ base64: "AAEC", headers: { "Content-Type": null } }, { base64: "/9j/", headers: { "Content-Type": "image/jpeg" } }] });
  const a = await call("/api/v1/assets/x");
  assert.equal(a.headers.get("content-type"), null);
  assert.deepEqual([...new Uint8Array(await a.arrayBuffer())], [0, 1, 2]);
  assert.equal((await call("/api/v1/assets/y")).headers.get("content-type"), "image/jpeg");
});
