// Real-browser check of the agent's cross-origin rules, judged by Chromium's own CORS checks.
//
// Starts the agent in stub mode with its own queue file and port, serves page.html from an
// allowed origin (http://localhost:PORT) and from one that is not (http://127.0.0.2:PORT), and
// has headless Chromium run the same fetch() calls from both. Ends with one line
// "browser: N passed, N failed".
//
//   QVX_AGENT_BIN=/path/to/quorvex_printing_service node run.mjs

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { direct, startAgent, stopAgent } from "./agent.mjs";
import { check, chromiumPath, freePort, run } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
}

// What the browser itself did on the wire, from the DevTools protocol: the agent's status
// for each request (also when the page may not read it) and the pre-flights it sent.
async function recordNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const seen = new Map();
  const entry = (id) => {
    if (!seen.has(id)) seen.set(id, {});
    return seen.get(id);
  };
  cdp.on("Network.requestWillBeSent", (e) =>
    Object.assign(entry(e.requestId), { url: e.request.url, method: e.request.method, type: e.type }));
  cdp.on("Network.responseReceived", (e) => (entry(e.requestId).status = e.response.status));
  // Raw answers arrive here even when CORS then hides them from the page.
  cdp.on("Network.responseReceivedExtraInfo", (e) => (entry(e.requestId).wireStatus = e.statusCode));
  cdp.on("Network.loadingFailed", (e) =>
    Object.assign(entry(e.requestId), { failed: e.errorText, cors: e.corsErrorStatus?.corsError }));
  const requests = (agentOrigin) => [...seen.values()].filter((r) => r.url?.startsWith(agentOrigin));
  return {
    requests,
    // The raw answers' extra info may come after the page's fetch() has already failed: wait
    // (up to 5 s) until `ready` holds for what has been seen.
    settled: async (agentOrigin, ready) => {
      const deadline = Date.now() + 5000;
      while (!ready(requests(agentOrigin)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return requests(agentOrigin);
    },
  };
}

function parse(res) {
  try {
    return JSON.parse(res.body);
  } catch {
    return null;
  }
}

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), "qvx-browser-"));
  const profile = mkdtempSync(path.join(tmpdir(), "qvx-chromium-"));
  const page = readFileSync(path.join(here, "page.html"));
  const site = http.createServer((req, res) => {
    if (req.url.startsWith("/page.html")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(page);
    } else {
      res.writeHead(404).end();
    }
  });
  const refusedSite = http.createServer(site.listeners("request")[0]);
  let agent;
  let browser;
  try {
    agent = await startAgent(work, "browser");
    const agentOrigin = `http://127.0.0.1:${agent.port}`;
    const sitePort = await freePort("127.0.0.1");
    await listen(site, sitePort, "127.0.0.1");
    await listen(refusedSite, sitePort, "127.0.0.2");

    browser = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--no-proxy-server",
        // A DNS-rebinding attack in miniature: the attacker's name resolves to loopback.
        "--host-resolver-rules=MAP rebound.test 127.0.0.1",
      ],
      timeout: 60_000,
    });

    // Allowed origin: everything readable.
    console.log(`allowed origin http://localhost:${sitePort}`);
    const good = await browser.newPage();
    const goodNet = await recordNetwork(browser, good);
    await good.goto(`http://localhost:${sitePort}/page.html?agent=${encodeURIComponent(agentOrigin)}`);
    const a = await good.evaluate(() => window.runScenario("permitido"));
    const health = parse(a.health);
    check("GET /health is readable", a.health.readable && a.health.status === 200 && health?.status === "ok", a.health);
    const printed = parse(a.print);
    check("POST /print is readable: 202, created, pending",
      a.print.readable && a.print.status === 202 && printed?.created === true && printed?.job?.status === "pending", a.print);
    const waited = parse(a.wait);
    check("GET /jobs/{id}?wait=1 is readable and the job is done",
      a.wait.readable && a.wait.status === 200 && waited?.job?.id === printed?.job?.id && waited?.job?.status === "done", a.wait);
    const listed = parse(a.jobs);
    check("GET /jobs is readable and lists the job",
      a.jobs.readable && a.jobs.status === 200 && listed?.jobs?.some((j) => j.id === printed?.job?.id), a.jobs);
    check("a POST without pre-flight (text/plain) is readable: 202",
      a.simplePost.readable && a.simplePost.status === 202, a.simplePost);
    const viaHeader = parse(a.waitHeader);
    check("POST /print with X-Wait: 1 is let through the pre-flight and waits: 200 done",
      a.waitHeader.readable && a.waitHeader.status === 200 && viaHeader?.job?.status === "done", a.waitHeader);
    const goodReqs = goodNet.requests(agentOrigin);
    // Chromium caches a pre-flight for a few seconds, so the X-Wait post may reuse the first.
    const preflights = goodReqs.filter((r) => r.method === "OPTIONS" && r.url === `${agentOrigin}/print`);
    check("the browser sent a pre-flight for POST /print, answered 204",
      preflights.length >= 1 && preflights.every((r) => r.status === 204), goodReqs);

    // Refused origin: the agent says 403 where it is asked, and the page reads nothing.
    console.log(`refused origin http://127.0.0.2:${sitePort}`);
    const bad = await browser.newPage();
    const badNet = await recordNetwork(browser, bad);
    await bad.goto(`http://127.0.0.2:${sitePort}/page.html?agent=${encodeURIComponent(agentOrigin)}`);
    const b = await bad.evaluate(() => window.runScenario("rechazado"));
    for (const k of ["health", "print", "wait", "jobs", "simplePost", "waitHeader"]) {
      check(`${k}: the page cannot read the answer`, b[k].readable === false && /TypeError/.test(b[k].error), b[k]);
    }
    // Every request the agent answered has its raw status by then.
    const badReqs = await badNet.settled(agentOrigin, (reqs) =>
      ["/jobs", "/print"].every((p) => reqs.some((r) => r.url === agentOrigin + p && r.method !== "OPTIONS" && r.wireStatus !== undefined)));
    const sent = (method, p) => badReqs.filter((r) => r.method === method && r.url === agentOrigin + p);
    check("the agent answered the cross-origin GET /jobs with 403",
      sent("GET", "/jobs").some((r) => r.wireStatus === 403 && r.cors === "MissingAllowOriginHeader"), badReqs);
    check("the agent answered the cross-origin text/plain POST /print with 403",
      sent("POST", "/print").some((r) => r.wireStatus === 403 && r.cors === "MissingAllowOriginHeader"), badReqs);
    check("the pre-flight was answered 204 without permission, so the JSON post was never sent",
      sent("OPTIONS", "/print").some((r) => (r.status ?? r.wireStatus) === 204) &&
      sent("POST", "/print").some((r) => r.cors === "PreflightMissingAllowOriginHeader") &&
      sent("POST", "/print").every((r) => r.wireStatus === undefined || r.wireStatus === 403), badReqs);

    // A page whose name was rebound to 127.0.0.1 is same-origin with the agent and sends no
    // Origin; the Host header still names the attacker's domain, and that is refused.
    const rebound = await browser.newPage();
    const nav = await rebound.goto(`http://rebound.test:${agent.port}/jobs`);
    check("a rebound host name is refused: 403 host not allowed",
      nav.status() === 403 && (await nav.text()) === "host not allowed\n", { status: nav.status(), body: await nav.text() });
    const same = await rebound.evaluate(async () => {
      const r = await fetch("/jobs");
      return { status: r.status, body: await r.text() };
    });
    check("the rebound page's own fetch of /jobs reads no job", same.status === 403 && !same.body.includes("job_"), same);

    const all = parse(await direct(agent.port, "GET", "/jobs"));
    const sources = (all?.jobs ?? []).map((j) => j.source);
    check("only the allowed page's three jobs were queued",
      all?.jobs?.length === 3 && sources.every((s) => s === "browser-test"), all);
  } finally {
    if (browser) await browser.close().catch(() => {});
    site.close();
    refusedSite.close();
    if (agent) await stopAgent(agent);
    if (process.env.QVX_BROWSER_KEEP !== "1") {
      rmSync(work, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    } else {
      console.log(`kept ${work} and ${profile}`);
    }
  }
}

run("browser", 180_000, main);
