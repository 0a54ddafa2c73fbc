// Account and version calls of the main window.
import { json } from "./common.mjs";

export function accountRoutes(state) {
  return [
    {
      name: "me",
      method: "GET",
      path: "/api/v1/me",
      auth: true,
      handle: () => json(200, state.account),
    },
    {
      name: "version",
      method: "GET",
      path: "/api/v1/desktop/version",
      auth: false,
      handle: () => json(200, { latest: state.latestVersion }),
    },
  ];
}
