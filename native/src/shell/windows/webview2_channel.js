// WebView2's web messages as the host bridge's channel: postMessage(text) answers a
// promise of the native side's reply text. Each message goes out as "<id>:<text>" and its
// reply comes back as "<id>:<reply>"; replies meant for an earlier document never arrive.
(() => {
  "use strict";
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const waiting = new Map();  // id -> resolve
  let last = 0;
  webview.addEventListener("message", (e) => {
    if (typeof e.data !== "string") return;
    const at = e.data.indexOf(":");
    const id = Number(e.data.slice(0, at));
    const resolve = waiting.get(id);
    if (!resolve) return;
    waiting.delete(id);
    resolve(e.data.slice(at + 1));
  });
  const channel = Object.freeze({
    postMessage: (text) => new Promise((resolve) => {
      last += 1;
      waiting.set(last, resolve);
      webview.postMessage(`${last}:${text}`);
    }),
  });
  Object.defineProperty(window, "__HOST_CHANNEL__", { value: channel });
})();
