// --- chat and task cards ---

function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
}

// The first 60 UTF-16 units, never ending in half of a pair.
function titleOf(text) {
  let title = String(text).slice(0, TITLE_LEN);
  if (/[\uD800-\uDBFF]$/.test(title)) title = title.slice(0, -1);
  return title.trim();
}

function ensureConv(title) {
  if (!S.cur) {
    S.cur = { id: newId(), title: titleOf(title), model: $("#chat-model").value, messages: [] };
    S.convs.unshift(S.cur);
  } else {
    const at = S.convs.indexOf(S.cur);
    if (at > 0) S.convs.splice(at, 1);
    if (at !== 0) S.convs.unshift(S.cur);
  }
  return S.cur;
}

// Stores the list; the sidebar is drawn again only when the list was cut to what is kept (the
// callers that change the list draw it themselves).
function saveConvs() {
  const t0 = performance.now();
  const cut = S.convs.length > CONVS_KEPT;
  S.convs = S.convs.slice(0, CONVS_KEPT);
  const parts = S.convs.map(convJson);
  const all = listJson(parts);
  if (store.setText("convs", all)) {
    storedConvs = new Map(S.convs.map((c, i) => [c, parts[i]]));
    roomFits = Math.max(roomFits, all.length);
  } else {
    fitConvs(parts, all.length);
  }
  if (cut) renderConvs();
  saveMs = performance.now() - t0;
}

// The stored conversations' texts are written while the page is idle after the entry, so that
// the first save (the person's first message) costs only what changed, as later ones do.
function warmConvJson(convs) {
  const idle = window.requestIdleCallback ?? ((run) => setTimeout(() => run({ timeRemaining: () => 5 }), 0));
  let i = 0;
  const step = (deadline) => {
    while (i < convs.length && deadline.timeRemaining() > 1) convJson(convs[i++]);
    if (i < convs.length) idle(step);
  };
  idle(step);
}

// The JSON text of a list whose entries are already JSON texts.
const listJson = (parts) => "[" + parts.join(",") + "]";

// A conversation's JSON text, exactly as JSON.stringify writes it. A chat message's text is
// kept from the last save while its role and content are the same, so a long conversation
// costs only what changed since; cards are small and written again each time.
const entryJson = new WeakMap(); // chat message -> { role, content, json }
const HOLE = "\u0000"; // stands for the messages while the rest is written
const HOLE_JSON = JSON.stringify(HOLE);
function convJson(c) {
  const head = JSON.stringify(c, function (k, v) {
    return this === c && k === "messages" ? HOLE : v;
  });
  // only the member itself reads so: a quotation mark inside a text is escaped
  const at = head.indexOf('"messages":' + HOLE_JSON) + '"messages":'.length;
  const parts = c.messages.map((e) => {
    if (!e || typeof e !== "object" || e.kind === "task") return JSON.stringify(e) ?? "null";
    const was = entryJson.get(e);
    if (was && was.role === e.role && was.content === e.content) return was.json;
    const json = JSON.stringify(e);
    entryJson.set(e, { role: e.role, content: e.content, json });
    return json;
  });
  return head.slice(0, at) + listJson(parts) + head.slice(at + HOLE_JSON.length);
}

