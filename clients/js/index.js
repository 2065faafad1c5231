// Client for the print agent's HTTP API, for browser pages and Node.js 18+. No dependencies:
// it needs only fetch, AbortController and, in a browser, navigator.permissions.
//
// Every failure is an AgentError. A fetch that fails before any answer is the hard case in a
// browser: the agent may be stopped, or the browser may have refused the page access to
// loopback (Local Network Access) without sending anything. The two look the same to fetch(),
// so the permission's state decides which one the caller is told.

export const DEFAULT_AGENT_URL = "http://127.0.0.1:17891";

// Several waits on the agent (print with wait, job with wait) last up to the agent's own
// QVX_WAIT_RESULT_TIMEOUT_SECONDS (20 s by default); a request gets a little more than that.
const DEFAULT_TIMEOUT_MS = 30_000;
// How long a request may sit on the browser's permission prompt before the caller is told.
const DEFAULT_PROMPT_TIMEOUT_MS = 15_000;
// A prompt the user dismissed fails the fetch after human time; a stopped agent within
// milliseconds. Below this, a failed fetch with the prompt still open is a stopped agent.
const HUMAN_ANSWER_MS = 750;

export const BLOCKED_MESSAGE =
  "the browser blocked access to the local agent: allow this site to access apps and devices on " +
  "this computer (answer the browser's prompt, or in the site settings allow \"Local network access\"), " +
  "or have the administrator add the site to the LoopbackNetworkAllowedForUrls policy " +
  "(LocalNetworkAccessAllowedForUrls in older browser versions)";
export const PROMPT_MESSAGE =
  "the browser blocked access to the local agent while it waits for permission: answer the browser's " +
  "prompt and allow this site to access apps and devices on this computer, or have the administrator " +
  "add the site to the LoopbackNetworkAllowedForUrls policy (LocalNetworkAccessAllowedForUrls in older " +
  "browser versions)";

// kind: "answer" (the agent answered with an error status), "blocked" (the browser refused the
// page access), "origin-refused" (the agent answered, but not to this page's origin, so the
// browser hid the answer), "not-running" (nothing answered), "timeout" (no answer in time),
// "invalid" (an answer that is not what the API describes).
export class AgentError extends Error {
  constructor(message, { status = 0, kind = "answer", job, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "AgentError";
    this.status = status;
    this.kind = kind;
    if (job !== undefined) this.job = job;
  }
}

function isLoopbackHost(host) {
  const h = host.replace(/^\[|\]$/g, "").toLowerCase();
  return h === "localhost" || h.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(h) || h === "::1";
}

// The state of the browser's permission to reach loopback: "granted", "denied", "prompt", or
// "unknown" outside a browser or where the browser has no such permission. Chromium split the
// permission into "loopback-network" and "local-network"; older versions know the name
// "local-network-access" only.
async function loopbackPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return { state: "unknown" };
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const status = await permissions.query({ name });
      return { state: status.state, status };
    } catch {
      // Not a permission this browser knows: try the older name.
    }
  }
  return { state: "unknown" };
}

