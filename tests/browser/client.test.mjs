// The JavaScript client's decisions that a headless browser cannot show: a request left
// waiting on the browser's permission prompt, an answer to the prompt while it waits, and the
// client's own time limit. The browser is played by fakes of location, navigator.permissions
// and fetch.
//
//   node --test client.test.mjs

import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import { AgentClient, AgentError, PROMPT_MESSAGE, BLOCKED_MESSAGE, readableDump, decodeBase64 } from "../../clients/js/index.js";

// A permission status the test can change, as the user answering the prompt does.
class FakeStatus extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
  }
  set(state) {
    this.state = state;
    this.dispatchEvent(new Event("change"));
  }
}

// A fetch that answers when told, and fails as the browser does when aborted.
function pendingFetch() {
  const calls = [];
  const f = (url, init) =>
    new Promise((resolve, reject) => {
      const call = { url, init, answer: (status, body) => resolve(new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } })) };
      calls.push(call);
      init.signal?.addEventListener("abort", () => reject(new TypeError("Failed to fetch")));
    });
  return { f, calls };
}

const saved = {};
function browserAt(origin, status) {
  for (const k of ["location", "navigator"]) saved[k] = Object.getOwnPropertyDescriptor(globalThis, k);
  Object.defineProperty(globalThis, "location", { value: new URL(origin), configurable: true });
  Object.defineProperty(globalThis, "navigator", {
    value: { permissions: { query: async ({ name }) => { if (name !== "loopback-network") throw new TypeError("unknown"); return status; } } },
    configurable: true,
  });
}

afterEach(() => {
  for (const [k, d] of Object.entries(saved)) {
    if (d) Object.defineProperty(globalThis, k, d);
    else delete globalThis[k];
  }
});

test("a request left waiting on the prompt ends with the blocked message after the limit", async () => {
  browserAt("https://pos.quorvex.com/caja", new FakeStatus("prompt"));
  const { f } = pendingFetch();
  const c = new AgentClient({ fetch: f, promptTimeoutMs: 50 });
  const started = Date.now();
  await assert.rejects(c.health(), (e) => e instanceof AgentError && e.kind === "blocked" && e.status === 0 && e.message === PROMPT_MESSAGE);
  assert.ok(Date.now() - started < 2000);
});

test("the prompt answered with allow lifts the limit; the answer arrives later", async () => {
  const status = new FakeStatus("prompt");
  browserAt("https://pos.quorvex.com/caja", status);
  const { f, calls } = pendingFetch();
  const c = new AgentClient({ fetch: f, promptTimeoutMs: 80 });
  const answer = c.health();
  await new Promise((r) => setTimeout(r, 20));
  status.set("granted");
  await new Promise((r) => setTimeout(r, 150)); // past the prompt's limit
  calls[0].answer(200, { status: "ok" });
  assert.deepEqual(await answer, { status: "ok" });
});

test("the prompt answered with block ends the request at once", async () => {
  const status = new FakeStatus("prompt");
  browserAt("https://pos.quorvex.com/caja", status);
  const { f } = pendingFetch();
  const c = new AgentClient({ fetch: f, promptTimeoutMs: 60_000 });
  const answer = c.health();
  await new Promise((r) => setTimeout(r, 20));
  status.set("denied");
  await assert.rejects(answer, (e) => e.kind === "blocked" && e.message === BLOCKED_MESSAGE);
});

test("a page on loopback is never asked: a failed fetch there is a stopped agent", async () => {
  browserAt("http://localhost:17891/ui", new FakeStatus("denied"));
  const c = new AgentClient({ baseUrl: "", fetch: async () => { throw new TypeError("Failed to fetch"); } });
  await assert.rejects(c.jobs(), (e) => e.kind === "not-running");
});

test("no answer within the client's limit", async () => {
  const { f } = pendingFetch();
  const c = new AgentClient({ fetch: f, timeoutMs: 40 });
  await assert.rejects(c.job("job_1", { wait: true }), (e) => e.kind === "timeout" && /did not answer within/.test(e.message));
});

test("a caller's abort is the caller's, not an agent error", async () => {
  const { f } = pendingFetch();
  const c = new AgentClient({ fetch: f });
  const controller = new AbortController();
  const answer = c.jobs({ signal: controller.signal });
  controller.abort(new Error("left the page"));
  await assert.rejects(answer, (e) => !(e instanceof AgentError) && e.message === "left the page");
});