// The storage refused the whole list. The current conversation comes first, then the others in
// list order, each stored when it fits beside those before it: as it is now, else as the
// storage holds it (what was stored of a conversation stays until a newer copy fits); one that
// fits in neither form is left out without taking another's place. Memory keeps every
// conversation: what is left out stays until the program closes. What the storage took before
// and what it refused in this save tell most answers without writing (a list at least as long
// as one refused is refused).
function fitConvs(parts, refused) {
  const at = new Map(S.convs.map((c, i) => [c, i]));
  const order = S.cur && at.has(S.cur) ? [S.cur, ...S.convs.filter((c) => c !== S.cur)] : S.convs;
  const storedForm = (c) => {
    const form = storedConvs.get(c);
    return typeof form === "function" ? form() : form;
  };
  for (;;) {
    const kept = new Map(); // conversation -> the text it is stored as
    let size = 2; // "[]"
    let written = false;
    const value = () => listJson(S.convs.filter((c) => kept.has(c)).map((c) => kept.get(c)));
    const fits = (c, form) => {
      const more = size + form.length + (kept.size ? 1 : 0);
      if (more >= refused) return false;
      kept.set(c, form);
      if (more <= roomFits) {
        written = false;
      } else if (store.setText("convs", value())) {
        roomFits = more;
        written = true;
      } else {
        refused = more;
        kept.delete(c);
        return false;
      }
      size = more;
      return true;
    };
    for (const c of order) {
      const now = parts[at.get(c)];
      if (fits(c, now)) continue;
      const was = storedForm(c);
      if (was !== undefined && was !== now) fits(c, was);
    }
    if (!written && !store.setText("convs", value())) {
      // the storage took less than before: try again below this size, or give up on an empty list
      refused = size;
      roomFits = Math.min(roomFits, size - 1);
      if (!kept.size) return;
      continue;
    }
    const current = (c) => kept.get(c) === parts[at.get(c)];
    const tooBig = S.convs.filter((c) => !current(c) && parts[at.get(c)].length + 2 >= refused && !toldTooBig.has(c));
    const dropped = S.convs.some((c) => !kept.has(c) && storedConvs.has(c) && !tooBig.includes(c));
    for (const c of tooBig) toldTooBig.add(c);
    if (tooBig.length) toast(T.convTooBig);
    else if (dropped) toast(T.convsDropped);
    storedConvs = kept;
    return;
  }
}

function renderConvs() {
  $("#conv-list").innerHTML = S.convs
    .map(
      (c) =>
        `<div class="conv${c === S.cur ? " on" : ""}" data-id="${esc(c.id)}">` +
        `<button type="button" class="t"${dirAttr(c.title || T.newChat)}>${esc(c.title || T.newChat)}</button>` +
        `<button type="button" class="x" title="${esc(T.remove)}">${icon("trash")}</button></div>`,
    )
    .join("");
}

function openConv(id) {
  S.cur = S.convs.find((c) => c.id === id) || null;
  renderConvs();
  renderMsgs();
}

function removeConv(id) {
  S.convs = S.convs.filter((c) => c.id !== id);
  if (S.cur && S.cur.id === id) S.cur = null;
  saveConvs();
  renderConvs();
  renderMsgs();
}

function helloEl() {
  return helloNode;
}

function helloChips() {
  const chip = (mode, text) =>
    `<button type="button" class="chip" data-m="${mode}" data-t="${esc(text)}">` +
    `${icon(mode === "pc" ? "monitor" : "sparkle")}<span>${esc(text)}</span></button>`;
  const chips = T.chips.chat.map((t) => chip("chat", t));
  if (S.pcAllowed) chips.push(...T.chips.pc.map((t) => chip("pc", t)));
  $("#hello-chips", helloNode).innerHTML = chips.join("");
}

function msgEl(m) {
  const el = document.createElement("div");
  if (m.role === "user") {
    el.className = "msg user";
    const bubble = document.createElement("div");
    bubble.className = "bubble";
    setOutside(bubble, String(m.content ?? ""));
    el.append(bubble);
  } else {
    el.className = "msg bot";
    paintReply(el, m);
  }
  entryEls.set(m, el);
  return el;
}

const TYPING = '<span class="typing"><i></i><i></i><i></i></span>';
const painted = new WeakMap(); // reply element -> { head, tail }: its finished text, the growing block's box
const GROUP = 16;

function markup(html) {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  return tpl.content;
}

// Where the text can be cut so that `md` of the two parts joined is `md` of the whole: right
// after a closing fence, or after a blank line outside code (it ends every list, paragraph and
// inline span). The last such place at or after `from`, which must itself be one.
function blockEnd(text, from) {
  let cut = from;
  let code = false;
  for (let i = from; ; ) {
    const fence = text.indexOf("```", i);
    const end = fence < 0 ? text.length : fence;
    if (!code) {
      const blank = /(?:^|\n)[^\S\n]*\n/g;
      const prose = text.slice(i, end);
      // the line feed that ends a blank line may begin the next one
      for (let m; (m = blank.exec(prose)); blank.lastIndex = Math.max(m.index + 1, m.index + m[0].length - 1))
        cut = i + m.index + m[0].length;
    }
    if (fence < 0) return cut;
    code = !code;
    i = fence + 3;
    if (!code) cut = i;
  }
}

