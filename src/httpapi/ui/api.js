// Calls to the agent's own API. Every call carries the pasted token, if any, in the header
// the access check reads; the token lives in this tab's session storage and nowhere else.

const tokenKey = "qvx.agentToken";

export function token() {
  try {
    return sessionStorage.getItem(tokenKey) ?? "";
  } catch {
    return "";
  }
}

export function setToken(value) {
  try {
    if (value) sessionStorage.setItem(tokenKey, value);
    else sessionStorage.removeItem(tokenKey);
  } catch {
    // Storage switched off: the token simply does not survive a reload.
  }
}

// A refusal by the access check: 401 "unauthorized" or 403 "origin not allowed".
export class Refused extends Error {
  constructor(status, text) {
    super(text || String(status));
    this.status = status;
  }
}

// An answer other than a refusal that is not a success; `message` is the agent's own text.
export class Failed extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

// The agent did not answer at all (stopped, restarting, another port).
export class Unreachable extends Error {}

async function send(path, init) {
  try {
    return await fetch(path, init);
  } catch (err) {
    throw new Unreachable(String(err?.message ?? err));
  }
}

function headers(extra) {
  const h = { ...extra };
  const t = token();
  if (t) h["X-Agent-Token"] = t;
  return h;
}

async function call(method, path, body) {
  const init = { method, headers: headers(body === undefined ? {} : { "Content-Type": "application/json" }), cache: "no-store" };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await send(path, init);
  const type = res.headers.get("Content-Type") ?? "";
  if ((res.status === 401 || res.status === 403) && type.startsWith("text/plain")) {
    throw new Refused(res.status, (await res.text()).trim());
  }
  const data = type.startsWith("application/json") ? await res.json() : null;
  if (!res.ok && !(res.status === 502 && data?.job)) {
    throw new Failed(res.status, data?.error ?? `HTTP ${res.status}`);
  }
  return data;
}

export const getHealth = () => call("GET", "/health");
export const getPrinters = () => call("GET", "/printers");
export const getJobs = () => call("GET", "/jobs");
export const cancelJob = (id) => call("POST", `/jobs/${encodeURIComponent(id)}/cancel`);
export const reprintJob = (id) => call("POST", `/jobs/${encodeURIComponent(id)}/reprint`);
export const print = (request) => call("POST", "/print", request);

// The job's preview as a blob: URL, or null when the agent has none for it. An <img> cannot
// send the token header, so the picture is fetched here and handed over as a blob.
export async function previewURL(id) {
  const res = await send(`/jobs/${encodeURIComponent(id)}/preview`, { headers: headers({}), cache: "no-store" });
  const type = res.headers.get("Content-Type") ?? "";
  if ((res.status === 401 || res.status === 403) && type.startsWith("text/plain")) {
    throw new Refused(res.status, (await res.text()).trim());
  }
  if (!res.ok || !type.startsWith("image/")) return null;
  return URL.createObjectURL(await res.blob());
}
