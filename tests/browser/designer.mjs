// Real-browser check of the ticket designer at /ui/designer against a stub-mode agent: it
// loads under the pages' Content-Security-Policy without console errors, draws the example,
// redraws the picture after an edit (once for a burst of typing), places a compiler error and
// a warning at the operation and line they come from, shows a JSON syntax error at its line,
// and prints the ticket to the stub printer, whose readable dump is exactly what the page
// showed. Ends with "designer: N passed, N failed".
//
//   QVX_AGENT_BIN=/path/to/quorvex_printing_service node designer.mjs

import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { direct, startAgent, stopAgent } from "./agent.mjs";
import { check, chromiumPath, run } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const shots = process.env.QVX_UI_SCREENSHOTS || path.resolve(here, "../../build/browser");

const waitLimit = 20_000;

// The editor's text with one operation a line, as a developer would lay it out.
function source(request) {
  const { operaciones, ...rest } = request;
  const head = Object.entries(rest).map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)},\n`).join("");
  return `{\n${head}  "operaciones": [\n${operaciones.map((o) => `    ${JSON.stringify(o)}`).join(",\n")}\n  ]\n}\n`;
}

async function setSource(page, text) {
  await page.locator("#source").fill(text);
}

// The picture's pixels as a data: URL, to tell one drawing from the next.
function pictureData(page) {
  return page.evaluate(async () => {
    const img = document.getElementById("picture");
    if (!img.src || !img.complete || img.naturalWidth === 0) return null;
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext("2d").drawImage(img, 0, 0);
    return { src: img.src, width: img.naturalWidth, height: img.naturalHeight, data: c.toDataURL() };
  });
}

async function waitForPicture(page, notSrc) {
  await page.waitForFunction(
    (old) => {
      const img = document.getElementById("picture");
      return img.src && img.src !== old && img.complete && img.naturalWidth > 0;
    },
    notSrc ?? "",
    { timeout: waitLimit },
  );
  return pictureData(page);
}

async function messages(page) {
  return page.locator("#messages li").evaluateAll((els) =>
    els.map((e) => ({ kind: e.dataset.kind, op: e.dataset.op, line: e.dataset.line, text: e.innerText })));
}

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), "qvx-designer-"));
  let agent;
  let browser;
  try {
    agent = await startAgent(work, "designer");
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--no-proxy-server"],
      timeout: 60_000,
    });
    const context = await browser.newContext({ locale: "es-ES" });
    const page = await context.newPage();
    const problems = [];
    // A refused compilation is an answer the page expects (it then looks for the operation).
    page.on("console", (m) => m.type() === "error" && !/status of 400/.test(m.text()) && problems.push(m.text()));
    page.on("pageerror", (e) => problems.push(String(e)));
    const previews = [];
    page.on("request", (r) => {
      // The pictures only, not the compilations (?format=json) beside them.
      if (/\/preview(\?width=\d+)?$/.test(r.url()) && r.method() === "POST") previews.push(r.postData());
    });

    const nav = await page.goto(`${agent.origin}/ui/designer`);
    const csp = nav.headers()["content-security-policy"] ?? "";
    check("the designer is served with the pages' policy and no framing",
      nav.status() === 200 && /script-src 'self'/.test(csp) && /frame-ancestors 'none'/.test(csp) &&
        nav.headers()["x-frame-options"] === "DENY", { status: nav.status(), csp });
    await page.evaluate(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    });

    // The example draws by itself; its bytes are shown as the stub's dump.
    const first = await waitForPicture(page);
    check("the example is drawn 576 dots wide", first?.width === 576 && first.height > 100, first && { w: first.width, h: first.height });
    const dump = await page.locator("#dump").innerText();
    check("the bytes are shown as the readable dump (ESC @ as <1B>@, the code page selected)",
      dump.startsWith("<1B>@") && dump.includes("<1B>t<13>") && dump.includes("Caf<82> Central"), dump.slice(0, 120));

    // An edit redraws the picture, and a burst of typing asks once or twice, not per key.
    const base = {
      operaciones: [
        { nombre: "Iniciar" },
        { nombre: "EscribirTexto", argumentos: ["Hola\n"] },
        { nombre: "Feed", argumentos: [2] },
        { nombre: "Corte" },
      ],
    };
    await setSource(page, source(base));
    const small = await waitForPicture(page, first.src);
    previews.length = 0;
    const editor = page.locator("#source");
    await editor.focus();
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("End");
    // Back over `\n"]},` to just after "Hola".
    for (let i = 0; i < 6; i++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.type(" mundo, ¿qué tal? Una línea más larga", { delay: 15 });
    const edited = await waitForPicture(page, small.src);
    const typed = JSON.parse(await editor.inputValue()).operaciones[1].argumentos[0];
    check("the edit is in the text", typed === "Hola mundo, ¿qué tal? Una línea más larga\n", typed);
    check("an edit redraws the picture", edited.data !== small.data, { before: small.height, after: edited.height });
    check("typing is debounced: one or two drawings for a burst of keys", previews.length >= 1 && previews.length <= 2, previews.length);

    // A compiler error lands on its operation, found by the page, with its line.
    const broken = {
      operaciones: [
        { nombre: "Iniciar" },
        { nombre: "EscribirTexto", argumentos: ["uno\n"] },
        { nombre: "ImprimirImagenEnBase64", argumentos: ["iVBORw0KGgo="] },
        { nombre: "EscribirTexto", argumentos: ["dos\n"] },
        { nombre: "ImprimirImagenEnBase64", argumentos: ["%%%"] },
        { nombre: "Corte" },
      ],
    };
    await setSource(page, source(broken));
    await page.waitForFunction(() => document.querySelector('#messages li[data-kind="error"][data-line]'), null, { timeout: waitLimit });
    let got = await messages(page);
    check("an error is shown at the operation it comes from (the first bad image, operation 2, line 5)",
      got.length === 1 && got[0].op === "2" && got[0].line === "5" && /ImprimirImagenEnBase64/.test(got[0].text) && /línea 5/.test(got[0].text), got);
    check("its line is marked in the gutter",
      (await page.locator("#gutter div.has-error").allInnerTexts()).join() === "5");
    check("the picture is marked as not matching the text", await page.locator("#paper.stale").count() === 1);
    await page.locator('#messages li[data-kind="error"] button').click();
    const selected = await editor.evaluate((e) => e.value.slice(e.selectionStart, e.selectionEnd));
    check("a message takes the caret to its line", selected.includes("ImprimirImagenEnBase64") && selected.includes("iVBOR"), selected);

    // Warnings, each at its own operation, in the compiler's order.
    const warned = {
      codificacion: "cp437",
      operaciones: [
        { nombre: "Iniciar" },
        { nombre: "EscribirTexto", argumentos: ["Precio: 2,50 €\n"] },
        { nombre: "Feed", argumentos: [1] },
        { nombre: "Feed", argumentos: [1] },
        { nombre: "Subrayado" },
        { nombre: "Corte" },
      ],
    };
    await setSource(page, source(warned));
    await page.waitForFunction(() => document.querySelectorAll('#messages li[data-kind="warning"][data-line]').length === 2, null, { timeout: waitLimit });
    got = await messages(page);
    check("each warning is shown at its operation and line",
      got[0].op === "1" && got[0].line === "5" && /U\+20AC/.test(got[0].text) &&
        got[1].op === "4" && got[1].line === "8" && /Subrayado/.test(got[1].text), got);

    // The agent reads the key in any letter case; so does the page when it places a message.
    await setSource(page, '{\n  "OPERACIONES": [\n    {"nombre": "Iniciar"},\n    {"nombre": "Negrita"},\n    {"nombre": "Corte"}\n  ]\n}\n');
    await page.waitForFunction(() => /Negrita/.test(document.querySelector('#messages li[data-kind="warning"][data-line]')?.innerText ?? ""), null, { timeout: waitLimit });
    got = await messages(page);
    check("a warning is placed under a key spelt in another letter case", got.length === 1 && got[0].op === "1" && got[0].line === "4", got);

    // JSON that does not parse: at its line, without asking the agent.
    previews.length = 0;
    await setSource(page, '{\n  "operaciones": [\n    {"nombre": "Iniciar"}\n    {"nombre": "Corte"}\n  ]\n}\n');
    await page.waitForFunction(() => /JSON/.test(document.querySelector("#messages li")?.innerText ?? ""), null, { timeout: waitLimit });
    got = await messages(page);
    check("a JSON syntax error is shown at its line", got.length === 1 && got[0].kind === "error" && got[0].line === "4", got);
    check("nothing is sent for text that is not JSON", previews.length === 0, previews);

    // Printing: to the stub printer chosen in the list; its dump is what the page showed.
    const printable = {
      codificacion: "cp858",
      operaciones: [
        { nombre: "Iniciar" },
        { nombre: "EstablecerAlineacion", argumentos: [1] },
        { nombre: "EscribirTexto", argumentos: ["Gracias · 7,50 €\n"] },
        { nombre: "ImprimirCodigoQR", argumentos: ["https://pos.quorvex.com/t/1042", 4, "M"] },
        { nombre: "Corte" },
      ],
    };
    const beforePrint = (await pictureData(page))?.src ?? "";
    await setSource(page, source(printable));
    await waitForPicture(page, beforePrint);
    await page.waitForFunction(() => document.querySelector("#messages li.ok"), null, { timeout: waitLimit });
    const shown = await page.locator("#dump").innerText();
    await page.locator("#printer").selectOption("QVX_STUB_PRINTER");
    await page.locator("#print").click();
    await page.waitForFunction(() => /job_/.test(document.getElementById("print-result").textContent), null, { timeout: waitLimit });
    const result = await page.locator("#print-result").innerText();
    const files = readdirSync(agent.stubDir).filter((f) => f.endsWith(".txt"));
    const stub = files.length === 1 ? readFileSync(path.join(agent.stubDir, files[0]), "latin1") : null;
    check("the print button prints the ticket to the chosen printer", /Impreso/.test(result) && files.length === 1, { result, files });
    check("the stub's dump of the printed ticket is exactly the bytes the page showed", stub === shown,
      { stub: stub?.slice(0, 80), shown: shown.slice(0, 80) });
    const jobs = (await direct(agent.port, "GET", "/jobs")).json.jobs;
    check("the job is the designer's, to that printer", jobs[0]?.printerName === "QVX_STUB_PRINTER" && jobs[0]?.source === "designer", jobs[0]);

    await page.setViewportSize({ width: 1280, height: 900 });
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "designer-1280.png"), fullPage: true });

    check("no console errors", problems.length === 0, problems);
    check("no Content-Security-Policy violations", (await page.evaluate(() => window.__violations)).length === 0);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (agent) await stopAgent(agent);
    if (process.env.QVX_BROWSER_KEEP !== "1") rmSync(work, { recursive: true, force: true });
    else console.log(`kept ${work}`);
  }
}

run("designer", 120_000, main);
