// --- media ---

// A model's id as the selects hold it.
const modelId = (m) => String(m.id ?? "");

function modelOf(kind, id) {
  return S.models[kind].find((m) => modelId(m) === id) || null;
}

async function loadModels() {
  const collator = new Intl.Collator("fa");
  for (const kind of KINDS) {
    let list = [];
    try {
      list = listOf(await api("/api/v1/models?type=" + kind));
    } catch {
      list = [];
    }
    S.models[kind] = list
      .filter((m) => m && typeof m === "object" && m.recommended)
      .sort((a, b) => !!b.default - !!a.default || collator.compare(String(a.name ?? ""), String(b.name ?? "")));
  }
  fillModels("chat", "#chat-model", "m-chat");
  fillModels("image", "#img-model", "m-image");
  fillModels("video", "#vid-model", "m-video");
  paintMakerOptions("image");
  paintMakerOptions("video");
}

function fillModels(kind, selector, key) {
  const select = $(selector);
  select.replaceChildren(
    ...S.models[kind].map((m) => {
      const o = document.createElement("option");
      o.value = modelId(m);
      o.textContent = String(m.name ?? "");
      return o;
    }),
  );
  const chosen = store.get(key, null);
  if (typeof chosen === "string" && modelOf(kind, chosen)) select.value = chosen;
}

function modelOptions(kind) {
  const m = modelOf(kind, $(`#${FORM[kind]}-model`).value);
  return (m && m.options && typeof m.options === "object" && m.options) || {};
}

function paintMakerOptions(kind) {
  const form = FORM[kind];
  const opts = modelOptions(kind);
  const offered = Array.isArray(opts.aspect_ratios) && opts.aspect_ratios.length;
  const ratios = offered ? opts.aspect_ratios.slice(0, MAX_RATIOS).map(String) : RATIOS[kind];
  const group = $(`#${form}-ratio`);
  const was = $("button.on", group);
  const keep = was && ratios.includes(was.dataset.r) ? was.dataset.r : ratios[0];
  group.replaceChildren(
    ...ratios.map((r) => {
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.r = r;
      b.textContent = faDigits(r);
      b.classList.toggle("on", r === keep);
      return b;
    }),
  );
  if (kind === "video") paintDurations(opts);
  paintCost(kind);
}

function paintDurations(opts) {
  const given = Array.isArray(opts.durations) && opts.durations.length > 0;
  const durations = given ? opts.durations.map(Number).filter((d) => Number.isFinite(d) && d !== 0) : DURATIONS;
  const select = $("#vid-dur");
  const keep = select.value === "" ? durations[0] : Number(select.value);
  select.replaceChildren(
    ...durations.map((d) => {
      const o = document.createElement("option");
      o.value = String(d);
      o.textContent = T.seconds(faDigits(d));
      return o;
    }),
  );
  if (durations.includes(keep)) select.value = String(keep);
}

function paintCost(kind) {
  const m = modelOf(kind, $(`#${FORM[kind]}-model`).value);
  const rates = (m && m.estimated_credits) || {};
  const rate = kind === "image" ? rates.per_image : rates.per_second;
  const amount = kind === "image" ? Number($("#img-n").value) || 1 : Number($("#vid-dur").value) || 5;
  const v = (Number.isFinite(rate) ? rate : 0) * amount;
  $(`#${FORM[kind]}-cost`).textContent = v > 0 ? T.cost(fa(v)) : "";
}

