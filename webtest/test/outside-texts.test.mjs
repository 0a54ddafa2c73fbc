// Texts from outside the program (what will be typed, element names, the goal, titles,
// messages, the service's error texts, names) as the person sees them inside the Persian
// pages: drawn in their own direction, read from the layout (see lib/drawn.mjs), and the
// countdown's own instruction always whole in the 520 px bar.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { DRAWN } from "../lib/drawn.mjs";
import { ended, failing, openAgent, openMain, running, setup } from "../lib/harness.mjs";

let env;
before(async () => (env = await setup()));
after(() => env.teardown());

const drawn = (P, root, part) => P.eval(([r, p]) => __drawn(r, p), [root, part]);

test("the runner's dialogs draw what came from outside as it was written", async () => {
  const A = await openAgent(env, { viewport: { width: 540, height: 660 } });
  await A.eval(DRAWN);
  await A.set({ elements: [{ name: "Send now!", role: "دکمه", password: false }] });
  await env.control("script", {
    step: [
      failing(503, "Service busy (try again)."),
      running({ type: "ask_user", question: "Which file: A or B?" }),
      running({ type: "handover", message: "Enter your PIN, then press OK." }),
      running({ type: "type", text: "123*45=", target: "Search (Ctrl+K)" }, { needs_confirm: true }),
      running({ type: "key", keys: "ctrl+=" }, { needs_confirm: true }),
      running({ type: "click", x: 10, y: 10, target: "دکمه ارسال" }),
      ended({ status: "done" }),
    ],
  });
  await A.start();
  const cases = [
    ["یک مشکل پیش آمد", ["Service busy (try again)."]],
    ["یک سؤال", ["Which file: A or B?"]],
    ["این قسمت با خودت", ["Enter your PIN, then press OK."]],
    // what will be typed reads left to right, as it is typed; where it goes, in its own direction
    ["تأیید لازم است", ["123*45=", "Search (Ctrl+K)"]],
    ["تأیید لازم است", ["ctrl+="]],
    ["تأیید لازم است", ["Send now!"]],
  ];
  for (const [title, parts] of cases) {
    await A.dialog(title);
    for (const part of parts) assert.equal((await drawn(A, "#dlg-text", part))?.order, part, `${title}: ${part}`);
    await A.press("dlg-yes");
  }
  await A.closing();
  await A.finish();
});

test("the bar draws an action's typed text, keys and target as written", async () => {
  const cases = [
    [{ type: "type", text: "123*45=" }, "123*45="],
    [{ type: "type", text: "a = b;" }, "a = b;"],
    [{ type: "key", keys: "ctrl+=" }, "ctrl+="],
    [{ type: "click", x: 1, y: 1, target: "Search (Ctrl+K)" }, "Search (Ctrl+K)"],
  ];
  const A = await openAgent(env, { clock: "paused" });
  await A.eval(DRAWN);
  await env.control("script", { step: [...cases.map(([a]) => running(a)), ended({ status: "done" })] });
  await A.start();
  for (const [n, [action, part]] of cases.entries()) {
    // the bar shows the action while it is carried out, and in the 700 ms pause after it
    await A.until(`action ${n + 1}`, async () => (await A.calls("perform")).length === n + 1, { tick: 100 });
    assert.deepEqual(await drawn(A, "#bar-text", part), { order: part, shown: true }, JSON.stringify(action));
  }
  await A.closing();
  await A.finish();
});

