// Small helpers shared by the route areas.

export const KEY_FORM = /^vlm_(live|test)[0-9A-Fa-f]{40}$/;

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
export const isInt = (v) => Number.isInteger(v);
export const isText = (v) => typeof v === "string";

export const json = (status, body) => ({ status, body });
export const fail = (status, error) => ({ status, body: { error } });