async function make(kind) {
  const form = FORM[kind];
  const field = $(`#${form}-prompt`);
  const prompt = field.value.trim();
  if (!prompt) {
    field.focus();
    toast(T.needPrompt[kind]);
    return;
  }
  const model = $(`#${form}-model`).value;
  store.set(kind === "image" ? "m-image" : "m-video", model);
  const marked = $(`#${form}-ratio button.on`);
  const ratio = marked ? marked.dataset.r : undefined;
  const body =
    kind === "image"
      ? { model, prompt, n: Number($("#img-n").value) || 1, aspect_ratio: ratio }
      : { model, prompt, duration: Number($("#vid-dur").value) || 5, aspect_ratio: ratio };
  const go = $(`#${form}-go`);
  go.disabled = true;
  try {
    const job = await api(kind === "image" ? "/api/v1/images" : "/api/v1/videos", { method: "POST", body });
    $(`#${form}-out`).prepend(jobEl(job));
    pollJob(job && job.id);
    refreshMe();
  } catch (e) {
    toast(isolated(errText(e)));
  } finally {
    go.disabled = false;
  }
}

function jobEl(job) {
  const card = document.createElement("div");
  card.className = "job";
  card.dataset.job = String(job && job.id);
  fillJob(card, job);
  return card;
}

function thumbHtml(id, type, title) {
  const tip = title === undefined ? "" : ` title="${esc(title)}"`;
  return `<button type="button" class="thumb" data-asset="${esc(id)}" data-type="${esc(type)}"${tip}></button>`;
}

function fillJob(card, job) {
  const j = job && typeof job === "object" ? job : {};
  const status = j.status;
  const busy = status === "queued" || status === "running";
  const failed = status === "failed";
  const label = Object.prototype.hasOwnProperty.call(STATE, status) ? STATE[status] : status;
  const assets = Array.isArray(j.assets) ? j.assets : [];
  const error = failed && typeof j.error === "string" && j.error ? `<div class="job-err"${dirAttr(j.error)}>${esc(j.error)}</div>` : "";
  const thumbs = assets.length
    ? `<div class="thumbs">${assets.map((a) => thumbHtml(a && a.id, j.type)).join("")}</div>`
    : "";
  card.innerHTML =
    `<div class="job-head"><div class="job-prompt"${dirAttr(j.prompt)} title="${esc(j.prompt)}">${esc(j.prompt)}</div>` +
    `<div class="job-state${failed ? " bad" : ""}">${busy ? SPIN : ""}${esc(label)}</div></div>` +
    error +
    thumbs;
  for (const t of $$(".thumb", card)) fillThumb(t);
}

async function fillThumb(el) {
  let url;
  try {
    url = await assetUrl(el.dataset.asset);
  } catch {
    return;
  }
  if (el.dataset.type === "video") {
    const v = document.createElement("video");
    v.muted = true;
    v.playsInline = true;
    v.preload = "metadata";
    v.src = url;
    const badge = document.createElement("span");
    badge.className = "play";
    badge.innerHTML = icon("play");
    el.replaceChildren(v, badge);
  } else {
    const img = document.createElement("img");
    img.alt = "";
    img.src = url;
    el.replaceChildren(img);
  }
}

async function pollJob(id) {
  for (let i = 0; i < POLLS; i++) {
    await sleep(i < POLL_FAST ? POLL_FAST_MS : POLL_SLOW_MS);
    let job;
    try {
      job = await api("/api/v1/jobs/" + seg(id));
    } catch {
      continue;
    }
    for (const card of $$(".job")) if (card.dataset.job === String(id)) fillJob(card, job);
    if (job && (job.status === "done" || job.status === "failed")) {
      refreshMe();
      return;
    }
  }
}

