import { readFileSync } from "node:fs";
import { BUILD } from "./pages.mjs";

// The bridge as the program's build writes it (build/generated/host_table.json, or under
// $VELMAR_BUILD_DIR): each window's granted command keys and the rules of the bodies the
// fake answers like the program. The fake takes it as cfg.table.
export function hostTable() {
  const file = BUILD + "generated/host_table.json";
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch (e) {
    throw new Error(`the page tests need ${file}, which the build writes: run scripts/build first (${e.message})`);
  }
}

// The host bridge as a page of the program sees it, answered by the page itself: the native
// commands granted to the window (cfg.window, "agent" or "main") reply as the program's do,
// others are refused as the program refuses them, every call is recorded in __FAKE__.calls,
// and the test raises the native events through __FAKE__.emit. Runs before the page's scripts.
export function fakeHost(cfg) {
  const R = cfg.table.rules;
  const calls = [];
  const listeners = {};
  let next = 0;
  const F = {
    calls,
    listeners,
    arcs: [],
    violations: [],
    // what `capture` reports about the foreground window
    front: { app: "notepad.exe", title: "Untitled - Notepad", password_focused: false },
    element: { name: "", role: "", password: false },
    // optional queues, one entry taken per call, falling back to `front` and `element`
    fronts: [],
    elements: [],
    fail: {}, // command -> error text to reject with, or a function of the arguments answering one (or undefined)
    refused: [], // {cmd, error} of the calls the bridge refused at its door, which no command saw
    key: cfg.key ?? null, // the credential store's api-key
    opened: [], // addresses handed to the system browser
    saved: [], // {name, data} of each saved download
    emit(name, payload = null) {
      const h = listeners[name];
      if (h) h({ event: name, payload });
      return !!h;
    },
    // An event the program holds for the window's next page: the first listener of it that a
    // page registers from now on gets it, once its listen is answered (kept for the session,
    // as the program outlives a page loaded again).
    hold(name, payload = null) {
      sessionStorage.setItem("__held__", JSON.stringify({ ...heldEvents(), [name]: payload }));
    },
  };
  const heldEvents = () => JSON.parse(sessionStorage.getItem("__held__") || "{}");
  window.__FAKE__ = F;

  const sentence = {
    click: (a) => `Clicked at (${a.x}, ${a.y}).`,
    double_click: (a) => `Double-clicked at (${a.x}, ${a.y}).`,
    right_click: (a) => `Right-clicked at (${a.x}, ${a.y}).`,
    move: (a) => `Moved the mouse to (${a.x}, ${a.y}).`,
    drag: (a) => `Dragged from (${a.x}, ${a.y}) to (${a.x2}, ${a.y2}).`,
    type: (a) => `Typed ${[...a.text].length} characters.`,
    key: (a) => `Pressed ${a.keys}.`,
    scroll: (a) => `Scrolled ${a.direction} ${Math.min(Math.max(a.amount, R.scroll.min), R.scroll.max)}.`,
    wait: (a) => `Waited ${a.seconds} s.`,
  };
  // The program's own checks: the api-key form, the address prefixes of open_url, the goal.
  const { prefixes, length } = R.api_key;
  const KEY_FORM = new RegExp(`^(${prefixes.join("|")})[0-9A-Fa-f]{${length - prefixes[0].length}}$`);
  const allowedUrl = (url) =>
    typeof url === "string" && !/[\u0000-\u001f\u007f]/.test(url) && (url.startsWith(cfg.service + "/") || url.startsWith(R.settings_url));
  const granted = cfg.table.grants[cfg.window ?? "agent"];
  // The bridge refuses arguments that nest arrays and objects deeper than this many levels.
  const MAX_DEPTH = R.max_argument_depth;
  const TOO_DEEP = R.too_deep;
  const nestedDeeperThan = (value, limit) => {
    const open = value !== null && typeof value === "object" ? [[value, 1]] : [];
    while (open.length) {
      const [v, depth] = open.pop();
      if (depth > limit) return true;
      for (const c of Object.values(v)) if (c !== null && typeof c === "object") open.push([c, depth + 1]);
    }
    return false;
  };
  const answer = {
    platform_name: () => "windows",
    app_version: () => "0.4.0",
    report: () => null,
    set_mode: () => null,
    watch: () => null,
    frame: () => null,
    remember_front: () => null,
    restore_front: () => null,
    capture: () => {
      const jpeg = cfg.shots[next++ % cfg.shots.length];
      return { jpeg, width: 1280, height: 720, ...(F.fronts.length ? F.fronts.shift() : F.front) };
    },
    inspect: () => (F.elements.length ? F.elements.shift() : F.element),
    perform: ({ action }) => {
      const f = sentence[action && action.type];
      if (!f) throw `unknown variant \`${action && action.type}\``;
      return f(action);
    },
    key_get: () => F.key,
    key_set: ({ key }) => {
      if (typeof key !== "string" || !KEY_FORM.test(key)) throw "کلید نامعتبر است";
      F.key = key;
      return null;
    },
    key_clear: () => ((F.key = null), null),
    open_url: ({ url }) => {
      if (!allowedUrl(url)) throw "آدرس مجاز نیست";
      F.opened.push(url);
      return null;
    },
    save_download: ({ name, data }) => {
      if (typeof name !== "string" || typeof data !== "string") throw "invalid args";
      try {
        atob(data);
      } catch {
        throw "Invalid symbol or padding";
      }
      F.saved.push({ name, data });
      return "/home/person/Downloads/" + name;
    },
    agent_start: ({ goal, key }) => {
      const n = [...String(goal ?? "").trim()].length;
      if (n < R.goal.min || n > R.goal.max) throw "کار را کوتاه و روشن بنویس";
      if (typeof key !== "string" || !KEY_FORM.test(key)) throw "کلید نامعتبر است";
      return null;
    },
    agent_stop: () => null,
    "plugin:window|start_dragging": () => null,
  };

  Object.defineProperty(window, "__HOST__", {
    value: {
      serviceOrigin: cfg.service,
      core: {
        invoke(cmd, args) {
          const sent = JSON.parse(JSON.stringify(args ?? null));
          if (nestedDeeperThan(sent, MAX_DEPTH)) {
            F.refused.push({ cmd, error: TOO_DEEP });
            return Promise.reject(TOO_DEEP);
          }
          calls.push({ cmd, args: sent });
          const failure = typeof F.fail[cmd] === "function" ? F.fail[cmd](sent || {}) : F.fail[cmd];
          if (failure !== undefined) return Promise.reject(failure);
          const f = granted.includes(cmd) && answer[cmd];
          if (!f) return Promise.reject(`Command ${cmd} not allowed by ACL`);
          return new Promise((ok, no) => {
            try {
              ok(f(args || {}));
            } catch (e) {
              no(e);
            }
          });
        },
      },
      event: {
        listen(name, handler) {
          listeners[name] = handler;
          calls.push({ cmd: "listen", args: { name } });
          // As the bridge does: a held event reaches the handler once the listen is answered,
          // before the page's await of it goes on.
          return Promise.resolve().then(() => {
            const held = heldEvents();
            if (Object.hasOwn(held, name)) {
              const { [name]: payload, ...rest } = held;
              sessionStorage.setItem("__held__", JSON.stringify(rest));
              handler({ event: name, payload });
            }
            return () => delete listeners[name];
          });
        },
      },
    },
  });

  // The confirmation picture: remember each circle as drawn.
  const C = CanvasRenderingContext2D.prototype;
  const arc = C.arc;
  C.arc = function (x, y, r, ...rest) {
    F.arcs.push({ x, y, r, lineWidth: this.lineWidth, strokeStyle: this.strokeStyle, w: this.canvas.width });
    return arc.call(this, x, y, r, ...rest);
  };
  document.addEventListener("securitypolicyviolation", (e) => F.violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  if (cfg.consent) localStorage.setItem("consent", "1");
  if (cfg.fail) Object.assign(F.fail, cfg.fail);
  // The page's stored state ({__raw__: text} as written), once: a reload keeps what the page
  // itself wrote since.
  if (cfg.storage && !sessionStorage.getItem("__seeded__")) {
    sessionStorage.setItem("__seeded__", "1");
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v && v.__raw__ !== undefined ? v.__raw__ : JSON.stringify(v));
  }
}
