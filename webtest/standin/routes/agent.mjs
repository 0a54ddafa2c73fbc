// Computer-task calls: quote, creation, step and stop. Bodies are checked strictly so that a
// page that sends a malformed record gets a 400 and the test sees it.
import { fail, isInt, isObject, isText, json } from "./common.mjs";

const STOP_REASONS = ["user", "hotkey", "error"];

function checkCreate(b) {
  if (!isObject(b)) return "body must be an object";
  if (!isText(b.goal) || [...b.goal].length < 3 || [...b.goal].length > 2000) return "bad goal";
  if (!isInt(b.max_steps) || b.max_steps < 1) return "bad max_steps";
  const c = b.client;
  if (!isObject(c) || !isText(c.os) || !isText(c.version) || !isInt(c.width) || !isInt(c.height))
    return "bad client";
  return null;
}

function checkStep(b) {
  if (!isObject(b)) return "body must be an object";
  const s = b.screenshots;
  if (!Array.isArray(s) || s.length < 1 || s.length > 3 || !s.every(isText)) return "bad screenshots";
  if (!isInt(b.width) || !isInt(b.height)) return "bad size";
  if (!isText(b.result)) return "bad result";
  const c = b.context;
  if (!isObject(c) || !isText(c.app) || !isText(c.title) || typeof c.password_focused !== "boolean")
    return "bad context";
  return null;
}

export function agentRoutes(state) {
  const task = (ctx) => state.tasks.get(ctx.params.id);
  return [
    {
      name: "quote",
      method: "GET",
      path: "/api/v1/agent/quote",
      auth: true,
      handle: () => json(200, { price_units: state.priceUnits }),
    },
    {
      name: "create",
      method: "POST",
      path: "/api/v1/agent/tasks",
      auth: true,
      handle: (ctx) => {
        const bad = checkCreate(ctx.body);
        if (bad) return fail(400, bad);
        const id = `task-${++state.taskCount}`;
        state.tasks.set(id, { id, goal: ctx.body.goal, status: "running", steps: 0 });
        return json(201, { id });
      },
    },
    {
      name: "step",
      method: "POST",
      path: "/api/v1/agent/tasks/:id/step",
      auth: true,
      handle: (ctx) => {
        const t = task(ctx);
        if (!t) return fail(404, "این کار پیدا نشد.");
        const bad = checkStep(ctx.body);
        if (bad) return fail(400, bad);
        t.steps++;
        t.status = "done";
        return json(200, { status: "done", summary: "کار انجام شد." });
      },
    },
    {
      name: "stop",
      method: "POST",
      path: "/api/v1/agent/tasks/:id/stop",
      auth: true,
      handle: (ctx) => {
        const t = task(ctx);
        if (!t) return fail(404, "این کار پیدا نشد.");
        const reason = isObject(ctx.body) ? ctx.body.reason : undefined;
        if (!STOP_REASONS.includes(reason)) return fail(400, "bad reason");
        t.status = "stopped";
        const out = { status: "stopped" };
        if (reason !== "error") out.reason = reason;
        return json(200, out);
      },
    },
  ];
}