// A growing reply changes only at its end: its finished blocks stay as drawn and only the
// last, growing block is drawn again, so each frame costs the new text, not the whole reply.
// Finished blocks sit in groups of `GROUP` and the growing block in a box of its own: a box
// that did not change keeps its layout, so a frame lays out the growing block, the group
// that last grew and one box per group, never every block of a long reply. The boxes have
// no edges of their own, so the blocks' margins meet through them as if they were not there.
function paintReply(el, m) {
  const text = String(m.content ?? "");
  if (!text) {
    painted.delete(el);
    el.innerHTML = TYPING;
    return;
  }
  let done = painted.get(el);
  if (!done || !text.startsWith(done.head) || done.tail.parentNode !== el) {
    el.replaceChildren();
    done = { head: "", tail: document.createElement("div") };
    painted.set(el, done);
    el.append(done.tail);
  }
  const cut = blockEnd(text, done.head.length);
  if (cut > done.head.length) {
    let group = done.tail.previousElementSibling;
    for (const block of [...markup(md(text.slice(done.head.length, cut))).children]) {
      if (!group || group.childElementCount >= GROUP) {
        group = document.createElement("div");
        done.tail.before(group);
      }
      group.append(block);
    }
    done.head = text.slice(0, cut);
  }
  morph(done.tail, markup(md(text.slice(cut))));
}

// Blocks carry their direction as an attribute: one whose attributes are alike is the same
// block, its text only grown.
const sameAttributes = (a, b) =>
  a.attributes.length === b.attributes.length && [...a.attributes].every((x) => b.getAttribute(x.name) === x.value);

// Makes `into` hold what `from` holds, changing only what differs: the growing block's text
// that did not change keeps its shaping and layout, and only the new letters are laid out.
function morph(into, from) {
  let a = into.firstChild;
  let b = from.firstChild;
  while (a && b && a.isEqualNode(b)) {
    a = a.nextSibling;
    b = b.nextSibling;
  }
  if (a && b && !a.nextSibling && !b.nextSibling) {
    if (a.nodeType === Node.TEXT_NODE && b.nodeType === Node.TEXT_NODE) {
      if (b.data.startsWith(a.data)) a.appendData(b.data.slice(a.data.length));
      else a.data = b.data;
      return;
    }
    if (a.nodeType === Node.ELEMENT_NODE && b.nodeType === Node.ELEMENT_NODE && a.localName === b.localName && sameAttributes(a, b)) {
      morph(a, b);
      return;
    }
  }
  while (a) {
    const next = a.nextSibling;
    a.remove();
    a = next;
  }
  while (b) {
    const next = b.nextSibling;
    into.append(b);
    b = next;
  }
}

// A conversation is drawn in boxes of `DRAW_BATCH` entries counted from its end. The boxes that
// fill the list and a screenful more are drawn at once; the others are held empty at an
// estimated height, so that the scrollbar stands for the whole conversation from the start,
// and are drawn as they come near the view (`drawNear`).
function renderMsgs() {
  const list = $("#msgs");
  list.replaceChildren();
  shownConv = S.cur;
  const entries = S.cur ? S.cur.messages : [];
  if (!entries.length) list.append(helloEl());
  const boxes = [];
  for (let to = entries.length; to > 0; to -= DRAW_BATCH) {
    const box = batchEl();
    box.classList.add("held");
    held.set(box, entries.slice(Math.max(0, to - DRAW_BATCH), to));
    boxes.unshift(box);
  }
  list.append(...boxes);
  let filled = 0;
  for (let i = boxes.length - 1; i >= 0 && (i === boxes.length - 1 || filled < 2 * list.clientHeight); i--) filled += drawBox(boxes[i]);
  for (const box of boxes) if (held.has(box)) box.style.blockSize = `${estimate(held.get(box))}px`;
  list.scrollTop = list.scrollHeight;
}

// Makes the entries' elements, hands them to `put` to place in the list, then scrolls each
// card's steps to their end.
function drawEntries(entries, put) {
  const els = entries.map((e) => (e && e.kind === "task" ? taskEl(e) : msgEl(e || {})));
  put(...els);
  for (const steps of els.map((el) => $(".steps", el)).filter(Boolean)) steps.scrollTop = steps.scrollHeight;
}