test("the countdown in the 520 px bar: the seconds and the whole instruction; the goal takes the room left", async () => {
  const cases = [
    // [goal, whether the bar has to cut it]
    ["ماشین‌حساب را باز کن و ۱۲۳ ضربدر ۴۵ را حساب کن", true],
    ["Open the calculator and work out 123 times 45 for me", true],
    ["فایل را باز کن", false],
  ];
  for (const [goal, cut] of cases) {
    const A = await openAgent(env, { clock: "paused" });
    await A.eval(DRAWN);
    await env.control("script", { step: [ended({ status: "done" })] });
    await A.start(goal);
    const instruction = "۳… دستت را از موس و کیبورد بردار";
    await A.until("the countdown", async () => (await A.barText()).includes(instruction), { tick: 10 });
    const shown = async (part) => (await drawn(A, "#bar-text", part))?.shown;
    assert.equal(await shown(instruction), true, `${goal}: the instruction is whole`);
    assert.equal(await shown("» · ۳"), true, `${goal}: the quote's end and the seconds`);
    assert.equal(await shown(goal.slice(0, 8)), true, `${goal}: the goal's start`);
    const clipped = goal.length > 40;
    assert.equal(await shown(clipped ? goal.slice(0, 40) + "…" : goal), !cut, `${goal}: cut by the bar`);
    const box = await A.eval(() => {
      const t = document.getElementById("bar-text");
      return { oneLine: t.getBoundingClientRect().height < 30, inside: t.scrollWidth <= t.clientWidth };
    });
    assert.deepEqual(box, { oneLine: true, inside: true }, goal);
    if (cut) {
      // one ellipsis: the bar's own where it cuts; the clipped goal's "…" is in what is cut off
      const goalBox = await A.eval((g) => {
        const el = [...document.querySelectorAll("#bar-text *")].find((e) => e.textContent.startsWith(g));
        return { ellipsis: getComputedStyle(el).textOverflow, overflows: el.scrollWidth > el.clientWidth };
      }, goal.slice(0, 8));
      assert.deepEqual(goalBox, { ellipsis: "ellipsis", overflows: true }, goal);
    }
    await A.closing();
    await A.finish();
  }
});

const LONG_EN = "How to sort a list of numbers in Python quickly and correctly";
const LONG_FA = "چطور یک فهرست از عددها را در پایتون سریع و درست مرتب کنم؟ لطفاً";

test("the main page draws messages, titles, the card, the name and errors as written", async () => {
  const convs = [
    {
      id: "c1",
      title: LONG_EN,
      model: "velmar-pro",
      messages: [
        { role: "user", content: "C++?" },
        { role: "assistant", content: "Yes: C++20.\n\nC++ بهتره یا Java؟" },
        { kind: "task", tid: "t1", goal: "Open Notepad++!", state: "done", steps: ["شروع شد"], summary: "Done: 5535." },
      ],
    },
    { id: "c2", title: LONG_FA, model: "velmar-pro", messages: [{ role: "user", content: LONG_FA }] },
  ];
  const M = await openMain(env, { storage: { convs }, config: { account: { name: "J.R.R. Tolkien Jr.", credits: { available: 5 } } } });
  await M.entered();
  await M.eval(DRAWN);
  for (const [root, part] of [
    ["#msgs .bubble", "C++?"],
    ["#msgs .msg.bot", "Yes: C++20."],
    [".task-goal", "Open Notepad++!"],
    [".task-sum", "Done: 5535."],
    ["#who-name", "J.R.R. Tolkien Jr."],
  ]) {
    assert.equal((await drawn(M, root, part))?.order, part, `${root}: ${part}`);
  }
  assert.equal((await M.eval(() => __drawn(helloNode.querySelector("#hello-title"), "J.R.R.")))?.order, "J.R.R.");
  // a Persian sentence that begins with an English word stays Persian: it reads from the right
  // and ends at the left
  const persian = (await drawn(M, "#msgs .msg.bot", "C++ بهتره یا Java؟")).order;
  assert.ok(persian.startsWith("؟Java"), persian);

  // a title too long for the sidebar keeps its beginning, whichever its direction
  for (const [id, title] of [["c1", LONG_EN], ["c2", LONG_FA]]) {
    const t = `#conv-list .conv[data-id="${id}"] .t`;
    assert.equal((await drawn(M, t, title.slice(0, 12))).shown, true, `${title}: its beginning`);
    assert.equal((await drawn(M, t, title.slice(-6))).shown, false, `${title}: its end cut`);
  }

  // the service's error text in a toast
  await M.set({ fail: { save_download: "Disk full!" } });
  await env.control("script", { asset: [{ base64: "iVBORw0KGgo=", headers: { "Content-Type": "image/png" } }] });
  await M.eval(() => view("f00dfeed01", "image"));
  await M.until("the viewer", () => M.shown("#viewer"));
  await M.page.click("#viewer-save");
  await M.until("the failure's toast", async () => (await M.toast()) === "ذخیره نشد: Disk full!");
  assert.equal((await drawn(M, "#toast", "Disk full!")).order, "Disk full!");
  await M.finish();

  // and on the sign-in screen
  const N = await openMain(env, { script: { me: [{ status: 500, body: { error: "Maintenance (back at 10:00)." } }] } });
  await N.until("the entry's error", () => N.loginError());
  await N.eval(DRAWN);
  assert.equal((await drawn(N, "#login-err", "Maintenance (back at 10:00).")).order, "Maintenance (back at 10:00).");
  await N.finish();
});