function trimSlash(url) {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

export class AgentClient {
  // options: baseUrl (default http://127.0.0.1:17891; "" for the page's own origin), token,
  // timeoutMs, promptTimeoutMs, fetch (another fetch implementation).
  constructor(options = {}) {
    this.baseUrl = trimSlash(options.baseUrl ?? DEFAULT_AGENT_URL);
    this.token = options.token ?? "";
    this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    this.promptTimeoutMs = options.promptTimeoutMs ?? DEFAULT_PROMPT_TIMEOUT_MS;
    this.fetchImpl = options.fetch ?? ((...args) => globalThis.fetch(...args));
  }

  // Whether the browser checks this page's requests to the agent for the loopback permission:
  // only a page that is not itself on loopback is asked.
  #permissionApplies() {
    const here = globalThis.location;
    if (!here?.hostname || typeof globalThis.navigator?.permissions?.query !== "function") return false;
    if (isLoopbackHost(here.hostname)) return false;
    let target;
    try {
      target = new URL(this.baseUrl || here.href, here.href);
    } catch {
      return false;
    }
    return isLoopbackHost(target.hostname);
  }

  async #send(path, { method = "GET", body, headers = {}, signal } = {}) {
    const url = `${this.baseUrl}${path}`;
    const h = { ...headers };
    if (this.token) h["X-Agent-Token"] = this.token;
    const init = { method, headers: h, cache: "no-store" };
    if (body !== undefined) {
      h["Content-Type"] = "application/json";
      init.body = typeof body === "string" ? body : JSON.stringify(body);
    }

    const checked = this.#permissionApplies();
    const before = checked ? await loopbackPermission() : { state: "unknown" };
    const controller = new AbortController();
    init.signal = controller.signal;
    let why = null; // what ended the request from this side
    const stop = (reason) => {
      if (why === null) why = reason;
      controller.abort();
    };
    const onAbort = () => stop("caller");
    if (signal?.aborted) stop("caller");
    signal?.addEventListener?.("abort", onAbort);
    const overall = this.timeoutMs > 0 ? setTimeout(() => stop("timeout"), this.timeoutMs) : 0;
    // While the browser asks the user, the request waits; the limit ends that wait, and an
    // answer to the prompt ends or lifts it at once.
    let promptTimer = 0;
    const onChange = () => {
      const state = before.status?.state;
      if (state === "denied") stop("blocked");
      else if (state === "granted") clearTimeout(promptTimer);
    };
    if (before.state === "prompt") {
      promptTimer = setTimeout(() => stop("prompt"), this.promptTimeoutMs);
      before.status?.addEventListener?.("change", onChange);
    }
    const started = Date.now();
    try {
      return await this.fetchImpl(url, init);
    } catch (err) {
      if (why === "caller") throw signal?.reason ?? err;
      if (why === "prompt") throw new AgentError(PROMPT_MESSAGE, { kind: "blocked", cause: err });
      if (why === "blocked") throw new AgentError(BLOCKED_MESSAGE, { kind: "blocked", cause: err });
      if (why === "timeout")
        throw new AgentError(`the local agent did not answer within ${this.timeoutMs / 1000} s (${method} ${path})`, {
          kind: "timeout",
          cause: err,
        });
      if (checked) {
        const after = await loopbackPermission();
        if (after.state === "denied" || (after.state === "prompt" && Date.now() - started >= HUMAN_ANSWER_MS))
          throw new AgentError(BLOCKED_MESSAGE, { kind: "blocked", cause: err });
      }
      // A refused origin fails fetch() as a stopped agent does: the agent's answer lacks the
      // header that lets this page read it. An opaque request that the page may not read
      // still tells whether anything answered.
      if (globalThis.location?.origin && (await this.#answersOpaquely())) {
        throw new AgentError(
          `the agent answered, but not to this page: add this page's host (${globalThis.location.hostname}) ` +
            "to the agent's QVX_ALLOWED_ORIGINS setting",
          { kind: "origin-refused", cause: err },
        );
      }
      throw new AgentError(
        `the agent is not running: nothing answered at ${this.baseUrl || "this page's origin"}; ` +
          "start Quorvex Printing Service (or check its address and port) and try again",
        { kind: "not-running", cause: err },
      );
    } finally {
      clearTimeout(overall);
      clearTimeout(promptTimer);
      before.status?.removeEventListener?.("change", onChange);
      signal?.removeEventListener?.("abort", onAbort);
    }
  }

  async #answersOpaquely() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 3000);
    try {
      await this.fetchImpl(`${this.baseUrl}/health`, { mode: "no-cors", cache: "no-store", signal: controller.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  // The answer's JSON; an error status becomes an AgentError with the agent's own message
  // ({"error": ...} or the plain-text refusals of the access check).
  async #json(res, { jobIsAnswer = false } = {}) {
    const type = res.headers.get("Content-Type") ?? "";
    let data = null;
    let text = "";
    if (type.startsWith("application/json")) {
      try {
        data = await res.json();
      } catch (err) {
        throw new AgentError(`the agent's answer is not valid JSON (HTTP ${res.status})`, {
          status: res.status,
          kind: "invalid",
          cause: err,
        });
      }
    } else {
      text = (await res.text()).trim();
    }
    if (res.ok) {
      if (data === null) throw new AgentError(`the agent answered HTTP ${res.status} without JSON`, { status: res.status, kind: "invalid" });
      return data;
    }
    if (jobIsAnswer && res.status === 502 && data?.job) {
      throw new AgentError(data.job.error || `job ${data.job.status}`, { status: 502, job: data.job });
    }
    throw new AgentError(data?.error ?? (text || `HTTP ${res.status}`), { status: res.status });
  }

  async #call(method, path, body, options = {}) {
    const res = await this.#send(path, { method, body, headers: options.headers, signal: options.signal });
    return this.#json(res, options);
  }

  // GET /health: {status, service, version, uptimeSec, stubMode}.
  health(options = {}) {
    return this.#call("GET", "/health", undefined, options);
  }

  // POST /print: {created, job}. With {wait: true} the agent answers when the job has its
  // outcome (or its wait ran out: then the job is still pending or printing); a job that
  // failed is thrown as an AgentError with status 502 and the job attached.
  print(request, options = {}) {
    const path = options.wait ? "/print?wait=1" : "/print";
    return this.#call("POST", path, request, { ...options, jobIsAnswer: true });
  }

  // GET /jobs: the newest jobs, newest first.
  async jobs(options = {}) {
    return (await this.#call("GET", "/jobs", undefined, options)).jobs ?? [];
  }

  // GET /jobs/{id}; with {wait: true} once it has its outcome or the agent's wait ran out.
  async job(id, options = {}) {
    const path = `/jobs/${encodeURIComponent(id)}${options.wait ? "?wait=1" : ""}`;
    return (await this.#call("GET", path, undefined, options)).job;
  }

  // POST /jobs/{id}/cancel: the job, now canceled.
  async cancel(id, options = {}) {
    return (await this.#call("POST", `/jobs/${encodeURIComponent(id)}/cancel`, undefined, options)).job;
  }

  // POST /jobs/{id}/reprint: the new copy. `copy` holds the body's keys (abrirCajon,
  // marcarCopia, requestId); without any, no body is sent, and the copy leaves out the
  // drawer pulse.
  async reprint(id, copy = {}, options = {}) {
    const body = Object.keys(copy).length ? copy : undefined;
    return (await this.#call("POST", `/jobs/${encodeURIComponent(id)}/reprint`, body, options)).job;
  }

  // POST /preview: the ticket the request would print, as a PNG Blob. {width: 384} for 58 mm.
  async preview(request, options = {}) {
    const query = options.width ? `?width=${encodeURIComponent(options.width)}` : "";
    return this.#picture(await this.#send(`/preview${query}`, { method: "POST", body: request, signal: options.signal }));
  }

  // GET /jobs/{id}/preview: a listed job's ticket as a PNG Blob.
  async jobPreview(id, options = {}) {
    const query = options.width ? `?width=${encodeURIComponent(options.width)}` : "";
    return this.#picture(await this.#send(`/jobs/${encodeURIComponent(id)}/preview${query}`, { signal: options.signal }));
  }

  // POST /preview?format=json: what the request compiles to, without drawing or queueing:
  // {rawBase64, size, warnings}.
  compile(request, options = {}) {
    return this.#call("POST", "/preview?format=json", request, options);
  }

  // GET /printers: named printers first, then the installed ones.
  async printers(options = {}) {
    return (await this.#call("GET", "/printers", undefined, options)).printers ?? [];
  }

  // GET /printers/status: what the printer itself reports, for {targetHost} or
  // {nombreImpresora}: {online, tapaAbierta, papel, cajonAbierto, error, consultadoEn}.
  printerStatus(which, options = {}) {
    const query = new URLSearchParams();
    for (const key of ["targetHost", "nombreImpresora"]) if (which?.[key]) query.set(key, which[key]);
    return this.#call("GET", `/printers/status?${query}`, undefined, options);
  }

  // The URL of GET /events for an EventSource, the token in the query (an EventSource cannot
  // set headers); lastEventId resumes after that event.
  eventsUrl({ lastEventId } = {}) {
    const query = new URLSearchParams();
    if (this.token) query.set("token", this.token);
    if (lastEventId !== undefined && lastEventId !== null && lastEventId !== "") query.set("lastEventId", String(lastEventId));
    const q = query.toString();
    return `${this.baseUrl}/events${q ? `?${q}` : ""}`;
  }

  // GET /events: an EventSource whose "job" and "printer" events arrive parsed to the
  // handlers: onJob(job), onPrinter({estado, nombreImpresora?, targetHost?}), onError(event)
  // when the stream fails (the browser then reconnects by itself, resuming from the last id).
  // Returns the EventSource; close() ends it.
  events({ onJob, onPrinter, onError, lastEventId, EventSource: Impl = globalThis.EventSource } = {}) {
    if (typeof Impl !== "function") throw new AgentError("EventSource is not available here", { kind: "invalid" });
    const source = new Impl(this.eventsUrl({ lastEventId }));
    const parsed = (handler) => (e) => {
      let value;
      try {
        value = JSON.parse(e.data);
      } catch {
        return;
      }
      handler(value, e);
    };
    if (onJob) source.addEventListener("job", parsed(onJob));
    if (onPrinter) source.addEventListener("printer", parsed(onPrinter));
    if (onError) source.addEventListener("error", onError);
    return source;
  }

  async #picture(res) {
    const type = res.headers.get("Content-Type") ?? "";
    if (res.ok && type.startsWith("image/")) return res.blob();
    if (res.ok) throw new AgentError(`the agent answered ${type || "no Content-Type"} instead of a picture`, { status: res.status, kind: "invalid" });
    return this.#json(res);
  }
}

// The ESC/POS bytes as the stub printer's .txt file shows them: printable ASCII and line
// feeds as they are, every other byte as <XX>.
export function readableDump(bytes) {
  const hex = "0123456789ABCDEF";
  let out = "";
  for (const b of bytes) {
    if ((b >= 0x20 && b <= 0x7e) || b === 0x0a) out += String.fromCharCode(b);
    else out += `<${hex[b >> 4]}${hex[b & 15]}>`;
  }
  return out;
}

// Standard base64 to bytes, without depending on Buffer or atob being there.
export function decodeBase64(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const clean = text.replace(/=+$/, "");
  const out = new Uint8Array(Math.floor((clean.length * 6) / 8));
  let acc = 0;
  let bits = 0;
  let n = 0;
  for (const c of clean) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new AgentError(`not base64: ${JSON.stringify(c)}`, { kind: "invalid" });
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}
