// --- page functions ---

const $ = (id) => document.getElementById(id);
const text = (v) => (v == null ? "" : String(v));
// A member of a progress record that the main window reads as text; any other value the
// service sent is read as absent, so a record never carries the service's nesting to the bridge.
const field = (v) => (typeof v === "string" ? v : undefined);

function clip(t, n) {
  const s = text(t);
  return s.length > n ? s.slice(0, n) + "…" : s;
}

// Answers whether the record was taken; nobody waits for it.
function report(detail) {
  return invoke("report", { detail }).then(
    () => true,
    (e) => {
      console.error("report:", e);
      return false;
    },
  );
}

// The closing record of an "agent-start": the main window's card runs until one arrives, so a
// refused one is followed by the smallest record that ends the card.
function reportEnd(detail) {
  report(detail).then((taken) => {
    if (!taken) report({ type: "error", text: T.stopped });
  });
}

function watch(on) {
  return invoke("watch", { on }).catch((e) => console.error("watch:", e));
}

function frame(on) {
  return invoke("frame", { on }).catch((e) => console.error("frame:", e));
}

async function mode(face) {
  if (face !== "hidden") document.body.dataset.mode = face;
  try {
    await invoke("set_mode", { mode: face });
  } catch (e) {
    console.error("set_mode:", e);
  }
}

// The bar's line, a text or its parts (see `filled`): the program's own words always show
// whole, and a text from outside takes the room that is left, cut with an ellipsis.
function barText(t) {
  const words = (p) => {
    const span = document.createElement("span");
    span.textContent = p;
    return span;
  };
  $("bar-text").replaceChildren(...(Array.isArray(t) ? t : [t]).map((p) => (typeof p === "string" ? words(p) : p)));
}

// --- dialogs ---

async function dialog({ title, text: body = "", yes, no, input = false, shot = null, list = null }) {
  S.dialogOpen = true;
  await watch(false);
  $("dlg-title").textContent = title;
  // The text: the program's own, its parts (see `filled`), or one text from outside that
  // is the whole paragraph and gives it its direction.
  const p = $("dlg-text");
  const outside = body instanceof Node;
  p.replaceChildren(...(Array.isArray(body) ? body : [outside ? body : text(body)]));
  if (outside) p.dir = body.dir;
  else p.removeAttribute("dir");
  p.hidden = !p.textContent;
  const ul = $("dlg-list");
  ul.replaceChildren();
  for (const item of list || []) {
    const li = document.createElement("li");
    li.textContent = item;
    ul.append(li);
  }
  ul.hidden = !list;
  $("dlg-yes").textContent = yes;
  $("dlg-no").textContent = no;
  const field = $("dlg-input");
  field.hidden = !input;
  if (input) field.value = "";
  const canvas = $("dlg-canvas");
  canvas.hidden = !shot;
  if (shot) await drawShot(canvas, shot);
  await mode("dialog");
  (input ? field : $("dlg-yes")).focus();
  return new Promise((resolve) => {
    S.dialogResolve = async (value) => {
      S.dialogResolve = null;
      if (S.task) {
        await mode("bar");
        await grace(DIALOG_COUNTDOWN);
      }
      S.dialogOpen = false;
      resolve(value);
    };
    // A stop that came while the dialog was being drawn found nothing to settle.
    if (S.stop) settleDialog(false);
  });
}

function settleDialog(value) {
  const settle = S.dialogResolve;
  if (settle) settle(value);
}

function answerYes() {
  const field = $("dlg-input");
  settleDialog(field.hidden ? true : field.value.trim() || T.noAnswer);
}

function drawShot(canvas, shot) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      canvas.width = shot.w;
      canvas.height = shot.h;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0, shot.w, shot.h);
      const a = shot.a || {};
      if (typeof a.x === "number") {
        g.beginPath();
        g.strokeStyle = "#f26a1b";
        g.lineWidth = Math.max(3, shot.w / 300);
        g.arc(a.x, a.y, Math.max(18, shot.w / 45), 0, 2 * Math.PI);
        g.stroke();
      }
      resolve();
    };
    img.onerror = () => resolve();
    img.src = "data:image/jpeg;base64," + shot.jpeg;
  });
}

// The confirmation text as parts (see `filled`); what will be typed and the keys read left to
// right, as they are typed.
function confirmText(a, el) {
  const name = text(el && el.name);
  const what = text(a.target) || name;
  if (a.type === "type") {
    const lines = [T.typeIntro, "\n«", isolated(text(a.text), "ltr"), "»"];
    if (what) lines.push("\n" + T.typeIn, isolated(what));
    return lines;
  }
  if (a.type === "key") {
    const on = what ? [" (", isolated(what), ")"] : [];
    return [T.keyIntro, isolated(text(a.keys), "ltr"), T.keyPress, ...on, T.keyWarning];
  }
  const lines = [T.actionIntro, ...actionParts(a)];
  if (name && name !== text(a.target)) lines.push("\n", ...filled(T.elementName, name));
  lines.push("\n" + T.warning);
  return lines;
}

async function ensureConsent() {
  if (store.text("consent")) return true;
  const ok = await dialog({ title: T.consentTitle, list: T.consent, yes: T.agree, no: T.disagree });
  if (!ok) return false;
  store.setText("consent", "1");
  return true;
}