// A box lays itself out alone, so drawing one costs its own entries whatever is drawn already;
// once drawn it keeps its size and is skipped while far from view (see .batch), so a long
// conversation drawn in full costs what is shown.
function batchEl() {
  const box = document.createElement("div");
  box.className = "batch";
  return box;
}

// A drawn box's size is kept for the time it is skipped: measured once here, then as last shown.
function keepSize(box) {
  const pad = getComputedStyle(box);
  const inner = box.getBoundingClientRect().height - parseFloat(pad.paddingTop) - parseFloat(pad.paddingBottom);
  box.style.containIntrinsicBlockSize = `auto ${inner}px`;
  box.classList.add("kept");
}

// An entry's height is estimated from its kind and the length of its text, by what the entries
// of that kind drawn so far took per character: the room from its top to the next one's,
// for a text of `ENTRY_CHARS` more characters than it holds (its frame and spacing).
const kindOf = (e) => (e && e.kind === "task" ? "task" : e && e.role === "user" ? "user" : "bot");
function weightOf(e) {
  const text = e && e.kind === "task" ? [e.goal, e.summary].join("") : e && e.content;
  return ENTRY_CHARS + String(text ?? "").length;
}

function estimate(entries) {
  const all = Object.values(entryRoom).reduce((a, r) => ({ px: a.px + r.px, chars: a.chars + r.chars }), { px: 0, chars: 0 });
  const perChar = (r) => (r.chars ? r.px / r.chars : all.chars ? all.px / all.chars : PX_PER_CHAR);
  return entries.reduce((px, e) => px + perChar(entryRoom[kindOf(e)]) * weightOf(e), 0);
}

// Draws a held box's entries and learns from what each took; answers the box's height.
function drawBox(box) {
  const entries = held.get(box);
  held.delete(box);
  box.classList.remove("held");
  box.style.blockSize = "";
  drawEntries(entries, (...els) => box.append(...els));
  const whole = box.getBoundingClientRect();
  // a list not shown lays nothing out and teaches nothing
  if (whole.height) {
    const tops = [...box.children].map((el, i) => (i ? el.getBoundingClientRect().top : whole.top));
    tops.push(whole.bottom);
    entries.forEach((e, i) => {
      const room = entryRoom[kindOf(e)];
      room.px += tops[i + 1] - tops[i];
      room.chars += weightOf(e);
    });
  }
  keepSize(box);
  return whole.height;
}

// Draws the held boxes within a screenful of the view, keeping what the person sees in place:
// the first drawn element in view stays where it was on the screen. What the boxes drawn
// above it differ from their estimates is taken up by the held boxes further up, out of
// sight, so the scroll position and the scrollbar's extent stay as they were (an animated
// scroll or a drag of the scrollbar goes on undisturbed); only near the start, with no held
// box above, does the scroll move instead.
function drawNear() {
  const list = $("#msgs");
  const boxes = list.children;
  if (!list.clientHeight) return;
  for (;;) {
    const view = list.getBoundingClientRect();
    const reach = list.clientHeight;
    const rect = (i) => boxes[i].getBoundingClientRect();
    // the first box that ends below the top of the reach
    let lo = 0;
    for (let hi = boxes.length; lo < hi; ) {
      const mid = (lo + hi) >> 1;
      if (rect(mid).bottom < view.top - reach) lo = mid + 1;
      else hi = mid;
    }
    const near = [];
    let anchor = null;
    let inView = null;
    for (let i = lo; i < boxes.length; i++) {
      const r = rect(i);
      if (r.top > view.bottom + reach) break;
      if (held.has(boxes[i])) near.push(boxes[i]);
      if (r.bottom > view.top && r.top < view.bottom) {
        inView ??= boxes[i];
        if (!anchor && !held.has(boxes[i])) anchor = boxes[i];
      }
    }
    if (!near.length) return;
    anchor ??= inView ?? near[0];
    const was = anchor.getBoundingClientRect().top;
    for (const box of near) drawBox(box);
    let shift = anchor.getBoundingClientRect().top - was;
    for (let el = anchor.previousElementSibling; el && Math.abs(shift) >= 0.5; el = el.previousElementSibling) {
      if (!held.has(el)) continue;
      const h = el.getBoundingClientRect().height;
      el.style.blockSize = `${Math.max(0, h - shift)}px`;
      shift -= h - el.getBoundingClientRect().height;
    }
    if (Math.abs(shift) >= 0.5) list.scrollTop += shift;
  }
}

