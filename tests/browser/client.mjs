// Real-browser check of the JavaScript client (clients/js) against the real agent.
//
// From a page on an allowed loopback origin (http://localhost) it works every call: health,
// print with and without waiting, jobs, job with waiting, cancel, reprint, preview as a Blob,
// printers, and the errors (one class, with the agent's status and message). Then from the
// shop's front-end as the browser sees it: a public HTTPS origin (https://pos.quorvex.com,
// resolved to loopback by --host-resolver-rules, served with a self-signed certificate and
// marked public by --ip-address-space-overrides), where Chromium's Local Network Access
// applies: with the loopback permission granted through the DevTools protocol the calls work;
// without it the client says that the browser blocked access, and the agent sees nothing. A
// stopped agent and a refused origin are told apart from both. Ends with
// "client: N passed, N failed".
//
//   QVX_AGENT_BIN=/path/to/quorvex_printing_service node client.mjs

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { direct, refusingPrinter, startAgent, stopAgent } from "./agent.mjs";
import { check, chromiumPath, freePort, run } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSource = readFileSync(path.join(here, "../../clients/js/index.js"));
const frontEnd = "pos.quorvex.com"; // in the agent's default allowed origins
const stranger = "tienda.example"; // not in them
const sister = "app.quorvex.com"; // the shop's other site, allowed too

// The front-end's page: it loads the client as a module and leaves it to the test.
const pageHTML = `<!doctype html><meta charset="utf-8"><title>front-end</title>
<script type="module">
import * as agent from "/client.js";
window.agent = agent;
window.ready = true;
</script>`;

function site(handlerOptions) {
  return (req, res) => {
    if (req.url.startsWith("/client.js")) {
      res.writeHead(200, { "Content-Type": "text/javascript; charset=utf-8" });
      return res.end(clientSource);
    }
    // The front-end with the shop's other site in a frame, given the permission or not.
    const frame = /^\/frame\.html\?src=([^&]+)&allow=(\d)/.exec(req.url);
    if (frame) {
      const src = decodeURIComponent(frame[1]);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(`<!doctype html><meta charset="utf-8"><iframe name="inner" src="${src}"${frame[2] === "1" ? ' allow="loopback-network"' : ""}></iframe>`);
    }
    if (req.url.startsWith("/page.html")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", ...handlerOptions?.headers });
      return res.end(pageHTML);
    }
    res.writeHead(404).end();
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
}

// A self-signed certificate for the front-end's names, made fresh for this run.
function certificate(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", `/CN=${frontEnd}`, "-addext", `subjectAltName=DNS:${frontEnd},DNS:${stranger},DNS:${sister}`,
  ], { stdio: "ignore", timeout: 30_000 });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

async function open(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
  return page;
}

// Runs `calls` (the text of an async function body with `c`, the client, and `agent`, the
// module) in the page; an AgentError comes back as {error: {name, kind, status, message}}.
function inPage(page, options, body) {
  return page.evaluate(
    async ({ options, body }) => {
      const c = new window.agent.AgentClient(options);
      const f = new Function("c", "agent", `return (async () => { ${body} })();`);
      try {
        return { value: await f(c, window.agent) };
      } catch (e) {
        return {
          error: {
            name: e?.name, kind: e?.kind, status: e?.status, message: e?.message,
            isAgentError: e instanceof window.agent.AgentError, job: e?.job,
          },
        };
      }
    },
    { options, body },
  );
}

