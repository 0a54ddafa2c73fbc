// --- the runner ---

// An action's text as parts (see `filled`): the service's target isolated, and what will be
// typed and the keys left to right, as they are typed.
function actionParts(a) {
  const on = a.target ? [": ", isolated(clip(a.target, 60))] : [];
  switch (a.type) {
    case "click":
    case "double_click":
    case "right_click":
    case "move":
    case "drag":
    case "scroll":
      return [T[a.type], ...on];
    case "type":
      return filled(T.typing, isolated(clip(a.text, 40), "ltr"));
    case "key":
      return [T.key, isolated(text(a.keys), "ltr"), ...on];
    case "wait":
      return [T.wait];
    default:
      return [T.other];
  }
}

const describe = (a) => partsText(actionParts(a));

function blockedReason(shot) {
  const app = text(shot.app);
  if (BLOCKED_APP.test(app)) return filled(T.blockedApp, app);
  if (PAYMENT_TITLE.test(text(shot.title))) return T.paymentPage;
  return null;
}

function needsConfirm(a, reply, shot, el) {
  if (reply.needs_confirm) return true;
  if (CLICKS.includes(a.type)) return !!el && SENSITIVE.test(text(el.name));
  if (a.type === "key") {
    return ENTER_KEYS.test(text(a.keys)) && MESSENGER.test(text(shot.app) + " " + text(shot.title));
  }
  return false;
}

function recordStop(reason) {
  if (!S.stop) S.stop = reason;
}

function requestStop(reason) {
  if (!S.busy) return;
  recordStop(reason);
  barText(T.stopping);
  settleDialog(false);
  resumeTask();
  // The service may hold a step's answer for ever: the task ends without it.
  if (S.halt) S.halt.abort();
  // The watcher going off is what ends an input action already under way.
  watch(false);
}

function pauseTask() {
  S.paused = true;
  document.body.classList.add("paused");
  $("bar-resume").hidden = false;
  barText(T.paused);
}

function resumeTask() {
  S.paused = false;
  document.body.classList.remove("paused");
  $("bar-resume").hidden = true;
}

async function grace(seconds, prefix = []) {
  await watch(false);
  for (let n = seconds; n >= 1 && !S.stop; n--) {
    barText([...prefix, fa(n) + T.countdown]);
    await sleep(TICK_MS);
  }
  if (!S.stop) await watch(true);
}

async function until(condition) {
  while (!condition()) await sleep(UNTIL_MS);
}

async function startTask(goal) {
  const client = {
    os: S.os,
    version: S.version,
    width: Math.round(screen.width),
    height: Math.round(screen.height),
  };
  for (let attempt = 1; ; attempt++) {
    const quote = await api("/api/v1/agent/quote");
    const body = { goal, max_steps: MAX_STEPS };
    if ("price_units" in quote) body.quoted_price_units = quote.price_units;
    body.client = client;
    try {
      return await api("/api/v1/agent/tasks", { method: "POST", body });
    } catch (e) {
      if (e.status !== 409 || attempt >= CREATE_ATTEMPTS) throw e;
    }
  }
}

