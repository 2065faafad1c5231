// Calls to the agent's own API through the JavaScript client (client.js, the same file as
// clients/js/index.js). Every call carries the pasted token, if any; the token lives in this
// tab's session storage and nowhere else.

import { AgentClient, AgentError } from "./client.js";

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

// The page's own origin: the agent that served it.
function client() {
  return new AgentClient({ baseUrl: "", token: token() });
}

function translate(err) {
  if (!(err instanceof AgentError)) return err;
  if (err.status === 401 || err.status === 403) return new Refused(err.status, err.message);
  if (err.status === 0) return new Unreachable(err.message);
  return new Failed(err.status, err.message);
}

async function call(f) {
  try {
    return await f(client());
  } catch (err) {
    throw translate(err);
  }
}

export const getHealth = () => call((c) => c.health());
export const getPrinters = () => call(async (c) => ({ printers: await c.printers() }));
export const getJobs = () => call(async (c) => ({ jobs: await c.jobs() }));
export const cancelJob = (id) => call(async (c) => ({ job: await c.cancel(id) }));
// A copy from this page never opens the cash drawer again.
export const reprintJob = (id) => call(async (c) => ({ job: await c.reprint(id, { abrirCajon: false }) }));
export const print = (request) => call((c) => c.print(request));

// The job's preview as a blob: URL, or null when the agent has none for it. An <img> cannot
// send the token header, so the picture is fetched here and handed over as a blob.
export async function previewURL(id) {
  try {
    return URL.createObjectURL(await client().jobPreview(id));
  } catch (err) {
    const e = translate(err);
    if (e instanceof Failed) return null;
    throw e;
  }
}

export const getPrinterStatus = (which) => call((c) => c.printerStatus(which));

// The agent's event stream for this page (the token in the query: an EventSource cannot send
// headers), or null where the browser has none.
export function openEvents(handlers) {
  if (typeof globalThis.EventSource !== "function") return null;
  return client().events(handlers);
}
