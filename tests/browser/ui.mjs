// Real-browser check of the agent's status page at /ui.
//
// Starts agents in stub mode with their own queue files and ports and opens the page in
// headless Chromium: it must load without console errors or Content-Security-Policy
// violations, show a job that a refusing network printer failed, cancel and reprint, print a
// test ticket to the stub directory, be reachable by keyboard alone, and, on an agent with a
// token, say it is refused until the token is pasted. Saves screenshots at 390 and 1280 px
// (the directory is printed). Ends with one line "ui: N passed, N failed".
//
//   QVX_AGENT_BIN=/path/to/quorvex_printing_service node ui.mjs

import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { direct, refusingPrinter, startAgent, stopAgent } from "./agent.mjs";
import { check, chromiumPath, run } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = process.env.QVX_UI_SCREENSHOTS || path.resolve(here, "../../build/browser");

// Besides the whole run's deadline, each wait for the page has its own.
const waitLimit = 20_000;

function ticket(extra) {
  return {
    operaciones: [
      { nombre: "Iniciar" },
      { nombre: "EstablecerEnfatizado", argumentos: [true] },
      { nombre: "EscribirTexto", argumentos: ["Mesa 12\n"] },
      { nombre: "EstablecerEnfatizado", argumentos: [false] },
      { nombre: "EscribirTexto", argumentos: ["2 x Cafe        3.00\n1 x Tostada     2.50\n"] },
      { nombre: "Feed", argumentos: [2] },
      { nombre: "Corte" },
    ],
    source: "caja-1",
    ...extra,
  };
}

// Collects what the page must never produce: console errors, uncaught exceptions and CSP
// violations. `allowed` lets an expected failed load through (a refusal the test provokes).
function watchPage(page, allowed = () => false) {
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location()?.url ?? "";
    if (allowed(msg.text(), where)) return;
    problems.push(`console: ${msg.text()} (${where})`);
  });
  page.on("pageerror", (err) => problems.push(`exception: ${err.message}`));
  return problems;
}

async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations ?? []);
}

// Visible, enabled buttons and summaries, described the same way as the focus walk below.
async function focusTargets(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, summary, input")]
      .filter((e) => e.offsetParent !== null && !e.disabled)
      .map((e) => e.dataset.action ? `${e.dataset.action}:${e.dataset.id}` : e.dataset.printer ? `test:${e.dataset.printer}` : e.id || `${e.tagName.toLowerCase()}:${e.closest("[data-id]")?.dataset.id ?? ""}`));
}

