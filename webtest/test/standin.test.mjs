// The stand-in service on its own: key checks, CORS, scripted replies and the request log.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startStandin } from "../standin/server.mjs";
import { KEY } from "../lib/harness.mjs";

let s;
before(async () => (s = await startStandin({ allowOrigins: ["http://127.0.0.1:9"] })));
after(() => s.close());

const call = (path, { method = "GET", body, key = KEY, origin } = {}) =>
  fetch(s.url + path, {
    method,
    headers: {
      ...(key ? { Authorization: "Bearer " + key } : {}),
      ...(origin ? { Origin: origin } : {}),
      ...(body !== undefined ? { "Content-Type": "application/json" } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
const control = (path, body) =>
  fetch(s.url + "/__control/" + path, { method: body ? "POST" : "GET", body: body && JSON.stringify(body) }).then((r) => r.json());

const CLIENT = { os: "windows", version: "0.4.0", width: 1920, height: 1080 };

test("api-key: the key form is required on keyed calls, not on the version call", async () => {
  await control("reset", {});
  for (const key of [null, "vlm_test123", KEY.slice(0, -1) + "g", KEY + "0", "vlm_prod" + KEY.slice(8)]) {
    const r = await call("/api/v1/agent/quote", { key });
    assert.equal(r.status, 401, String(key));
    assert.equal(typeof (await r.json()).error, "string");
  }
  assert.deepEqual(await (await call("/api/v1/agent/quote")).json(), { price_units: 120 });
  assert.equal((await call("/api/v1/desktop/version", { key: null })).status, 200);
  assert.equal((await call("/api/v1/me")).status, 200);
});

test("CORS: both origins of the program and the allowed ones get the headers and a preflight answer, others none", async () => {
  for (const origin of ["app://localhost", "https://app.localhost", "http://127.0.0.1:9"]) {
    const pre = await fetch(s.url + "/api/v1/agent/tasks", {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get("access-control-allow-origin"), origin);
    assert.match(pre.headers.get("access-control-allow-headers"), /Authorization/);
    const r = await call("/api/v1/agent/quote", { origin });
    assert.equal(r.headers.get("access-control-allow-origin"), origin);
  }
  const r = await call("/api/v1/agent/quote", { origin: "https://elsewhere.example" });
  assert.equal(r.headers.get("access-control-allow-origin"), null);
});

test("a task's calls, checked bodies, scripted replies and the request log", async () => {
  await control("reset", {});
  const bad = await call("/api/v1/agent/tasks", { method: "POST", body: { goal: "ab", max_steps: 60, client: CLIENT } });
  assert.equal(bad.status, 400);
  const { id } = await (await call("/api/v1/agent/tasks", { method: "POST", body: { goal: "abc", max_steps: 60, client: CLIENT } })).json();
  assert.equal(id, "task-1");
  const step = { screenshots: ["AAAA"], width: 1280, height: 720, result: "x", context: { app: "", title: "", password_focused: false } };
  assert.equal((await call(`/api/v1/agent/tasks/nope/step`, { method: "POST", body: step })).status, 404);
  assert.equal((await call(`/api/v1/agent/tasks/${id}/step`, { method: "POST", body: { ...step, screenshots: [] } })).status, 400);

  await control("script", { step: [{ status: 429, body: { error: "آهسته" } }, { raw: "not json" }, { close: true }] });
  const r1 = await call(`/api/v1/agent/tasks/${id}/step`, { method: "POST", body: step });
  assert.deepEqual([r1.status, await r1.json()], [429, { error: "آهسته" }]);
  assert.equal(await (await call(`/api/v1/agent/tasks/${id}/step`, { method: "POST", body: step })).text(), "not json");
  await assert.rejects(call(`/api/v1/agent/tasks/${id}/step`, { method: "POST", body: step }));
  const r4 = await call(`/api/v1/agent/tasks/${id}/step`, { method: "POST", body: step });
  assert.equal((await r4.json()).status, "done");
  const stop = await call(`/api/v1/agent/tasks/${id}/stop`, { method: "POST", body: { reason: "hotkey" } });
  assert.deepEqual(await stop.json(), { status: "stopped", reason: "hotkey" });

  const log = await control("requests");
  assert.deepEqual(
    log.map((r) => [r.route, r.method]),
    [
      ["create", "POST"],
      ["create", "POST"],
      ["step", "POST"],
      ["step", "POST"],
      ["step", "POST"],
      ["step", "POST"],
      ["step", "POST"],
      ["step", "POST"],
      ["stop", "POST"],
    ],
  );
  assert.deepEqual(log.at(-1).body, { reason: "hotkey" });
});

test("held and delayed replies wait; a hold without a reply lets the route answer", async () => {
  await control("reset", {});
  await control("script", { quote: [{ hold: "q" }, { delay_ms: 30, body: { price_units: 7 } }] });
  let settled = false;
  const held = call("/api/v1/agent/quote").then((r) => ((settled = true), r.json()));
  const end = Date.now() + 5000;
  while ((await control("requests")).length === 0) assert.ok(Date.now() < end, "the held request never arrived");
  assert.equal(settled, false);
  await control("release", { hold: "q" });
  assert.deepEqual(await held, { price_units: 120 });
  assert.deepEqual(await (await call("/api/v1/agent/quote")).json(), { price_units: 7 });
});
