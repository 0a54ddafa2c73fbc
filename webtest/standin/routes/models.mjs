// The model lists by type. The defaults hold what the page must sort out: a model that is not
// recommended, default flags in several forms, options and rates.
import { fail, json } from "./common.mjs";

export const DEFAULT_MODELS = {
  chat: [
    { id: "velmar-lite", name: "ولمار سبک", recommended: true },
    { id: "velmar-pro", name: "ولمار حرفه‌ای", recommended: true, default: true },
    { id: "velmar-old", name: "ولمار قدیمی", recommended: false },
  ],
  image: [
    {
      id: "pixel-2",
      name: "پیکسل ۲",
      recommended: 1,
      default: 1,
      options: { aspect_ratios: ["1:1", "16:9", "9:16", "4:3"] },
      estimated_credits: { per_image: 4 },
    },
    { id: "sketch", name: "طرح", recommended: true, estimated_credits: { per_image: 1.5 } },
    { id: "pixel-1", name: "پیکسل ۱", recommended: 0 },
  ],
  video: [
    {
      id: "motion",
      name: "حرکت",
      recommended: true,
      default: true,
      options: { aspect_ratios: ["16:9", "9:16"], durations: [5, 10] },
      estimated_credits: { per_second: 1.5 },
    },
    { id: "motion-fast", name: "حرکت سریع", recommended: true, options: { durations: [4, 8] }, estimated_credits: { per_second: 1 } },
  ],
};

export const TYPES = ["chat", "image", "video"];

export const modelIds = (state, type) => (state.models[type] ?? []).map((m) => m.id);

export function modelRoutes(state) {
  return [
    {
      name: "models",
      method: "GET",
      path: "/api/v1/models",
      auth: true,
      handle: ({ url }) => {
        const type = url.searchParams.get("type");
        if (!TYPES.includes(type)) return fail(400, "نوع مدل باید chat، image یا video باشد.");
        return json(200, { data: state.models[type] ?? [] });
      },
    },
  ];
}
