// The host bridge as the agent page sees it in the program, answered by the page itself:
// the native commands reply as the program's do, every call is recorded in __FAKE__.calls,
// and the test raises the native events through __FAKE__.emit. Runs before the page's scripts.
export function fakeHost(cfg) {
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
    fail: {}, // command -> error text to reject with
    emit(name, payload = null) {
      const h = listeners[name];
      if (h) h({ event: name, payload });
      return !!h;
    },
  };
  window.__FAKE__ = F;

  const sentence = {
    click: (a) => `Clicked at (${a.x}, ${a.y}).`,
    double_click: (a) => `Double-clicked at (${a.x}, ${a.y}).`,
    right_click: (a) => `Right-clicked at (${a.x}, ${a.y}).`,
    move: (a) => `Moved the mouse to (${a.x}, ${a.y}).`,
    drag: (a) => `Dragged from (${a.x}, ${a.y}) to (${a.x2}, ${a.y2}).`,
    type: (a) => `Typed ${[...a.text].length} characters.`,
    key: (a) => `Pressed ${a.keys}.`,
    scroll: (a) => `Scrolled ${a.direction} ${Math.min(Math.max(a.amount, 1), 10)}.`,
    wait: (a) => `Waited ${a.seconds} s.`,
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
  };

  Object.defineProperty(window, "__HOST__", {
    value: {
      serviceOrigin: cfg.service,
      core: {
        invoke(cmd, args) {
          calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
          if (F.fail[cmd] !== undefined) return Promise.reject(F.fail[cmd]);
          const f = answer[cmd];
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
          return Promise.resolve(() => delete listeners[name]);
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
}