// The last `count` entries of the current conversation were just added: they are drawn at once
// in the last box (the rest of a shown conversation stays as drawn), and storing them waits
// until they are painted.
function appended(conv, count) {
  const list = $("#msgs");
  if (shownConv !== conv || conv.messages.length === count) renderMsgs();
  else {
    let box = list.lastElementChild;
    if (!box || !box.classList.contains("batch") || held.has(box) || box.childElementCount + count > DRAW_BATCH) {
      box = batchEl();
      list.append(box);
    }
    drawEntries(conv.messages.slice(-count), (...els) => box.append(...els));
    list.scrollTop = list.scrollHeight;
  }
  renderConvs();
  requestAnimationFrame(() => setTimeout(saveConvs, 0));
}

function nearEnd() {
  const list = $("#msgs");
  return list.scrollHeight - list.scrollTop - list.clientHeight < FOLLOW_PX;
}

// Follows the end of the list. Callers that change the list measure `near` before they draw:
// a draw that adds much at once must not decide that a person at the end had scrolled away.
function scrollDown(near = nearEnd()) {
  const list = $("#msgs");
  if (near) list.scrollTop = list.scrollHeight;
}

// Markdown of assistant text: only fences, lists, headings, paragraphs, inline code and bold.
const BULLET = /^\s*[-*•](\s+[^]*)$/;
const NUMBERED = /^\s*[0-9۰-۹]+[.)](\s+[^]*)$/;
const HEADING = /^#{1,4}(\s+[^]*)$/;
const BREAKS = /[\r\u2028\u2029]/;

function md(text) {
  return String(text ?? "")
    .split("```")
    .map((piece, i) => (i % 2 ? mdCode(piece) : mdProse(piece)))
    .join("");
}

function mdCode(piece) {
  const tag = /^[A-Za-z0-9_-]*\n/.exec(piece);
  return `<pre><code>${esc(tag ? piece.slice(tag[0].length) : piece)}</code></pre>`;
}

