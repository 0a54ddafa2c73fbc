// Image and video jobs, the job list and the generated files. A job moves through
// `state.jobPlan` one entry per poll (queued at creation, then running, then done); its files
// exist from the moment it is done, real pictures and a real clip the web views can play.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fail, isObject, isText, json } from "./common.mjs";
import { modelIds, modelRoutes } from "./models.mjs";

const FILES = {
  image: { type: "image/png", data: readFileSync(new URL("../../fixtures/picture.png", import.meta.url)) },
  video: { type: "video/webm", data: readFileSync(new URL("../../fixtures/clip.webm", import.meta.url)) },
};
const RATIO = /^[1-9][0-9]*:[1-9][0-9]*$/;

// Members outside `allowed` or missing from `required` make a body malformed.
function members(b, allowed, required) {
  if (!isObject(b)) return "body must be a JSON object";
  const extra = Object.keys(b).find((k) => !allowed.includes(k));
  if (extra) return `unknown member ${extra}`;
  const missing = required.find((k) => !(k in b));
  return missing ? `missing member ${missing}` : null;
}

function checkCommon(state, type, b) {
  if (!isText(b.model)) return "model must be a text";
  if (!modelIds(state, type).includes(b.model)) return "این مدل در دسترس نیست.";
  if (!isText(b.prompt) || b.prompt.trim() === "") return "prompt must be a non-empty text";
  return null;
}

function checkImage(state, b) {
  const bad = members(b, ["model", "prompt", "n", "aspect_ratio"], ["model", "prompt", "n"]) ?? checkCommon(state, "image", b);
  if (bad) return bad;
  if (![1, 2, 4].includes(b.n)) return "n must be 1, 2 or 4";
  if ("aspect_ratio" in b && !(isText(b.aspect_ratio) && RATIO.test(b.aspect_ratio))) return "bad aspect_ratio";
  return null;
}

function checkVideo(state, b) {
  const bad =
    members(b, ["model", "prompt", "duration", "aspect_ratio"], ["model", "prompt", "duration", "aspect_ratio"]) ??
    checkCommon(state, "video", b);
  if (bad) return bad;
  if (typeof b.duration !== "number" || !(b.duration > 0) || b.duration > 60) return "bad duration";
  if (!isText(b.aspect_ratio) || !RATIO.test(b.aspect_ratio)) return "bad aspect_ratio";
  return null;
}

const fileId = (n) => createHash("sha256").update(`file-${n}`).digest("hex").slice(0, 16);

// The job as the service answers it.
function view(job) {
  const out = { id: job.id, type: job.type, status: job.status, prompt: job.prompt, assets: job.assets.map((id) => ({ id })) };
  if (job.status === "failed") out.error = job.error;
  return out;
}

function advance(state, job) {
  job.polls++;
  job.status = job.plan[Math.min(job.polls, job.plan.length - 1)];
  if (job.status === "done" && job.assets.length === 0) {
    for (let k = 0; k < job.count; k++) {
      const id = fileId(state.assets.size + 1);
      state.assets.set(id, { file: FILES[job.type] });
      job.assets.push(id);
    }
  }
}

export function mediaRoutes(state) {
  const create = (type, check) => ({ body }) => {
    const bad = check(state, body);
    if (bad) return fail(400, bad);
    const id = `job_${String(++state.jobCount).padStart(4, "0")}`;
    const job = {
      id,
      type,
      prompt: body.prompt,
      count: type === "image" ? body.n : 1,
      plan: [...state.jobPlan],
      polls: 0,
      status: state.jobPlan[0],
      error: state.jobError,
      assets: [],
    };
    state.jobs.set(id, job);
    return json(201, view(job));
  };
  return [
    ...modelRoutes(state),
    { name: "images", method: "POST", path: "/api/v1/images", auth: true, handle: create("image", checkImage) },
    { name: "videos", method: "POST", path: "/api/v1/videos", auth: true, handle: create("video", checkVideo) },
    {
      name: "job",
      method: "GET",
      path: "/api/v1/jobs/:id",
      auth: true,
      handle: ({ params }) => {
        const job = state.jobs.get(params.id);
        if (!job) return fail(404, "این کار پیدا نشد.");
        advance(state, job);
        return json(200, view(job));
      },
    },
    {
      name: "jobs",
      method: "GET",
      path: "/api/v1/jobs",
      auth: true,
      handle: ({ url }) => {
        const limit = Number(url.searchParams.get("limit") ?? 20);
        const type = url.searchParams.get("type");
        if (!Number.isInteger(limit) || limit < 1 || limit > 100) return fail(400, "limit must be 1 to 100");
        if (type !== null && type !== "image" && type !== "video") return fail(400, "type must be image or video");
        const all = [...state.jobs.values()].reverse().filter((j) => !type || j.type === type);
        return json(200, { data: all.slice(0, limit).map(view) });
      },
    },
    {
      name: "asset",
      method: "GET",
      path: "/api/v1/assets/:id",
      auth: true,
      handle: ({ params }) => {
        const a = state.assets.get(params.id);
        if (!a) return fail(404, "این فایل پیدا نشد.");
        return { status: 200, base64: a.file.data.toString("base64"), headers: { "Content-Type": a.file.type } };
      },
    },
  ];
}
