// --- the service client ---

const listOf = (answer) => (answer && Array.isArray(answer.data) ? answer.data : []);
function assetUrl(id) {
  const known = S.assets.get(id);
  if (known) return known;
  const pending = (async () => {
    const res = await api("/api/v1/assets/" + seg(id), { raw: true });
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    assetBlobs.set(id, blob);
    S.assets.set(id, Promise.resolve(url));
    return url;
  })();
  S.assets.set(id, pending);
  pending.catch(() => {
    if (S.assets.get(id) === pending) S.assets.delete(id);
  });
  return pending;
}

// One data line of the chat stream: the text it adds, "" for a line that adds nothing, or null
// for the payload that says the reply is complete.
function chatLine(raw) {
  const line = raw.trim();
  if (!line.startsWith("data:")) return "";
  const payload = line.slice(5).trim();
  if (payload === "[DONE]") return null;
  if (!payload) return "";
  let chunk;
  try {
    chunk = JSON.parse(payload);
  } catch {
    return "";
  }
  if (!chunk || typeof chunk !== "object" || chunk.object === "velmar.usage") return "";
  const error =
    typeof chunk.error === "string"
      ? chunk.error
      : chunk.error && typeof chunk.error.message === "string"
        ? chunk.error.message
        : "";
  if (error) throw new ApiError(error, 502);
  const first = Array.isArray(chunk.choices) ? chunk.choices[0] : null;
  const content = first && first.delta ? first.delta.content : null;
  return typeof content === "string" ? content : "";
}

// The streamed chat call; `onText` gets the whole reply after each appended piece. A stream
// that ends before it said it was complete was cut (an engine may report a cut answer as
// its normal end): it fails, and what arrived stays with the caller.
async function chatStream(body, signal, onText) {
  const res = await fetch(API + "/api/v1/chat/completions", {
    method: "POST",
    headers: { Authorization: "Bearer " + S.key, "Content-Type": "application/json", Accept: "text/event-stream" },
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) {
    const data = await readRecord(res);
    throw new ApiError(bodyError(data) || T.streamError(res.status), res.status);
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let reply = "";
  let complete = false;
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        finished = true;
        break;
      }
      // `buffer` holds no line feed before `scanned`: each byte is looked at once, however
      // long a line grows over many pieces.
      let scanned = buffer.length;
      buffer += decoder.decode(value, { stream: true });
      let start = 0;
      let nl;
      while ((nl = buffer.indexOf("\n", Math.max(start, scanned))) >= 0) {
        const piece = chatLine(buffer.slice(start, nl));
        start = nl + 1;
        if (piece === null) complete = true;
        else if (piece) {
          reply += piece;
          onText(reply);
        }
      }
      buffer = buffer.slice(start);
    }
  } finally {
    if (!finished) reader.cancel().catch(() => {});
  }
  if (!complete) throw new ApiError(T.cut, 0);
  return reply;
}