async function tabWalk(page, limit) {
  const reached = [];
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const here = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      return e.dataset.action ? `${e.dataset.action}:${e.dataset.id}` : e.dataset.printer ? `test:${e.dataset.printer}` : e.id || `${e.tagName.toLowerCase()}:${e.closest("[data-id]")?.dataset.id ?? ""}`;
    });
    if (here === null) continue;
    if (reached.includes(here)) break;
    reached.push(here);
  }
  return reached;
}

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), "qvx-ui-"));
  const profile = mkdtempSync(path.join(tmpdir(), "qvx-ui-chromium-"));
  mkdirSync(shots, { recursive: true });
  const agents = [];
  let browser;
  try {
    const deadHost = await refusingPrinter();
    const open = await startAgent(work, "open", { QVX_MAX_ATTEMPTS: "1" });
    agents.push(open);

    // What the page will find: a ticket that printed and one that a refusing printer failed.
    const withWarning = ticket({ nombreImpresora: "QVX_STUB_PRINTER", requestId: "ui-ok" });
    withWarning.operaciones.push({ nombre: "AbrirCajon<1>" });
    const printed = await direct(open.port, "POST", "/print?wait=1", { body: withWarning });
    const failedJob = await direct(open.port, "POST", "/print?wait=1", { body: ticket({ targetHost: deadHost, requestId: "ui-fail" }) });
    check("setup: the stub ticket printed and the refused one failed",
      printed.json?.job?.status === "done" && failedJob.json?.job?.status === "error" && failedJob.json.job.error, [printed.json, failedJob.json]);
    const failedID = failedJob.json?.job?.id;

    browser = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      locale: "es-ES",
      viewport: { width: 1280, height: 900 },
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--no-proxy-server",
      ],
      timeout: 60_000,
    });
    // Registered by the browser before any page script runs, so the page's CSP does not apply.
    await browser.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });

    const previewProbe = await direct(open.port, "GET", `/jobs/${failedID}/preview?width=384`);
    check("GET /jobs/{id}/preview answers a PNG", previewProbe.status === 200 && previewProbe.type.startsWith("image/png"),
      { status: previewProbe.status, type: previewProbe.type });

    console.log(`page ${open.origin}/ui`);
    const page = await browser.newPage();
    const problems = watchPage(page);
    const nav = await page.goto(`${open.origin}/ui`);
    const headers = nav.headers();
    check("GET /ui answers 200 with the page's strict headers",
      nav.status() === 200 && /default-src 'self'/.test(headers["content-security-policy"] ?? "") &&
      /frame-ancestors 'none'/.test(headers["content-security-policy"]) &&
      headers["x-content-type-options"] === "nosniff" && headers["x-frame-options"] === "DENY", { status: nav.status(), headers });

    const failedCard = page.locator(`li[data-id="${failedID}"]`);
    await failedCard.locator(".error").waitFor({ timeout: waitLimit });
    const cardText = await failedCard.innerText();
    check("the failed job shows its status, its host and the printer's error",
      cardText.includes("error") && cardText.includes(deadHost) && cardText.includes(failedJob.json.job.error) &&
      !/null|undefined/.test(cardText), cardText);
    check("the page speaks the browser's language (Spanish)",
      (await page.locator("#jobs-title").innerText()) === "Trabajos" && (await page.evaluate(() => document.documentElement.lang)) === "es");
    const printedText = await page.locator(`li[data-id="${printed.json?.job?.id}"]`).innerText();
    check("a job's warnings are shown as text", printedText.includes('operacion "AbrirCajon<1>" ignorada'), printedText);
    const health = await page.locator("#health").innerText();
    check("health shows the version, the uptime and stub mode",
      health.includes("1.0.0") && /en marcha/.test(health) && /stub/.test(health), health);
    const order = await page.locator("#jobs > li").evaluateAll((els) => els.map((e) => e.dataset.id));
    check("jobs are listed newest first", order[0] === failedID && order[1] === printed.json?.job?.id, order);
    await page.locator('button[data-printer="QVX_STUB_PRINTER"]').waitFor({ timeout: waitLimit });

    // The agent's preview, watched on its way so that the token it is fetched with shows.
    const previewAsked = [];
    const watchPreview = async (p) => {
      await p.route(/\/jobs\/[^/]+\/preview/, (route) => {
        previewAsked.push(route.request().headers()["x-agent-token"] ?? "");
        route.continue();
      });
    };
    await watchPreview(page);
    await failedCard.locator("summary").click();
    const img = failedCard.locator("img.ticket");
    await img.waitFor({ timeout: waitLimit });
    await page.waitForFunction((id) => document.querySelector(`li[data-id="${id}"] img.ticket`)?.complete, failedID, { timeout: waitLimit });
    const natural = await img.evaluate((e) => e.naturalWidth);
    const viaBlob = (await img.getAttribute("src")).startsWith("blob:");
    check("the job's preview image loads", natural > 1 && viaBlob && previewAsked.length === 1, { natural, viaBlob, previewAsked });

    await page.screenshot({ path: path.join(shots, "ui-1280.png"), fullPage: true });

    // Reprint of the failed job: asked first; "no" sends nothing, and the Escape key neither.
    const reprintBodies = [];
    page.on("request", (req) => {
      if (/\/jobs\/[^/]+\/reprint$/.test(req.url()) && req.method() === "POST") reprintBodies.push(req.postData());
    });
    const before = (await direct(open.port, "GET", "/jobs")).json.jobs.length;
    const dialog = page.locator("#reprint-dialog");
    await failedCard.locator('button[data-action="reprint"]').click();
    await dialog.waitFor({ state: "visible", timeout: waitLimit });
    const asked = await dialog.innerText();
    check("reprint asks first, naming the job and that the drawer stays shut",
      asked.includes(failedID) && /no abre el cajón/.test(asked), asked);
    check("the question takes the focus on its safe answer", await page.evaluate(() => document.activeElement?.id === "reprint-no"));
    await page.locator("#reprint-no").click();
    await dialog.waitFor({ state: "hidden", timeout: waitLimit });
    await failedCard.locator('button[data-action="reprint"]').click();
    await dialog.waitFor({ state: "visible", timeout: waitLimit });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden", timeout: waitLimit });
    await page.waitForTimeout(300);
    check("a reprint that is not confirmed sends nothing",
      reprintBodies.length === 0 && (await direct(open.port, "GET", "/jobs")).json.jobs.length === before, reprintBodies);
    // Confirmed: a new job appears at the top, the original stays.
    await failedCard.locator('button[data-action="reprint"]').click();
    await page.locator("#reprint-yes").click();
    await page.waitForFunction((n) => document.querySelectorAll("#jobs > li").length === n + 1, before, { timeout: waitLimit });
    const afterReprint = (await direct(open.port, "GET", "/jobs")).json.jobs;
    const copy = afterReprint[0];
    check("reprint queues a copy and the list shows it first",
      copy.id !== failedID && copy.targetHost === deadHost && copy.rawBase64 === failedJob.json.job.rawBase64 &&
      (await page.locator("#jobs > li").first().getAttribute("data-id")) === copy.id, copy);
    check("reprint says what it did", (await page.locator("#status").innerText()).includes(copy.id));
    check("the confirmed reprint asks the agent not to pulse the drawer",
      reprintBodies.length === 1 && JSON.stringify(JSON.parse(reprintBodies[0] ?? "null")) === '{"abrirCajon":false}', reprintBodies);

    // Test ticket to the stub printer.
    await page.locator('button[data-printer="QVX_STUB_PRINTER"]').click();
    const stubTicket = await waitFor(() => {
      const files = readdirSync(open.stubDir).filter((f) => f.endsWith(".txt"));
      return files.map((f) => readFileSync(path.join(open.stubDir, f), "latin1")).find((t) => t.includes("TICKET DE PRUEBA"));
    });
    check("the test-ticket button prints to the stub, naming the agent, the printer and the time",
      !!stubTicket && stubTicket.includes("Quorvex Printing Service") && stubTicket.includes("QVX_STUB_PRINTER") &&
      /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(stubTicket), stubTicket);

    // Keyboard: wait until nothing is in flight, then Tab must reach every control.
    await page.waitForFunction(() => !document.querySelector("#jobs .status-pending, #jobs .status-printing"), null, { timeout: waitLimit });
    await page.waitForTimeout(2500); // one refresh more, so the list holds still while walking
    const targets = await focusTargets(page);
    const reached = await tabWalk(page, targets.length + 10);
    const missing = targets.filter((t) => !reached.includes(t));
    check("keyboard alone reaches every button", missing.length === 0 && targets.length >= 6, { missing, reached });
    // ... and works it: Enter on a reprint button.
    const count = await page.locator("#jobs > li").count();
    await page.locator('#jobs button[data-action="reprint"]').first().focus();
    await page.keyboard.press("Enter");
    await page.locator("#reprint-dialog").waitFor({ state: "visible", timeout: waitLimit });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.waitForFunction((n) => document.querySelectorAll("#jobs > li").length === n + 1, count, { timeout: waitLimit });
    check("Enter on a focused button acts, and the question is answered by keyboard", true);

    // The language button: English labels, and the same jobs.
    await page.locator("#lang").click();
    check("the language button switches to English",
      (await page.locator("#jobs-title").innerText()) === "Jobs" && (await page.evaluate(() => document.documentElement.lang)) === "en" &&
      (await failedCard.locator('button[data-action="reprint"]').innerText()) === "Reprint");
    await page.locator("#lang").click();

    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check("at phone width nothing runs off the side", overflow <= 0, overflow);
    await page.screenshot({ path: path.join(shots, "ui-390.png"), fullPage: true });

    check("no console errors or exceptions", problems.length === 0, problems);
    const csp = await cspViolations(page);
    check("no Content-Security-Policy violations", csp.length === 0, csp);
    // The agent goes away: the page says so instead of showing a stale queue as live.
    await stopAgent(open);
    await page.locator("#offline").waitFor({ state: "visible", timeout: waitLimit });
    check("a stopped agent: the page says there is no connection", /conexión/.test(await page.locator("#offline").innerText()));
    await page.close();

    // An agent with a token: the page says so, and works once the token is pasted.
    const token = "ui-test-token-7f3a";
    const locked = await startAgent(work, "locked", { QVX_TOKEN: token, QVX_MAX_ATTEMPTS: "3", QVX_BACKOFF_SECONDS: "600" });
    agents.push(locked);
    const queued = await direct(locked.port, "POST", "/print", { body: ticket({ targetHost: deadHost }), headers: { "X-Agent-Token": token } });
    const queuedID = queued.json?.job?.id;
    // The first attempt fails; the next one is ten minutes away, so the job stays pending.
    await waitFor(async () => (await direct(locked.port, "GET", `/jobs/${queuedID}`, { headers: { "X-Agent-Token": token } })).json?.job?.attempts === 1);
    const lockedPage = await browser.newPage();
    const lockedProblems = watchPage(lockedPage, (text) => /status of 401/.test(text));
    await lockedPage.goto(`${locked.origin}/ui`);
    const banner = lockedPage.locator("#access");
    await banner.waitFor({ state: "visible", timeout: waitLimit });
    const bannerText = await banner.innerText();
    check("a token-protected agent: the page says it is refused and asks for the token",
      /QVX_TOKEN/.test(bannerText) && (await lockedPage.locator("#jobs > li").count()) === 0, bannerText);
    await lockedPage.locator("#token").focus();
    await lockedPage.keyboard.type(token);
    await lockedPage.keyboard.press("Enter");
    const lockedCard = lockedPage.locator(`li[data-id="${queuedID}"]`);
    await lockedCard.waitFor({ timeout: waitLimit });
    check("after the token is pasted the jobs show and the refusal goes",
      !(await banner.isVisible()) && (await lockedPage.evaluate(() => sessionStorage.getItem("qvx.agentToken"))) === token);
    await watchPreview(lockedPage);
    await lockedCard.locator("summary").click();
    await lockedPage.waitForFunction((id) => document.querySelector(`li[data-id="${id}"] img.ticket`)?.complete, queuedID, { timeout: waitLimit });
    check("with a token the preview is fetched with it and shown",
      (await lockedCard.locator("img.ticket").evaluate((e) => e.naturalWidth)) > 1 && previewAsked.at(-1) === token, previewAsked);
    await lockedCard.locator('button[data-action="cancel"]').click();
    await lockedCard.locator('button[data-action="reprint"]').waitFor({ timeout: waitLimit });
    const canceled = (await direct(locked.port, "GET", `/jobs/${queuedID}`, { headers: { "X-Agent-Token": token } })).json?.job;
    check("cancel works and the card turns canceled with a reprint button",
      canceled?.status === "canceled" && (await lockedCard.getAttribute("class")).includes("status-canceled") &&
      (await lockedCard.locator('button[data-action="cancel"]').count()) === 0, canceled);
    check("the token page: no console errors but the expected 401s, no CSP violations",
      lockedProblems.length === 0 && (await cspViolations(lockedPage)).length === 0, lockedProblems);
    await lockedPage.close();

    // An agent whose allowed origins leave out 127.0.0.1: reading works (a same-origin GET
    // carries no Origin), acting is refused and the page says why.
    const strict = await startAgent(work, "strict", { QVX_ALLOWED_ORIGINS: "localhost" });
    agents.push(strict);
    const strictPage = await browser.newPage();
    watchPage(strictPage);
    await strictPage.goto(`${strict.origin}/ui`);
    await strictPage.locator('button[data-printer="QVX_STUB_PRINTER"]').click();
    const strictBanner = strictPage.locator("#access");
    await strictBanner.waitFor({ state: "visible", timeout: waitLimit });
    const strictText = await strictBanner.innerText();
    check("127.0.0.1 left out of the allowed origins: the page says the origin is refused",
      strictText.includes("QVX_ALLOWED_ORIGINS") && strictText.includes(strict.origin) &&
      (await direct(strict.port, "GET", "/jobs")).json?.jobs?.length === 0, strictText);
    await strictPage.close();

    // Named printers (records with a destination) come first, each with its test ticket. The
    // agent's answer is stood in for, so the page is tried on every kind of record.
    const namedAgent = await startAgent(work, "named");
    agents.push(namedAgent);
    const named = await browser.newPage();
    watchPage(named);
    await named.route(/\/printers$/, (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json; charset=utf-8",
        body: JSON.stringify({
          printers: [
            { name: "Caja USB", driverName: "Generic / Text Only", portName: "USB001" },
            { name: "Barra", targetHost: "192.168.1.50" },
            { name: "Sin datos" },
            { name: "Cocina", impresoraSistema: "EPSON TM-T20" },
          ],
        }),
      }));
    const printBodies = [];
    named.on("request", (req) => req.url().endsWith("/print") && req.method() === "POST" && printBodies.push(JSON.parse(req.postData())));
    await named.goto(`${namedAgent.origin}/ui`);
    await named.locator('button[data-printer="Cocina"]').waitFor({ timeout: waitLimit });
    const rows = await named.locator("#printers > li").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
    check("named printers first with their destination, then the installed ones as the agent lists them",
      rows.length === 4 && /^Barra .*192\.168\.1\.50/.test(rows[0]) && /^Cocina .*EPSON TM-T20/.test(rows[1]) &&
        /^Caja USB Generic \/ Text Only · USB001/.test(rows[2]) && /^Sin datos/.test(rows[3]) && !/undefined|null/.test(rows.join()), rows);
    await named.locator('button[data-printer="Cocina"]').click();
    await named.locator("#status").waitFor({ state: "visible", timeout: waitLimit });
    check("a named printer's test ticket goes to it by name",
      printBodies.length === 1 && printBodies[0].nombreImpresora === "Cocina" && !("targetHost" in printBodies[0]), printBodies);
    await named.close();

    // The event path: a named network printer that reports no paper, and a job that prints
    // while the page is not allowed to poll; the stream alone must tell the page both.
    const statusBytes = { now: Buffer.from([0x1a, 0x32, 0x12, 0x7e]) }; // off-line, no paper
    const statusHost = await refusingPrinter();
    const fakePrinter = net.createServer((sock) => {
      sock.on("error", () => {});
      sock.on("data", (data) => {
        for (let i = 0; i + 2 < data.length; i++) {
          if (data[i] === 0x10 && data[i + 1] === 0x04 && data[i + 2] >= 1 && data[i + 2] <= 4) sock.write(statusBytes.now.subarray(data[i + 2] - 1, data[i + 2]));
        }
      });
    });
    await new Promise((resolve) => fakePrinter.listen(9100, statusHost, resolve));
    try {
      const printersFile = path.join(work, "stream-printers.json");
      writeFileSync(printersFile, JSON.stringify([{ nombre: "Barra", targetHost: statusHost }]));
      const streamAgent = await startAgent(work, "stream", { QVX_PRINTERS_FILE: printersFile });
      agents.push(streamAgent);
      const live = await browser.newPage();
      const liveProblems = watchPage(live);
      const streams = [];
      live.on("request", (req) => req.url().includes("/events") && streams.push(req.url()));
      await live.goto(`${streamAgent.origin}/ui`);
      const barra = live.locator('[data-state-of="Barra"]');
      await barra.waitFor({ timeout: waitLimit });
      const badBadge = await barra.locator(".state.bad").allInnerTexts();
      check("a named network printer shows its own report: no paper in red, with words",
        badBadge.includes("sin papel") && badBadge.includes("fuera de línea"), badBadge);
      check("the page opens the event stream", streams.length >= 1, streams);

      // From here the page may not poll: a job list asked for is refused.
      let polled = 0;
      await live.route(/\/jobs$/, (route) => {
        polled++;
        return route.abort();
      });
      const job = await direct(streamAgent.port, "POST", "/print?wait=1", { body: ticket({ nombreImpresora: "QVX_STUB_PRINTER", requestId: "ui-stream" }) });
      const jobID = job.json?.job?.id;
      const card = live.locator(`#jobs > li[data-id="${jobID}"]`);
      const shown = await waitFor(async () => (await card.count()) && /impreso/.test(await card.innerText()));
      check("a new job shows, printed, from the stream alone", shown && polled === 0, { jobID, polled });
      const said = await waitFor(async () => (await live.locator("#announce").innerText()).includes(jobID));
      check("the job's changes are announced to screen readers", said, await live.locator("#announce").innerText());

      // The printer gets paper; the agent learns it (here through the status route) and the
      // stream carries it to the page.
      statusBytes.now = Buffer.from([0x12, 0x12, 0x12, 0x12]);
      await direct(streamAgent.port, "GET", `/printers/status?targetHost=${statusHost}`);
      const well = await waitFor(async () => {
        const texts = await barra.locator(".state.ok").allInnerTexts().catch(() => []);
        return texts.includes("papel") && texts.includes("tapa cerrada");
      });
      check("a printer's change comes on the stream: paper back in green", well, await barra.innerText().catch(() => ""));
      const announced = await live.locator("#announce").innerText();
      check("the printer's change is announced", /Barra: papel/.test(announced), announced);
      check("the stream page: no console errors but the refused polls", liveProblems.filter((p) => !/jobs|ERR_FAILED/.test(p)).length === 0, liveProblems);
      await live.close();

      // Without the stream (refused here) the page falls back to asking every two seconds.
      const fallback = await browser.newPage();
      await fallback.route(/\/events/, (route) => route.fulfill({ status: 503, body: "busy" }));
      await fallback.goto(`${streamAgent.origin}/ui`);
      await fallback.locator("#jobs > li").first().waitFor({ timeout: waitLimit });
      const later = await direct(streamAgent.port, "POST", "/print?wait=1", { body: ticket({ nombreImpresora: "QVX_STUB_PRINTER", requestId: "ui-poll" }) });
      const polledIn = await waitFor(async () => (await fallback.locator(`#jobs > li[data-id="${later.json?.job?.id}"]`).count()) > 0);
      check("without the stream the page still shows new jobs by asking", polledIn);
      await fallback.close();

      // Dates follow the browser's own locale: an English browser in the United States gets
      // month/day, not the British day/month.
      const other = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox", "--disable-gpu", "--no-proxy-server"] });
      try {
        const us = await other.newContext({ locale: "en-US" });
        const usPage = await us.newPage();
        await usPage.goto(`${streamAgent.origin}/ui`);
        const first = usPage.locator(`#jobs > li[data-id="${later.json?.job?.id}"]`);
        await first.waitFor({ timeout: waitLimit });
        const text = await first.innerText();
        const [asUS, asGB] = await usPage.evaluate((iso) => {
          const d = new Date(iso);
          const o = { dateStyle: "short", timeStyle: "medium" };
          return [d.toLocaleString("en-US", o), d.toLocaleString("en-GB", o)];
        }, later.json?.job?.createdAt);
        check("dates are written in the browser's own locale (en-US, not en-GB)", text.includes(asUS) && !text.includes(asGB), { asUS, asGB, text });
      } finally {
        await other.close();
      }
    } finally {
      fakePrinter.close();
    }

    console.log(`screenshots in ${shots}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const a of agents) await stopAgent(a);
    if (process.env.QVX_BROWSER_KEEP !== "1") {
      rmSync(work, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    } else {
      console.log(`kept ${work} and ${profile}`);
    }
  }
}

// Polls `probe` (sync or async) until it gives a truthy value, for at most `limit` ms.
async function waitFor(probe, limit = waitLimit) {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
}

run("ui", 200_000, main);
