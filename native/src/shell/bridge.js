// The host bridge: the one global object every page gets before its own scripts.
// Calls go to the native side over the script message handler "__host"; the native side
// answers with the JSON text {"ok": value} or {"err": text}. Events come back through
// the hidden deliverer, only for the listeners the native side has accepted.
(() => {
  "use strict";
  // WebKit's script message handler, or the channel a backend without one injects first.
  const channel = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__host) ||
    window.__HOST_CHANNEL__;
  // Replaced by the window framework with the service origin as a JSON string.
  const serviceOrigin = "@VELMAR_SERVICE_ORIGIN@";

  // Long texts and bytes go ahead of their call in parts of at most PART characters, so
  // the native side never holds its loop long for one message nor parses a long text: a
  // part is a one-line JSON header naming its call, then the slice as it stands.
  // A part goes out only when all but WINDOW - 1 of the earlier ones are answered: posted
  // all at once, they would reach the native loop as one long turn of work. The first part
  // of a text or bytes tells its length, which the native side may refuse at once: nothing
  // more goes out before it is answered.
  const PART = 1 << 18;
  const WINDOW = 4;
  const post = (text) => channel.postMessage(text);
  const ignore = () => {};
  const answerOf = (text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
    return reply.ok;
  };
  const errorText = (e) => (e && e.message !== undefined ? e.message : String(e));
  // Each yields [header, slice] pairs.
  function* textParts(value) {
    for (let at = 0; at < value.length;) {
      let end = Math.min(at + PART, value.length);
      // A pair of surrogates is never cut in two.
      const last = value.charCodeAt(end - 1);
      if (end < value.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      const header = { end: end === value.length };
      if (at === 0) header.of = value.length;  // room is made once for the whole text
      yield [header, value.slice(at, end)];
      at = end;
    }
  }
  function* byteParts(bytes) {
    const step = (PART / 4) * 3;  // whole Base64 groups: each part decodes alone
    for (let at = 0; at < bytes.length; at += step) {
      const chunk = bytes.subarray(at, Math.min(at + step, bytes.length));
      let binary = "";
      for (let i = 0; i < chunk.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, chunk.subarray(i, i + 0x8000));
      }
      const header = { bytes: true };
      if (at === 0) header.of = bytes.length;
      yield [header, btoa(binary)];
    }
  }

  // Calls with parts go out one after another, so the native side holds the parts of one
  // call at a time; every other call goes at once, its parts named by the call's id.
  let sending = Promise.resolve();
  let lastCall = 0;
  const postWithParts = (parts, body) => {
    const run = sending.then(async () => {
      const id = ++lastCall;
      const open = [];
      let seq = 0;
      let refusal = null;
      for (const [header, slice] of parts) {
        const taken = post(`${JSON.stringify({ call: id, seq, ...header })}\n${slice}`)
          .then(answerOf);
        taken.catch((e) => { refusal = refusal || { e }; });
        open.push(taken);
        seq += 1;
        const room = header.of === undefined ? WINDOW - 1 : 0;
        while (open.length > room) await open.shift().catch(ignore);
        // A refused part refuses its call: the rest stays unsent.
        if (refusal) break;
      }
      await Promise.allSettled(open);
      // Sent in any case: it ends the call's parts on the native side. The id leads, so a
      // call too large to be read still ends them.
      const answer = post(`{"call":${id},"parts":${seq},${body.slice(1)}`);
      if (!refusal) return { answer };
      answer.catch(ignore);
      // The first refusal tells why: the native side may not know which call a part it
      // could not read belonged to.
      return { answer: Promise.reject(refusal.e) };
    });
    sending = run.catch(ignore);
    return run.then((sent) => sent.answer);
  };
  const plainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v) &&
    Object.getPrototypeOf(v) === Object.prototype;

  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject("the host bridge is not connected");
    let answer;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // Copied now: the caller may reuse its buffer while the parts go out.
        const bytes = new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer,
          args instanceof ArrayBuffer ? 0 : args.byteOffset, args.byteLength).slice();
        answer = postWithParts(byteParts(bytes), JSON.stringify({ cmd: String(cmd), bytes: true }));
      } else {
        const all = args === undefined ? {} : args;
        const long = plainObject(all)
          ? Object.keys(all).filter((k) => typeof all[k] === "string" && all[k].length > PART)
          : [];
        if (long.length) {
          const rest = { ...all };
          for (const k of long) delete rest[k];
          // Taken now, as the rest of the arguments are: the caller may change its object.
          const body = JSON.stringify({ cmd: String(cmd), args: rest, long });
          const texts = long.map((k) => all[k]);
          answer = postWithParts((function* () {
            for (const text of texts) yield* textParts(text);
          })(), body);
        } else {
          answer = post(JSON.stringify({ cmd: String(cmd), args: all }));
        }
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    return answer.then(answerOf, (e) => {
      throw errorText(e);
    });
  };

  const handlers = new Map();  // listener id -> handler
  const known = new Set();  // every listener id this page was given
  // Events for a listener whose id has not reached this page yet: one held for a new page
  // can overtake the answer that names it.
  const early = new Map();  // listener id -> [event, payload] pairs
  const call = (handler, event, payload) => {
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(e);
    }
  };
  const deliver = (ids, event, payload) => {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (handler) call(handler, event, payload);
      else if (!known.has(id)) early.set(id, [...(early.get(id) || []), [event, payload]]);
    }
  };

  const listen = async (event, handler) => {
    if (typeof handler !== "function") throw "the handler must be a function";
    const id = await invoke("plugin:event|listen", { event });
    known.add(id);
    handlers.set(id, handler);
    const before = early.get(id) || [];
    early.delete(id);
    for (const [e, payload] of before) call(handler, e, payload);
    return async () => {
      if (!handlers.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };

  // Fixed members; the object stays extensible for the facilities' own members.
  const host = {};
  const fixed = (value) => ({ value, enumerable: true });
  Object.defineProperties(host, {
    core: fixed(Object.freeze({ invoke })),
    event: fixed(Object.freeze({ listen })),
    serviceOrigin: fixed(serviceOrigin),
    __deliver: { value: deliver },
  });
  Object.defineProperty(window, "__HOST__", { value: host });

  // Window-drag regions: a single left press moves the window, a double press toggles
  // maximise. The grants decide which windows may do either.
  window.addEventListener("mousedown", (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    const attr = target.getAttribute("data-drag-region");
    if (attr === null || attr === "false") return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd).catch(ignore);
  }, true);
})();
