// The chat call: an event stream of completion chunks, a usage line and "[DONE]". Tests script
// whole streams (see `stream` in server.mjs) with the line helpers below.
import { isObject, isText } from "./common.mjs";
import { modelIds } from "./models.mjs";

export const dataLine = (payload) => `data: ${typeof payload === "string" ? payload : JSON.stringify(payload)}\n\n`;
export const contentLine = (text) =>
  dataLine({ object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: text } }] });
export const usageLine = (extra = {}) =>
  dataLine({ object: "velmar.usage", usage: { prompt_tokens: 12, completion_tokens: 40 }, credits: { charged: 1 }, ...extra });
export const DONE = "data: [DONE]\n\n";

const ROLES = ["user", "assistant"];

function checkChat(state, b) {
  if (!isObject(b)) return "body must be a JSON object";
  const keys = Object.keys(b);
  if (keys.join() !== "model,messages,stream") return "members must be model, messages, stream";
  if (!isText(b.model) || !modelIds(state, "chat").includes(b.model)) return "این مدل در دسترس نیست.";
  const m = b.messages;
  if (!Array.isArray(m) || m.length < 1 || m.length > 24) return "messages must hold 1 to 24 entries";
  for (const x of m)
    if (!isObject(x) || Object.keys(x).join() !== "role,content" || !ROLES.includes(x.role) || !isText(x.content))
      return "bad message";
  if (m.at(-1).role !== "user") return "the last message must be the person's";
  if (b.stream !== true) return "stream must be true";
  return null;
}

// The stand-in's own answer: a short markdown reply about the question, word by word.
export function ownReply(question) {
  const q = question.length > 80 ? question.slice(0, 80) + "…" : question;
  return (
    `**پیامت رسید.** این پاسخ از سرویس آزمایشی ولمار است.\n\n` +
    `پرسیدی: «${q}»\n\n` +
    `- نکته‌ی اول: پاسخ تکه‌تکه می‌رسد.\n- نکته‌ی دوم: کد هم نشان داده می‌شود، مثل \`npm test\`.\n\n` +
    "```js\nconsole.log(\"سلام\");\n```\n"
  );
}

export function chatRoutes(state) {
  return [
    {
      name: "chat",
      method: "POST",
      path: "/api/v1/chat/completions",
      auth: true,
      handle: ({ body }) => {
        const bad = checkChat(state, body);
        if (bad) return { status: 400, body: { error: bad } };
        const words = ownReply(body.messages.at(-1).content).split(/(?<= )/);
        return { stream: [...words.map(contentLine), usageLine(), DONE], gap_ms: 15 };
      },
    },
  ];
}
