// The host bridge: the one global object every page gets before its own scripts.
// Calls go to the native side over the script message handler "__host"; the native side
// answers with the JSON text {"ok": value} or {"err": text}. Events come back through
// the hidden deliverer, only for the listeners the native side has accepted.
(() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__host;
  // Replaced by the window framework with the service origin as a JSON string.
  const serviceOrigin = "@VELMAR_SERVICE_ORIGIN@";

  // Long texts and bytes go ahead of their call in parts of at most PART characters, so
  // the native side never holds its loop long for one message nor parses a long text.
  const PART = 1 << 18;
  const post = (text) => channel.postMessage(text);
  const postText = (value) => {
    const parts = [];
    for (let at = 0; at < value.length;) {
      let end = Math.min(at + PART, value.length);
      // A pair of surrogates is never cut in two.
      const last = value.charCodeAt(end - 1);
      if (end < value.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      const part = { text: value.slice(at, end), end: end === value.length };
      if (at === 0) part.of = value.length;  // room is made once for the whole text
      parts.push(post(JSON.stringify(part)));
      at = end;
    }
    return parts;
  };
  const postBytes = (view) => {
    const parts = [];
    const step = (PART / 4) * 3;  // whole Base64 groups: each part decodes alone
    for (let at = 0; at < view.length; at += step) {
      const chunk = view.subarray(at, Math.min(at + step, view.length));
      let binary = "";
      for (let i = 0; i < chunk.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, chunk.subarray(i, i + 0x8000));
      }
      parts.push(post(JSON.stringify({ bytes: btoa(binary) })));
    }
    return parts;
  };
  const plainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v) &&
    Object.getPrototypeOf(v) === Object.prototype;

  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject("the host bridge is not connected");
    let message;
    let parts = [];
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ cmd: String(cmd), bytes: true });
        parts = postBytes(view);
      } else {
        const all = args === undefined ? {} : args;
        const long = plainObject(all)
          ? Object.keys(all).filter((k) => typeof all[k] === "string" && all[k].length > PART)
          : [];
        if (long.length) {
          const rest = { ...all };
          for (const k of long) delete rest[k];
          message = JSON.stringify({ cmd: String(cmd), args: rest, long });
          for (const k of long) parts = parts.concat(postText(all[k]));
        } else {
          message = JSON.stringify({ cmd: String(cmd), args: all });
        }
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    // A part's refusal also refuses its call, which answers for both.
    for (const p of parts) p.catch(() => {});
    return post(message).then(
      (answer) => {
        const reply = JSON.parse(answer);
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
        return reply.ok;
      },
      (e) => {
        throw e && e.message !== undefined ? e.message : String(e);
      },
    );
  };

  const handlers = new Map();  // listener id -> handler
  const deliver = (ids, event, payload) => {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (handler) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  };

  const listen = async (event, handler) => {
    if (typeof handler !== "function") throw "the handler must be a function";
    const id = await invoke("plugin:event|listen", { event });
    handlers.set(id, handler);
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
  const ignore = () => {};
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
