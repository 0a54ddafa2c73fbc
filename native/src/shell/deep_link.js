// The deep-link facility's member of the bridge object.
(() => {
  "use strict";
  const host = window.__HOST__;
  if (!host) return;
  Object.defineProperty(host, "deepLink", {
    value: Object.freeze({
      getCurrent: () => host.core.invoke("plugin:deep-link|get_current", {}),
    }),
  });
})();