const ticket = (extra = {}) => ({
  operaciones: [
    { nombre: "Iniciar" },
    { nombre: "EscribirTexto", argumentos: ["Cliente JS\n"] },
    { nombre: "Corte" },
  ],
  source: "client-test",
  ...extra,
});

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), "qvx-client-"));
  const profile = mkdtempSync(path.join(tmpdir(), "qvx-client-chromium-"));
  const servers = [];
  let agent;
  let browser;
  try {
    agent = await startAgent(work, "client", { QVX_MAX_ATTEMPTS: "3", QVX_BACKOFF_SECONDS: "120" });
    const agentURL = agent.origin;
    const closedPort = await freePort("127.0.0.1"); // nothing listens there
    const opts = { baseUrl: agentURL };

    const plain = http.createServer(site());
    const plainPort = await freePort("127.0.0.1");
    await listen(plain, plainPort, "127.0.0.1");
    servers.push(plain);
    const tls = https.createServer(certificate(work), site());
    const tlsPort = await freePort("127.0.0.1");
    await listen(tls, tlsPort, "127.0.0.1");
    servers.push(tls);

    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--no-proxy-server",
        "--disable-component-update", "--disable-sync",
        `--host-resolver-rules=MAP ${frontEnd} 127.0.0.1, MAP ${stranger} 127.0.0.1, MAP ${sister} 127.0.0.1`,
        // The front-end's server counts as the public internet, as it does for a real shop;
        // the agent stays on loopback.
        `--ip-address-space-overrides=127.0.0.1:${tlsPort}=public`,
      ],
      timeout: 60_000,
    });

    // ---- an allowed loopback page: every call
    console.log(`loopback page http://localhost:${plainPort}`);
    const local = await browser.newContext();
    const page = await open(local, `http://localhost:${plainPort}/page.html`);

    let r = await inPage(page, opts, "return await c.health();");
    check("health", r.value?.status === "ok" && r.value?.service === "quorvex_printing_service", r);

    r = await inPage(page, opts, `return await c.print(${JSON.stringify(ticket({ nombreImpresora: "Caja", requestId: "cj-1" }))});`);
    const queued = r.value?.job;
    check("print: created, pending", r.value?.created === true && queued?.status === "pending", r);
    r = await inPage(page, opts, `return await c.print(${JSON.stringify(ticket({ nombreImpresora: "Caja", requestId: "cj-1" }))});`);
    check("print with a repeated requestId: not created, the same job", r.value?.created === false && r.value?.job?.id === queued?.id, r);
    r = await inPage(page, opts, `return await c.job(${JSON.stringify(queued?.id)}, { wait: true });`);
    check("job with wait: done", r.value?.id === queued?.id && r.value?.status === "done", r);
    r = await inPage(page, opts, `return await c.print(${JSON.stringify(ticket({ nombreImpresora: "Caja" }))}, { wait: true });`);
    const printed = r.value?.job;
    check("print with wait: done", r.value?.created === true && printed?.status === "done", r);
    r = await inPage(page, opts, "return await c.jobs();");
    check("jobs: newest first", Array.isArray(r.value) && r.value[0]?.id === printed?.id && r.value.some((j) => j.id === queued?.id), r.value?.map?.((j) => j.id));

    r = await inPage(page, opts, `return await c.reprint(${JSON.stringify(printed?.id)});`);
    check("reprint: a new pending copy", r.value?.id && r.value.id !== printed?.id && r.value.rawBase64 === printed?.rawBase64, r);

    r = await inPage(page, opts, `
      const a = await c.preview(${JSON.stringify(ticket())});
      const b = await c.preview(${JSON.stringify(ticket())}, { width: 384 });
      const j = await c.jobPreview(${JSON.stringify(printed?.id)});
      const size = async (blob) => { const bm = await createImageBitmap(blob); return bm.width; };
      return { blob: a instanceof Blob, type: a.type, a: await size(a), b: await size(b), j: await size(j) };`);
    check("preview and jobPreview: PNG Blobs of 576 and 384 dots",
      r.value?.blob && r.value.type === "image/png" && r.value.a === 576 && r.value.b === 384 && r.value.j === 576, r);

    r = await inPage(page, opts, "return await c.printers();");
    check("printers", Array.isArray(r.value) && r.value.some((p) => p.name === "QVX_STUB_PRINTER"), r);

    // Errors: one class, the agent's status and its own message.
    r = await inPage(page, opts, `return await c.print(${JSON.stringify(ticket())});`);
    check("a refused request: AgentError 400 with the agent's message",
      r.error?.isAgentError && r.error.name === "AgentError" && r.error.kind === "answer" && r.error.status === 400 &&
        r.error.message === "nombreImpresora o targetHost es requerido", r);
    r = await inPage(page, opts, `return await c.cancel(${JSON.stringify(printed?.id)});`);
    check("cancel of a finished job: AgentError 409",
      r.error?.status === 409 && r.error.message === "solo se pueden cancelar trabajos pendientes (estado actual: done)", r);
    r = await inPage(page, opts, 'return await c.job("job_ffffffffffffffff");');
    check("an unknown job: AgentError 404 trabajo no encontrado", r.error?.status === 404 && r.error.message === "trabajo no encontrado", r);
    // A print left waiting on a printer that refuses, canceled meanwhile: the wait ends in
    // 502 with the job; the cancel works on the job that waits for its next attempt.
    const dead = await refusingPrinter();
    await page.evaluate(({ options, request }) => {
      const c = new window.agent.AgentClient(options);
      window.waiting = c.print(request, { wait: true }).then(
        (value) => ({ value }),
        (e) => ({ error: { kind: e.kind, status: e.status, message: e.message, job: e.job, isAgentError: e instanceof window.agent.AgentError } }),
      );
    }, { options: opts, request: ticket({ targetHost: dead, source: "client-wait" }) });
    let retrying = null;
    for (let i = 0; i < 200 && !retrying; i++) {
      const j = (await direct(agent.port, "GET", "/jobs")).json?.jobs?.find((x) => x.source === "client-wait");
      if (j?.status === "pending" && j.attempts > 0) retrying = j.id;
      else await new Promise((res) => setTimeout(res, 50));
    }
    r = await inPage(page, opts, `return await c.cancel(${JSON.stringify(retrying)});`);
    check("cancel of a pending job", retrying && r.value?.id === retrying && r.value?.status === "canceled", r);
    r = await page.evaluate(() => window.waiting);
    check("print with wait that ends canceled: AgentError 502 carrying the job",
      r.error?.isAgentError && r.error.status === 502 && r.error.job?.id === retrying && r.error.job.status === "canceled", r);

    r = await inPage(page, { baseUrl: `http://127.0.0.1:${closedPort}` }, "return await c.health();");
    check("nothing on the port: the agent is not running",
      r.error?.kind === "not-running" && r.error.status === 0 && /^the agent is not running/.test(r.error.message), r);
    await local.close();

    // ---- the shop's public HTTPS front-end, loopback permission granted
    const front = `https://${frontEnd}:${tlsPort}`;
    console.log(`public page ${front}, loopback permission granted`);
    const granted = await browser.newContext({ ignoreHTTPSErrors: true });
    const gPage = await granted.newPage();
    const cdp = await granted.newCDPSession(gPage);
    const { targetInfo } = await cdp.send("Target.getTargetInfo");
    await cdp.send("Browser.grantPermissions", {
      origin: front, permissions: ["loopbackNetwork"], browserContextId: targetInfo.browserContextId,
    });
    await gPage.goto(`${front}/page.html`);
    await gPage.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
    const state = await gPage.evaluate(async () => ({
      secure: isSecureContext, permission: (await navigator.permissions.query({ name: "loopback-network" })).state,
    }));
    check("the front-end is a secure public page holding the loopback permission", state.secure && state.permission === "granted", state);
    r = await inPage(gPage, opts, `
      const h = await c.health();
      const p = await c.print(${JSON.stringify(ticket({ nombreImpresora: "Caja", source: "front-end" }))}, { wait: true });
      return { h: h.status, job: p.job };`);
    check("with the permission the front-end prints through the client", r.value?.h === "ok" && r.value?.job?.status === "done", r);
    r = await inPage(gPage, { baseUrl: `http://127.0.0.1:${closedPort}` }, "return await c.health();");
    check("with the permission and nothing on the port: the agent is not running", r.error?.kind === "not-running", r);

    // Frames: the shop's other site in a frame of the front-end, given the permission with
    // allow="loopback-network", reaches the agent on the front-end's permission.
    const inner = `https://${sister}:${tlsPort}/page.html`;
    await gPage.goto(`${front}/frame.html?src=${encodeURIComponent(inner)}&allow=1`);
    const innerFrame = gPage.frame({ name: "inner" });
    await innerFrame.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
    r = await inPage(innerFrame, opts, "return (await c.health()).status;");
    check('a cross-origin frame with allow="loopback-network" reaches the agent on the page\'s permission', r.value === "ok", r);
    await granted.close();

    // ---- the same page without the permission: Chromium blocks it before any request
    console.log(`public page ${front}, no permission`);
    const before = (await direct(agent.port, "GET", "/jobs")).json.jobs.length;
    const denied = await browser.newContext({ ignoreHTTPSErrors: true });
    const dPage = await open(denied, `${front}/page.html`);
    r = await inPage(dPage, opts, "return await c.health();");
    const blocked = await dPage.evaluate(() => window.agent.BLOCKED_MESSAGE);
    check("without the permission: the browser blocked access to the local agent, and what to do",
      r.error?.isAgentError && r.error.kind === "blocked" && r.error.status === 0 && r.error.message === blocked &&
        /^the browser blocked access to the local agent/.test(blocked) && /LoopbackNetworkAllowedForUrls/.test(blocked) &&
        /LocalNetworkAccessAllowedForUrls/.test(blocked), r);
    const after = await dPage.evaluate(async () => (await navigator.permissions.query({ name: "loopback-network" })).state);
    check("it was the loopback permission that the browser refused", after === "denied", after);
    r = await inPage(dPage, opts, `return await c.print(${JSON.stringify(ticket({ nombreImpresora: "Caja" }))});`);
    check("a blocked print says so too", r.error?.kind === "blocked", r);
    check("and nothing reached the agent", (await direct(agent.port, "GET", "/jobs")).json.jobs.length === before);
    await denied.close();

    // ---- a page whose origin the agent does not allow (permission granted): told apart
    const other = `https://${stranger}:${tlsPort}`;
    const refusedCtx = await browser.newContext({ ignoreHTTPSErrors: true });
    const rPage = await refusedCtx.newPage();
    const cdp2 = await refusedCtx.newCDPSession(rPage);
    const info2 = (await cdp2.send("Target.getTargetInfo")).targetInfo;
    await cdp2.send("Browser.grantPermissions", { origin: other, permissions: ["loopbackNetwork"], browserContextId: info2.browserContextId });
    await rPage.goto(`${other}/page.html`);
    await rPage.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
    r = await inPage(rPage, opts, "return await c.jobs();");
    check("an origin the agent does not allow: told apart, naming the setting",
      r.error?.kind === "origin-refused" && r.error.message.includes(stranger) && /QVX_ALLOWED_ORIGINS/.test(r.error.message), r);
    await refusedCtx.close();
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const s of servers) s.close();
    if (agent) await stopAgent(agent);
    if (process.env.QVX_BROWSER_KEEP !== "1") {
      rmSync(work, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    }
  }
}

run("client", 150_000, main);