async function loop(task, goal) {
  const id = seg(task.id);
  S.task = { id: task.id };
  S.shots = [];
  S.halt = new AbortController();
  resumeTask();
  let result = RESULT.first;
  let outcome = null;
  await mode("bar");
  report({ type: "started" });
  await frame(true);
  await grace(START_COUNTDOWN, filled(T.countdownGoal, clip(goal, 40)));

  try {
    while (!S.stop) {
      if (S.paused) {
        await until(() => !S.paused || S.stop);
        if (S.stop) break;
        await grace(RESUME_COUNTDOWN);
        result = RESULT.paused;
      }

      const shot = await invoke("capture");
      if (S.stop) break;
      const blocked = blockedReason(shot);
      if (blocked) {
        const go = await dialog({ title: T.yourPart, text: blocked, yes: T.goOn, no: T.stop });
        if (!go) {
          recordStop("user");
          break;
        }
        result = RESULT.guard;
        continue;
      }

      S.shots.push(shot.jpeg);
      if (S.shots.length > SHOTS_SENT) S.shots.shift();
      barText(T.thinking);

      let reply;
      try {
        reply = await api(`/api/v1/agent/tasks/${id}/step`, {
          method: "POST",
          body: {
            screenshots: [...S.shots],
            width: shot.width,
            height: shot.height,
            result,
            context: { app: text(shot.app), title: text(shot.title), password_focused: !!shot.password_focused },
          },
          record: true,
          signal: S.halt.signal,
        });
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
        if (S.stop) break;
        if (fatalStep(e)) {
          recordStop("error");
          outcome = { status: "failed", summary: e.message };
          break;
        }
        const retry = await dialog({ title: T.problem, text: isolated(e.message), yes: T.retry, no: T.stop });
        if (!retry) {
          recordStop("error");
          break;
        }
        continue;
      }

      if (reply.status !== "running") {
        outcome = reply;
        break;
      }
      if (S.stop) break;
      if (S.paused) continue;

      const a = reply.action;
      if (!isRecord(a)) throw new Error(T.noAction);
      barText(actionParts(a));

      if (a.type === "ask_user") {
        report({ type: "status", text: T.question });
        const answer = await dialog({ title: T.questionTitle, text: isolated(text(a.question)), input: true, yes: T.send, no: T.stop });
        if (answer === false) {
          recordStop("user");
          break;
        }
        result = RESULT.answered + answer;
        continue;
      }

      if (a.type === "handover" || (a.type === "type" && shot.password_focused)) {
        const done = await dialog({
          title: T.yourPart,
          text: text(a.message) ? isolated(a.message) : T.handoverDefault,
          yes: T.handedOver,
          no: T.stop,
        });
        if (!done) {
          recordStop("user");
          break;
        }
        result = RESULT.handover;
        continue;
      }

      let el = null;
      if (CLICKS.includes(a.type)) el = await invoke("inspect", { x: a.x, y: a.y }).catch(() => null);
      if (S.stop) break;
      if (needsConfirm(a, reply, shot, el)) {
        await invoke("remember_front").catch(() => {});
        const ok = await dialog({
          title: T.confirmTitle,
          text: confirmText(a, el),
          shot: { jpeg: shot.jpeg, w: shot.width, h: shot.height, a },
          yes: T.doIt,
          no: T.dontDoIt,
        });
        await invoke("restore_front").catch(() => {});
        if (S.stop) break;
        if (!ok) {
          result = RESULT.declined;
          continue;
        }
        barText(actionParts(a));
      }

      // No action begins after a stop, whichever wait it came in.
      if (S.stop) break;
      report({ type: "status", text: describe(a) });
      try {
        result = await invoke("perform", { action: a });
      } catch (e) {
        result = RESULT.failed + errText(e);
      }
      await sleep(a.type === "wait" ? WAIT_PAUSE_MS : ACTION_PAUSE_MS);
    }
  } catch (e) {
    console.error("task:", e);
    if (!outcome) outcome = { status: "failed", summary: T.appError + errText(e) };
    recordStop("error");
  }

  if (!outcome || outcome.status === "failed") {
    const earlier = outcome && field(outcome.summary);
    try {
      outcome = await api(`/api/v1/agent/tasks/${id}/stop`, { method: "POST", body: { reason: S.stop || "user" } });
    } catch {
      outcome = { status: "stopped" };
    }
    if (earlier) outcome = { ...outcome, summary: earlier };
  }
  const status = field(outcome.status);
  const summary =
    field(outcome.summary) || T.end.get(outcome.reason) || (status === "done" ? T.done : T.stopped);
  reportEnd({ type: "done", status, summary });
}

async function run(goal, key) {
  if (S.busy) {
    reportEnd({ type: "error", text: T.busy });
    return;
  }
  S.busy = true;
  S.key = key;
  S.stop = null;
  S.task = null;
  try {
    if (!(await ensureConsent())) {
      reportEnd({ type: "done", status: "stopped", summary: T.notStarted });
      return;
    }
    let task;
    try {
      task = await startTask(goal);
    } catch (e) {
      reportEnd({ type: "error", text: errText(e) });
      return;
    }
    if (!segOk(task.id)) {
      reportEnd({ type: "error", text: T.noTask });
      return;
    }
    await loop(task, goal);
  } catch (e) {
    console.error("run:", e);
  } finally {
    S.busy = false;
    S.task = null;
    S.stop = null;
    S.halt = null;
    resumeTask();
    await watch(false);
    await frame(false);
    await mode("hidden");
  }
}

async function boot() {
  try {
    try {
      S.os = await invoke("platform_name");
      S.version = await invoke("app_version");
    } catch (e) {
      console.error("boot:", e);
    }
    $("bar-stop").addEventListener("click", () => requestStop("user"));
    $("bar-resume").addEventListener("click", () => resumeTask());
    $("dlg-yes").addEventListener("click", answerYes);
    $("dlg-no").addEventListener("click", () => settleDialog(false));
    await listen("agent-start", (e) => {
      const p = (e && e.payload) || {};
      run(text(p.goal), text(p.key));
    });
    await listen("user-activity", () => {
      if (S.task && !S.paused && !S.dialogOpen && !S.stop) pauseTask();
    });
    await listen("stop-hotkey", () => requestStop("hotkey"));
    await listen("agent-stop", () => {
      // The main window's card still runs when its start never reached this page or its end
      // was lost: without a task here, the stop ends that card.
      if (S.busy) requestStop("user");
      else reportEnd({ type: "done", status: "stopped", summary: T.stopped });
    });
  } catch (e) {
    console.error("boot:", e);
  }
}

boot();