test("answers: the agent's JSON and plain-text errors, a wait that failed, a non-JSON success", async () => {
  const cases = [
    [new Response('{"error":"trabajo no encontrado"}\n', { status: 404, headers: { "Content-Type": "application/json; charset=utf-8" } }), 404, "trabajo no encontrado"],
    [new Response("unauthorized\n", { status: 401, headers: { "Content-Type": "text/plain; charset=utf-8" } }), 401, "unauthorized"],
    [new Response("<html>", { status: 200, headers: { "Content-Type": "text/html" } }), 200, /without JSON/],
  ];
  for (const [res, status, message] of cases) {
    const c = new AgentClient({ fetch: async () => res });
    await assert.rejects(c.job("x"), (e) => e instanceof AgentError && e.status === status && (typeof message === "string" ? e.message === message : message.test(e.message)));
  }
  const failed = { created: true, job: { id: "job_1", status: "error", error: "conexion rechazada" } };
  const c = new AgentClient({ fetch: async () => new Response(JSON.stringify(failed), { status: 502, headers: { "Content-Type": "application/json" } }) });
  await assert.rejects(c.print({ operaciones: [] }, { wait: true }), (e) => e.status === 502 && e.message === "conexion rechazada" && e.job.id === "job_1");
});

test("requests: token header, JSON body, wait query, reprint without options sends no body, printer status query", async () => {
  const seen = [];
  const c = new AgentClient({
    baseUrl: "http://127.0.0.1:17891/",
    token: "t0k",
    fetch: async (url, init) => {
      seen.push({ url, init });
      return new Response('{"job":{"id":"job_2"}}', { status: 200, headers: { "Content-Type": "application/json" } });
    },
  });
  await c.print({ operaciones: [] }, { wait: true });
  await c.reprint("job/1");
  await c.reprint("job_1", { abrirCajon: false });
  await c.printerStatus({ nombreImpresora: "Barra & Co" });
  assert.equal(seen[0].url, "http://127.0.0.1:17891/print?wait=1");
  assert.equal(seen[0].init.headers["X-Agent-Token"], "t0k");
  assert.equal(seen[0].init.headers["Content-Type"], "application/json");
  assert.equal(seen[1].url, "http://127.0.0.1:17891/jobs/job%2F1/reprint");
  assert.equal(seen[1].init.body, undefined);
  assert.equal(seen[2].init.body, '{"abrirCajon":false}');
  assert.equal(seen[3].url, "http://127.0.0.1:17891/printers/status?nombreImpresora=Barra+%26+Co");
});

test("the readable dump and base64, as the stub writes them", () => {
  assert.equal(readableDump(decodeBase64("G0BDYWbDqSDigqwK")), "<1B>@Caf<C3><A9> <E2><82><AC>\n");
  assert.equal(readableDump([0x09, 0x0d, 0x7f, 0x20, 0x7e]), "<09><0D><7F> ~");
  assert.deepEqual([...decodeBase64("AAE")], [0, 1]);
  assert.throws(() => decodeBase64("a-b"), AgentError);
});

test("the event stream: the token and the resume point in the URL, events parsed, bad data skipped", () => {
  class FakeSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      FakeSource.last = this;
    }
  }
  const client = new AgentClient({ baseUrl: "http://127.0.0.1:17891", token: "a b&c" });
  assert.equal(client.eventsUrl(), "http://127.0.0.1:17891/events?token=a+b%26c");
  assert.equal(client.eventsUrl({ lastEventId: 7 }), "http://127.0.0.1:17891/events?token=a+b%26c&lastEventId=7");
  assert.equal(new AgentClient({ baseUrl: "" }).eventsUrl(), "/events");

  const jobs = [];
  const printers = [];
  const source = client.events({ onJob: (j) => jobs.push(j), onPrinter: (p) => printers.push(p), EventSource: FakeSource });
  assert.equal(source, FakeSource.last);
  const message = (type, data) => Object.assign(new Event(type), { data });
  source.dispatchEvent(message("job", '{"id":"job_1","status":"done"}'));
  source.dispatchEvent(message("job", "not json"));
  source.dispatchEvent(message("printer", '{"estado":{"online":true},"nombreImpresora":"Cocina"}'));
  assert.deepEqual(jobs, [{ id: "job_1", status: "done" }]);
  assert.deepEqual(printers, [{ estado: { online: true }, nombreImpresora: "Cocina" }]);
  assert.throws(() => client.events({ EventSource: undefined }), AgentError);
});