// The direction of a block from its escaped text (the entities' names are no letters).
const blockDir = (html) => dirAttr(html.replace(/&[#\w]+;/g, ""));

function mdInline(text) {
  return text.replace(/`([^`]+)`/g, "<code>$1</code>").replace(/\*\*([^*]+)\*\*/g, "<b>$1</b>");
}

// The text after a marker, when the line is an item or heading of that marker.
function marked(re, line) {
  const m = re.exec(line);
  return m && !BREAKS.test(m[1]) ? m[1].replace(/^\s+/, "") : null;
}

function mdProse(piece) {
  let out = "";
  let list = null;
  let para = [];
  const flush = () => {
    if (para.length) out += `<p${blockDir(para.join("\n"))}>${mdInline(para.join("<br>"))}</p>`;
    para = [];
  };
  const close = () => {
    if (list) out += `</${list}>`;
    list = null;
  };
  for (const line of esc(piece).split("\n")) {
    const bullet = marked(BULLET, line);
    const numbered = bullet === null ? marked(NUMBERED, line) : null;
    if (bullet !== null || numbered !== null) {
      const kind = bullet !== null ? "ul" : "ol";
      flush();
      if (list !== kind) {
        close();
        out += `<${kind}>`;
        list = kind;
      }
      out += `<li${blockDir(bullet ?? numbered)}>${mdInline(bullet ?? numbered)}</li>`;
      continue;
    }
    close();
    const heading = marked(HEADING, line);
    if (heading !== null) {
      flush();
      out += `<h4${blockDir(heading)}>${mdInline(heading)}</h4>`;
    } else if (!line.trim()) {
      flush();
    } else {
      para.push(line);
    }
  }
  flush();
  close();
  return out;
}

function autosize() {
  const input = $("#input");
  input.style.height = "auto";
  input.style.height = Math.min(input.scrollHeight, INPUT_MAX_PX) + "px";
}

function setMode(m) {
  S.mode = m === "pc" && S.pcAllowed ? "pc" : "chat";
  const pc = S.mode === "pc";
  for (const b of $$("#mode [data-mode]")) b.classList.toggle("on", b.dataset.mode === S.mode);
  $("#composer").classList.toggle("pc", pc);
  $("#mode-note").hidden = !pc;
  $("#input").placeholder = pc ? T.pcPlaceholder : T.chatPlaceholder;
  $("#chat-model").disabled = pc;
  paintSend();
}

function paintSend() {
  const stop = !!S.streaming || (!!S.task && S.mode === "pc");
  const b = $("#send");
  b.innerHTML = icon(stop ? "stop" : "send");
  b.title = stop ? T.stop : T.send;
}

async function checkComputer() {
  try {
    await api("/api/v1/agent/quote");
    S.pcAllowed = true;
  } catch {
    S.pcAllowed = false;
  }
  $("#mode").hidden = !S.pcAllowed;
  $("#st-pc-state").textContent = S.pcAllowed ? T.pcOpen : T.pcClosed;
  if (!S.pcAllowed) setMode("chat");
}

async function send() {
  const input = $("#input");
  const text = input.value.trim();
  if (!text || S.streaming || (S.mode === "pc" && S.task)) return;
  input.value = "";
  autosize();
  if (S.mode === "pc") {
    await startTask(text);
    return;
  }
  const conv = ensureConv(text);
  conv.messages.push({ role: "user", content: text });
  const reply = { role: "assistant", content: "" };
  conv.messages.push(reply);
  appended(conv, 2);
  const model = $("#chat-model").value;
  store.set("m-chat", model);
  const messages = conv.messages
    .filter((e) => e && e.kind !== "task" && e !== reply)
    .slice(-HISTORY)
    .map((e) => ({ role: e.role, content: e.role === "assistant" && !e.content ? T.empty : e.content }));
  const cancel = new AbortController();
  S.streaming = cancel;
  paintSend();
  // Pieces can come far faster than frames: draw the latest reply once per frame. What has
  // arrived is stored as it grows, so a closed window keeps it.
  let frame = 0;
  let saving = 0;
  const draw = () => {
    frame = 0;
    showReply(reply);
  };
  try {
    await chatStream({ model, messages, stream: true }, cancel.signal, (whole) => {
      reply.content = whole;
      if (!frame) frame = requestAnimationFrame(draw);
      if (!saving)
        saving = setTimeout(() => {
          saving = 0;
          saveConvs();
        }, Math.max(SAVE_MS, SAVE_SHARE * saveMs));
    });
  } catch (e) {
    if (!cancel.signal.aborted) {
      reply.content += (reply.content ? "\n\n" : "") + T.warn(errText(e));
      if (e && e.status === 402) toast(T.noCredit);
    }
  }
  if (frame) cancelAnimationFrame(frame);
  clearTimeout(saving);
  S.streaming = null;
  paintSend();
  if (!reply.content) reply.content = T.empty;
  showReply(reply);
  saveConvs();
  refreshMe();
}

function showReply(reply) {
  const el = entryEls.get(reply);
  if (!el || !el.isConnected) return;
  const near = nearEnd();
  paintReply(el, reply);
  scrollDown(near);
}

function taskEl(card) {
  const state = String(card.state);
  const run = state === "run";
  const label = Object.prototype.hasOwnProperty.call(T.cardState, state) ? T.cardState[state] : state;
  const steps = Array.isArray(card.steps) ? card.steps : [];
  const el = document.createElement("div");
  el.className = `task st-${state.replace(/[^a-z]/g, "")}`;
  el.dataset.tid = String(card.tid);
  el.innerHTML =
    `<div class="task-head"><span class="task-ic">${icon("monitor")}</span>` +
    `<div class="task-t"><b>${esc(T.pcTitle)}</b><div class="task-goal"${dirAttr(card.goal)}>${esc(card.goal)}</div></div>` +
    `<span class="pill">${run ? SPIN : ""}${esc(label)}</span></div>` +
    `<ol class="steps">${steps.map((s) => `<li>${esc(s)}</li>`).join("")}</ol>` +
    (card.summary ? `<div class="task-sum"${dirAttr(card.summary)}>${esc(card.summary)}</div>` : "") +
    (run
      ? `<div class="task-foot"><button type="button" class="btn ghost small" data-stop>${icon("stop")}${esc(T.stop)}</button></div>`
      : "");
  return el;
}

function paintTask(card) {
  const shown = $$("#msgs .task").find((el) => el.dataset.tid === String(card.tid));
  if (!shown) return;
  const near = nearEnd();
  const el = taskEl(card);
  shown.replaceWith(el);
  const steps = $(".steps", el);
  steps.scrollTop = steps.scrollHeight;
  scrollDown(near);
}

async function startTask(goal) {
  const conv = ensureConv(goal);
  conv.messages.push({ role: "user", content: goal });
  const card = { kind: "task", tid: newId(), goal, state: "run", steps: [T.preparing], summary: "" };
  conv.messages.push(card);
  S.task = card;
  runningTask.set(card.tid);
  appended(conv, 2);
  paintSend();
  try {
    await invoke("agent_start", { goal, key: S.key });
  } catch (e) {
    if (S.task === card) finishTask({ type: "error", text: errText(e) });
  }
}

function onAgent(record) {
  const r = record && typeof record === "object" ? record : {};
  const card = S.task;
  if (!card) {
    // The page loaded again hears how its task ended before it has read the conversations.
    if (!convsRead && (r.type === "done" || r.type === "error")) earlyClose = r;
    return;
  }
  if (r.type === "started") {
    card.steps = [T.started];
  } else if (r.type === "status") {
    if (typeof r.text === "string" && r.text && r.text !== card.steps[card.steps.length - 1]) {
      card.steps.push(r.text);
      if (card.steps.length > STEPS_KEPT) card.steps.shift();
    }
  } else if (r.type === "done" || r.type === "error") {
    finishTask(r);
    return;
  } else {
    return;
  }
  paintTask(card);
}

function finishTask(record) {
  const card = S.task;
  if (!card) return;
  const r = record || {};
  const ends = ["done", "failed", "stopped"];
  card.state = r.type === "error" ? "failed" : ends.includes(r.status) ? r.status : "done";
  const said = (v) => (typeof v === "string" ? v : "");
  card.summary = said(r.summary) || said(r.text);
  S.task = null;
  runningTask.set(null);
  saveConvs();
  paintTask(card);
  paintSend();
  refreshMe();
}

function stopTask() {
  invoke("agent_stop").catch(() => {});
}

function wireChat() {
  const input = $("#input");
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      send();
    }
  });
  input.addEventListener("input", autosize);
  // The press that sends turns the button into stop: the second press of a double click
  // must not stop what the first one started.
  let sentAt = -Infinity;
  $("#send").addEventListener("click", () => {
    if (performance.now() - sentAt < DOUBLE_PRESS_MS) return;
    if (S.streaming) S.streaming.abort();
    else if (S.mode === "pc" && S.task) stopTask();
    else {
      sentAt = performance.now();
      send();
    }
  });
  for (const b of $$("#mode [data-mode]")) {
    b.addEventListener("click", () => {
      setMode(b.dataset.mode);
      input.focus();
    });
  }
  $("#chat-model").addEventListener("change", (e) => store.set("m-chat", e.target.value));
  $("#new-chat").addEventListener("click", () => {
    S.cur = null;
    renderConvs();
    renderMsgs();
    input.focus();
  });
  $("#conv-list").addEventListener("click", (e) => {
    const row = e.target.closest(".conv");
    if (!row) return;
    if (e.target.closest(".x")) removeConv(row.dataset.id);
    else openConv(row.dataset.id);
  });
  $("#msgs").addEventListener("click", (e) => {
    if (e.target.closest("[data-stop]")) stopTask();
  });
  // Scrolled (drawn before the frame shows it) or made taller: the held boxes it brought near.
  $("#msgs").addEventListener("scroll", drawNear, { passive: true });
  // A resize is taken up in the next frame: drawing inside the observer's callback can resize
  // the list again before the frame, which the engine reports as an undelivered loop.
  let resized = 0;
  new ResizeObserver(() => {
    resized ||= requestAnimationFrame(() => {
      resized = 0;
      drawNear();
    });
  }).observe($("#msgs"));
  $("#hello-chips", helloNode).addEventListener("click", (e) => {
    const chip = e.target.closest(".chip");
    if (!chip) return;
    setMode(chip.dataset.m);
    input.value = chip.dataset.t;
    autosize();
    input.focus();
  });
}

boot();
