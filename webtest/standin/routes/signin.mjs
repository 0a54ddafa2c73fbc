// The sign-in through the browser: the service's page for a state shows the check code and
// approves the state; the claim answers 404 until then and the key once after. Also the other
// web pages the program opens.
import { createHash } from "node:crypto";
import { fail, isObject, json } from "./common.mjs";

const STATE = /^[0-9a-f]{64}$/;

export const checkCode = (state) => createHash("sha256").update(state, "utf8").digest("hex").slice(0, 6).toUpperCase();

const escHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(title, inner, status = 200) {
  return {
    status,
    html:
      `<!doctype html><html lang="fa" dir="rtl"><head><meta charset="utf-8"><title>${escHtml(title)}</title>` +
      `<style>body{font-family:Vazirmatn,Tahoma,sans-serif;background:#f6f5f3;color:#26282c;display:grid;place-items:center;min-height:90vh}` +
      `main{background:#fff;border-radius:20px;padding:32px 40px;box-shadow:0 10px 30px -18px rgba(38,40,44,.28);text-align:center;max-width:420px}` +
      `#code{direction:ltr;font:600 26px monospace;letter-spacing:4px;margin:12px 0 20px}` +
      `button{font:inherit;font-weight:700;background:#26282c;color:#fff;border:0;border-radius:999px;padding:10px 28px;cursor:pointer}</style>` +
      `</head><body><main><h1>${escHtml(title)}</h1>${inner}</main></body></html>`,
  };
}

export function signinRoutes(state) {
  return [
    {
      name: "claim",
      method: "POST",
      path: "/api/v1/desktop/claim",
      auth: false,
      handle: ({ body }) => {
        if (!isObject(body) || Object.keys(body).join() !== "state" || typeof body.state !== "string" || !STATE.test(body.state))
          return fail(400, "state must be 64 lowercase hexadecimal digits");
        const key = state.approved.get(body.state);
        if (!key) return fail(404, "هنوز در مرورگر تأیید نشده.");
        state.approved.delete(body.state); // a key is handed out once
        return json(200, { key });
      },
    },
    {
      name: "connect-page",
      method: "GET",
      path: "/connect/desktop",
      auth: false,
      handle: ({ url }) => {
        const s = url.searchParams.get("state") ?? "";
        if (!STATE.test(s)) return page("پیوند درست نیست", "<p>این پیوند ورود درست نیست؛ از برنامه دوباره شروع کن.</p>", 400);
        return page(
          "وصل کردن ولمار دسکتاپ",
          `<p>این کد باید با کدی که برنامه نشان می‌دهد یکی باشد:</p><div id="code">${checkCode(s)}</div>` +
            `<form method="post" action="/connect/desktop/approve"><input type="hidden" name="state" value="${escHtml(s)}">` +
            `<button id="approve" type="submit">وصل کن</button></form>`,
        );
      },
    },
    {
      name: "approve",
      method: "POST",
      path: "/connect/desktop/approve",
      auth: false,
      handle: ({ rawBody }) => {
        const s = new URLSearchParams(rawBody).get("state") ?? "";
        if (!STATE.test(s)) return page("پیوند درست نیست", "<p>این پیوند ورود درست نیست؛ از برنامه دوباره شروع کن.</p>", 400);
        state.approved.set(s, state.claimKey);
        return page("وصل شد", "<p>ولمار دسکتاپ وصل شد؛ به برنامه برگرد.</p>");
      },
    },
    { name: "credits-page", method: "GET", path: "/app/credits", auth: false, handle: () => page("خرید اعتبار", "<p>بسته‌های اعتبار ولمار.</p>") },
    { name: "download-page", method: "GET", path: "/download", auth: false, handle: () => page("دانلود ولمار دسکتاپ", "<p>نسخه‌ی تازه‌ی برنامه.</p>") },
    { name: "site", method: "GET", path: "/", auth: false, handle: () => page("ولمار", "<p>همه‌ی ولمار روی کامپیوترت.</p>") },
  ];
}
