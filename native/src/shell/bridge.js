// The host bridge: the one global object every page gets before its own scripts.
(() => {
  "use strict";
  const unavailable = () => Promise.reject("the host bridge is not connected");
  Object.defineProperty(window, "__HOST__", {
    value: Object.freeze({
      core: Object.freeze({ invoke: unavailable }),
      event: Object.freeze({ listen: unavailable }),
    }),
  });
})();
