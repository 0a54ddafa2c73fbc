// The host bridge: the one global object every page gets before its own scripts.
// Calls go to the native side over the script message handler "__host"; the native side
// answers with the JSON text {"ok": value} or {"err": text}. Events come back through
// the hidden deliverer, only for the listeners the native side has accepted.
(() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__host;
  // Replaced by the window framework with the service origin as a JSON string.
  const serviceOrigin = "@VELMAR_SERVICE_ORIGIN@";

  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject("the host bridge is not connected");
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), bytes: Array.from(view) };
    } else {
      message = { cmd: String(cmd), args: args === undefined ? {} : args };
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then(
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