async function loadGallery() {
  const run = ++galleryRun;
  const grid = $("#gal");
  if (galleryWatch) galleryWatch.disconnect();
  galleryWatch = null;
  grid.innerHTML = `<div class="empty">${SPIN}</div>`;
  let answer;
  try {
    answer = await api(`/api/v1/jobs?limit=${GALLERY_LIMIT}` + (S.gal ? "&type=" + S.gal : ""));
  } catch (e) {
    if (run === galleryRun) grid.innerHTML = `<div class="empty bad"${dirAttr(e.message)}>${esc(e.message)}</div>`;
    return;
  }
  if (run !== galleryRun) return;
  const jobs = listOf(answer).filter(
    (j) =>
      j &&
      j.status === "done" &&
      Array.isArray(j.assets) &&
      j.assets.length &&
      (j.type === "image" || j.type === "video"),
  );
  if (!jobs.length) {
    grid.innerHTML = `<div class="empty">${icon("grid")}<div>${esc(T.galleryEmpty)}</div></div>`;
    return;
  }
  grid.innerHTML = jobs.map((j) => j.assets.map((a) => thumbHtml(a && a.id, j.type, j.prompt)).join("")).join("");
  const watch = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        watch.unobserve(e.target);
        fillThumb(e.target);
      }
    },
    { root: grid, rootMargin: GALLERY_MARGIN },
  );
  for (const t of $$(".thumb", grid)) watch.observe(t);
  galleryWatch = watch;
}

function setGallery(button) {
  S.gal = button.dataset.f;
  for (const b of $$("#gal-filter [data-f]")) b.classList.toggle("on", b === button);
  loadGallery();
}

async function view(id, type) {
  const mine = { id, type };
  viewing = mine;
  let url;
  try {
    url = await assetUrl(id);
  } catch {
    if (viewing === mine) viewing = null;
    return;
  }
  if (viewing !== mine) return;
  let media;
  if (type === "video") {
    media = document.createElement("video");
    media.controls = true;
    media.autoplay = true;
    media.playsInline = true;
  } else {
    media = document.createElement("img");
    media.alt = "";
  }
  media.src = url;
  $("#viewer-media").replaceChildren(media);
  $("#viewer").hidden = false;
}

function closeView() {
  $("#viewer").hidden = true;
  $("#viewer-media").replaceChildren();
  viewing = null;
}

function extension(mediaType, kind) {
  const type = mediaType.split(";")[0].trim().toLowerCase();
  const slash = type.indexOf("/");
  let ext = slash < 0 ? "" : type.slice(slash + 1);
  if (!ext) ext = kind === "video" ? "mp4" : "png";
  return ext.replace("jpeg", "jpg").replace(/[^a-z0-9]/g, "");
}

function base64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).slice(String(reader.result).indexOf(",") + 1));
    reader.onerror = () => reject(reader.error || new Error(T.noFile));
    reader.readAsDataURL(blob);
  });
}

async function save() {
  if (!viewing) return;
  const { id, type } = viewing;
  try {
    const blob = assetBlobs.get(id);
    if (!blob) throw new Error(T.noFile);
    const name = `velmar-${String(id).slice(0, 8)}.${extension(blob.type, type)}`;
    await invoke("save_download", { name, data: await base64(blob) });
    toast(T.saved);
  } catch (e) {
    toast(T.notSaved, isolated(errText(e)));
  }
}

function wireMedia() {
  for (const kind of ["image", "video"]) {
    const form = FORM[kind];
    $(`#${form}-model`).addEventListener("change", () => paintMakerOptions(kind));
    $(`#${form}-ratio`).addEventListener("click", (e) => {
      const b = e.target.closest("button[data-r]");
      if (!b) return;
      for (const x of $$("button", e.currentTarget)) x.classList.toggle("on", x === b);
    });
    $(`#${form}-go`).addEventListener("click", () => make(kind));
  }
  $("#img-n").addEventListener("change", () => paintCost("image"));
  $("#vid-dur").addEventListener("change", () => paintCost("video"));
  for (const id of ["#img-out", "#vid-out", "#gal"]) {
    $(id).addEventListener("click", (e) => {
      const t = e.target.closest(".thumb");
      if (t) view(t.dataset.asset, t.dataset.type);
    });
  }
  $("#gal-filter").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-f]");
    if (b) setGallery(b);
  });
  $("#viewer-close").addEventListener("click", closeView);
  $("#viewer-save").addEventListener("click", save);
  $("#viewer").addEventListener("click", (e) => {
    if (e.target === e.currentTarget) closeView();
  });
}
