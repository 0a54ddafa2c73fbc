// The opener facility's member of the bridge object.
(() => {
  "use strict";
  const host = window.__HOST__;
  if (!host) return;
  Object.defineProperty(host, "opener", {
    value: Object.freeze({
      openUrl: (url) => host.core.invoke("plugin:opener|open_url", { url }),
      revealItemInDir: (path) => host.core.invoke("plugin:opener|reveal_item_in_dir", { path }),
    }),
  });
})();
