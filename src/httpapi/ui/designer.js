// The ticket designer: a print request as JSON on the left, the agent's picture of it on the
// right, redrawn a moment after each edit; the compiler's warnings and errors listed at the
// operation (and line) they come from; the bytes as the stub printer's readable dump; and a
// button that prints the ticket. Every call goes through the JavaScript client and the
// access check, as the status page's do.

import { AgentClient, AgentError, decodeBase64, readableDump } from "./client.js";
import { pickLanguage } from "./i18n.js";
import { setToken, token } from "./api.js";

const $ = (id) => document.getElementById(id);
const redrawAfter = 350; // ms of quiet typing before the agent is asked
const storageKey = "qvx.designer.source";
// Finding the operation behind each warning costs a compilation per step of a bisection;
// past this many the rest are listed without their place.
const maxLocateCalls = 40;

const words = {
  es: {
    title: "Diseñador de tickets",
    status: "Página de estado",
    editor: "Operaciones (JSON)",
    example: "Ejemplo",
    messages: "Avisos y errores",
    noMessages: "Sin avisos.",
    picture: "Vista previa",
    width: "Papel",
    pictureAlt: "Vista previa del ticket",
    drawing: "Dibujando…",
    stale: "La vista previa no corresponde al texto: corrija el error.",
    print: "Imprimir",
    printTitle: "Imprimir el ticket",
    printer: "Impresora",
    host: "o IP de red",
    printed: (id) => `Impreso (${id}).`,
    queued: (id, status) => `En cola (${id}, ${status}).`,
    printFailed: (msg) => `No se imprimió: ${msg}`,
    bytes: "Bytes (como el volcado del modo stub)",
    size: (n) => `${n} bytes`,
    line: (n) => `línea ${n}`,
    op: (i, name) => `operación ${i}${name ? ` (${name})` : ""}`,
    json: "JSON no válido",
    access401: "El agente tiene un token configurado (QVX_TOKEN). Pegue el token para continuar.",
    access403: (origin) => `El origen de esta página (${origin}) no está en QVX_ALLOWED_ORIGINS. Pegue el token del agente para continuar.`,
    tokenLabel: "Token del agente (se guarda solo en esta pestaña)",
    tokenUse: "Usar token",
    noPrinter: "(ninguna)",
  },
  en: {
    title: "Ticket designer",
    status: "Status page",
    editor: "Operations (JSON)",
    example: "Example",
    messages: "Warnings and errors",
    noMessages: "No warnings.",
    picture: "Preview",
    width: "Paper",
    pictureAlt: "Preview of the ticket",
    drawing: "Drawing…",
    stale: "The preview does not match the text: fix the error.",
    print: "Print",
    printTitle: "Print the ticket",
    printer: "Printer",
    host: "or network IP",
    printed: (id) => `Printed (${id}).`,
    queued: (id, status) => `Queued (${id}, ${status}).`,
    printFailed: (msg) => `Not printed: ${msg}`,
    bytes: "Bytes (as the stub mode's dump)",
    size: (n) => `${n} bytes`,
    line: (n) => `line ${n}`,
    op: (i, name) => `operation ${i}${name ? ` (${name})` : ""}`,
    json: "Invalid JSON",
    access401: "The agent has a token set (QVX_TOKEN). Paste the token to go on.",
    access403: (origin) => `This page's origin (${origin}) is not in QVX_ALLOWED_ORIGINS. Paste the agent's token to go on.`,
    tokenLabel: "Agent token (kept in this tab only)",
    tokenUse: "Use token",
    noPrinter: "(none)",
  },
};

const lang = pickLanguage(navigator.languages?.length ? navigator.languages : [navigator.language]);
const t = words[lang];

const example = {
  codificacion: "cp858",
  operaciones: [
    { nombre: "Iniciar" },
    { nombre: "EstablecerAlineacion", argumentos: [1] },
    { nombre: "EstablecerTamanoFuente", argumentos: [2, 2] },
    { nombre: "EscribirTexto", argumentos: ["Café Central\n"] },
    { nombre: "EstablecerTamanoFuente", argumentos: [1, 1] },
    { nombre: "EscribirTexto", argumentos: ["Mesa 12 · 14:32\n\n"] },
    { nombre: "EstablecerAlineacion", argumentos: [0] },
    { nombre: "EscribirTexto", argumentos: ["2 x Café con leche     5,00 €\n1 x Tostada            2,50 €\n"] },
    { nombre: "EstablecerEnfatizado", argumentos: [true] },
    { nombre: "EscribirTexto", argumentos: ["TOTAL                  7,50 €\n"] },
    { nombre: "EstablecerEnfatizado", argumentos: [false] },
    { nombre: "EstablecerAlineacion", argumentos: [1] },
    { nombre: "ImprimirCodigoQR", argumentos: ["https://pos.quorvex.com/t/1042", 5, "M"] },
    { nombre: "Feed", argumentos: [3] },
    { nombre: "Corte" },
  ],
};

function exampleText() {
  // One operation a line: the messages then point at lines a reader can find.
  const ops = example.operaciones.map((op) => `    ${JSON.stringify(op)}`).join(",\n");
  return `{\n  "codificacion": ${JSON.stringify(example.codificacion)},\n  "operaciones": [\n${ops}\n  ]\n}\n`;
}

// ---- where the operations are in the text

// The offset at which each element of the request's operation array starts: the top-level
// array itself, or the array under "operaciones", else under the first key that reads so in
// another letter case (the agent's rule). The text is valid JSON (JSON.parse took it).
function operationOffsets(text) {
  let i = 0;
  const space = () => {
    while (i < text.length && " \t\r\n".includes(text[i])) i++;
  };
  const string = () => {
    const start = i++;
    while (text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
    i++;
    return JSON.parse(text.slice(start, i));
  };
  const skip = () => {
    space();
    const c = text[i];
    if (c === '"') return void string();
    if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      i++;
      space();
      if (text[i] === close) return void i++;
      for (;;) {
        if (c === "{") {
          space();
          string();
          space();
          i++; // ':'
        }
        skip();
        space();
        if (text[i++] === close) return;
      }
    }
    while (i < text.length && !",]} \t\r\n".includes(text[i])) i++;
  };
  const elements = () => {
    const out = [];
    i++; // '['
    space();
    if (text[i] === "]") return out;
    for (;;) {
      space();
      out.push(i);
      skip();
      space();
      if (text[i++] === "]") return out;
    }
  };
  space();
  if (text[i] === "[") return elements();
  if (text[i] !== "{") return [];
  i++;
  let folded = null; // a key that reads "operaciones" in another letter case
  for (;;) {
    space();
    if (text[i] === "}") return folded ?? [];
    const key = string();
    space();
    i++; // ':'
    space();
    if (key === "operaciones" && text[i] === "[") return elements();
    if (folded === null && key.toLowerCase() === "operaciones" && text[i] === "[") folded = elements();
    else skip();
    space();
    if (text[i++] !== ",") return folded ?? [];
  }
}

const lineAt = (text, offset) => text.slice(0, offset).split("\n").length;

// The position JSON.parse names in its message ("... at position 42 (line 3 column 5)").
function syntaxLine(text, message) {
  const lc = /line (\d+) column \d+/.exec(message);
  if (lc) return Number(lc[1]);
  const pos = /position (\d+)/.exec(message);
  return pos ? lineAt(text, Number(pos[1])) : null;
}

// ---- the agent

function client() {
  return new AgentClient({ baseUrl: "", token: token() });
}

let refusal = null;

function showAccess(err) {
  if (!(err instanceof AgentError) || (err.status !== 401 && err.status !== 403)) return false;
  refusal = err.status;
  $("access-text").textContent = err.status === 401 ? t.access401 : t.access403(location.origin);
  $("access").hidden = false;
  return true;
}

// The request's operation list, under the key the agent reads it from: "operaciones" as
// written, else the first key that reads so in any letter case.
function operationsKey(request) {
  if (request === null || typeof request !== "object") return null;
  if (Array.isArray(request.operaciones)) return "operaciones";
  return Object.keys(request).find((k) => k.toLowerCase() === "operaciones" && Array.isArray(request[k])) ?? null;
}

// The request with only its first k operations.
function prefix(request, k) {
  const key = operationsKey(request);
  return { ...request, [key]: request[key].slice(0, k) };
}

// Which operation an error comes from: named in the message when the decoder refused it,
// otherwise the shortest prefix of the operations that fails the same way.
async function locateError(request, message, signal) {
  const named = /operaciones\[(\d+)\]/.exec(message) ?? /^operacion (\d+) no tiene nombre/.exec(message);
  if (named) return Number(named[1]);
  if (/^(codificacion|operaciones es requerido|operaciones excede|json invalido)/.test(message)) return null;
  const ops = request[operationsKey(request)];
  let lo = 1;
  let hi = ops.length; // the whole list fails
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    try {
      await client().compile(prefix(request, mid), { signal });
      lo = mid + 1;
    } catch (err) {
      if (!(err instanceof AgentError) || err.status !== 400) throw err;
      hi = mid;
    }
  }
  return lo - 1;
}

// Which operation each warning comes from. A prefix's warnings are the first ones of the
// whole list, so the count of a prefix says how many came before its end.
async function locateWarnings(request, total, signal) {
  const ops = request[operationsKey(request)];
  const at = new Array(total).fill(null);
  let calls = 0;
  const count = async (k) => {
    calls++;
    return (await client().compile(prefix(request, k), { signal })).warnings.length;
  };
  // Operations lo+1..hi hold warnings cLo..cHi-1.
  const split = async (lo, hi, cLo, cHi) => {
    if (cLo === cHi) return;
    if (hi - lo === 1) {
      for (let w = cLo; w < cHi; w++) at[w] = lo;
      return;
    }
    if (calls >= maxLocateCalls) return;
    const mid = (lo + hi) >> 1;
    const cMid = await count(mid);
    await split(lo, mid, cLo, cMid);
    await split(mid, hi, cMid, cHi);
  };
  if (ops.length === 1) return at.fill(0);
  await split(0, ops.length, 0, total);
  return at;
}

// ---- rendering

let pictureURL = null;
let offsets = [];
let lines = 1;
let marks = new Map(); // line -> "error" | "warning"

function renderGutter() {
  const gutter = $("gutter");
  const rows = [];
  for (let n = 1; n <= lines; n++) {
    const row = document.createElement("div");
    row.textContent = String(n);
    const mark = marks.get(n);
    if (mark) row.className = `has-${mark}`;
    rows.push(row);
  }
  gutter.replaceChildren(...rows);
  gutter.scrollTop = $("source").scrollTop;
}

function goToLine(n) {
  const source = $("source");
  const text = source.value;
  let start = 0;
  for (let k = 1; k < n; k++) start = text.indexOf("\n", start) + 1;
  let end = text.indexOf("\n", start);
  if (end < 0) end = text.length;
  source.focus();
  source.setSelectionRange(start, end);
}

// items: {kind: "error"|"warning", message, op (index or null), line (or null)}
function renderMessages(items, ops) {
  marks = new Map();
  const list = $("messages");
  if (items.length === 0) {
    const li = document.createElement("li");
    li.className = "ok";
    li.textContent = t.noMessages;
    list.replaceChildren(li);
    renderGutter();
    return;
  }
  list.replaceChildren(
    ...items.map((item) => {
      const li = document.createElement("li");
      li.className = item.kind;
      li.dataset.kind = item.kind;
      if (item.op !== null && item.op !== undefined) li.dataset.op = String(item.op);
      if (item.line) li.dataset.line = String(item.line);
      const button = document.createElement("button");
      button.type = "button";
      const where = [];
      if (item.line) where.push(t.line(item.line));
      if (item.op !== null && item.op !== undefined) where.push(t.op(item.op, ops?.[item.op]?.nombre));
      if (where.length) {
        const w = document.createElement("span");
        w.className = "where";
        w.textContent = `${where.join(" · ")}:`;
        button.append(w);
      }
      button.append(item.message);
      if (item.line) {
        button.addEventListener("click", () => goToLine(item.line));
        if (marks.get(item.line) !== "error") marks.set(item.line, item.kind);
      }
      li.append(button);
      return li;
    }),
  );
  renderGutter();
}

function showPicture(blob) {
  const img = $("picture");
  if (pictureURL) URL.revokeObjectURL(pictureURL);
  pictureURL = URL.createObjectURL(blob);
  img.src = pictureURL;
  img.alt = t.pictureAlt;
  $("paper").classList.remove("stale");
  $("picture-state").textContent = "";
}

function showBytes(compiled) {
  $("dump").textContent = readableDump(decodeBase64(compiled.rawBase64));
  $("bytes-size").textContent = t.size(compiled.size);
}

// ---- the cycle: parse, compile, draw, place the messages

let generation = 0;
let inFlight = null;

function parseSource() {
  const text = $("source").value;
  lines = text.split("\n").length;
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return { error: { kind: "error", message: `${t.json}: ${err.message}`, op: null, line: syntaxLine(text, err.message) } };
  }
  offsets = operationOffsets(text);
  const request = Array.isArray(value) ? { operaciones: value } : value;
  return { request, text };
}

async function redraw() {
  const mine = ++generation;
  inFlight?.abort();
  const controller = new AbortController();
  inFlight = controller;
  const { request, text, error } = parseSource();
  if (error) {
    $("paper").classList.add("stale");
    $("picture-state").textContent = t.stale;
    renderMessages([error]);
    return;
  }
  const key = operationsKey(request);
  const ops = key ? request[key] : [];
  const lineOf = (op) => (op !== null && offsets[op] !== undefined ? lineAt(text, offsets[op]) : null);
  const signal = controller.signal;
  $("picture-state").textContent = t.drawing;
  const width = Number($("width").value);
  try {
    const [compiled, picture] = await Promise.all([
      client().compile(request, { signal }),
      client().preview(request, { width, signal }),
    ]);
    if (mine !== generation) return;
    refusal = null;
    $("access").hidden = true;
    showPicture(picture);
    showBytes(compiled);
    const items = compiled.warnings.map((message) => ({ kind: "warning", message, op: null, line: null }));
    renderMessages(items, ops);
    if (items.length) {
      const at = await locateWarnings(request, items.length, signal);
      if (mine !== generation) return;
      at.forEach((op, k) => Object.assign(items[k], { op, line: lineOf(op) }));
      renderMessages(items, ops);
    }
  } catch (err) {
    if (mine !== generation || err?.name === "AbortError") return;
    if (showAccess(err)) return;
    $("paper").classList.add("stale");
    $("picture-state").textContent = t.stale;
    const item = { kind: "error", message: err.message, op: null, line: null };
    renderMessages([item], ops);
    if (err instanceof AgentError && err.status === 400 && ops.length) {
      try {
        const op = await locateError(request, err.message, signal);
        if (mine !== generation) return;
        Object.assign(item, { op, line: lineOf(op) });
        renderMessages([item], ops);
      } catch {
        // The place stays unknown; the message is shown already.
      }
    }
  }
}

let timer = 0;
function scheduleRedraw() {
  clearTimeout(timer);
  timer = setTimeout(redraw, redrawAfter);
}

// ---- printing

async function loadPrinters() {
  const select = $("printer");
  try {
    const printers = await client().printers();
    const named = printers.filter((p) => p.targetHost || p.impresoraSistema);
    const ordered = [...named, ...printers.filter((p) => !named.includes(p))];
    select.replaceChildren(
      ...ordered.map((p) => {
        const o = document.createElement("option");
        o.value = p.name;
        o.textContent = p.targetHost || p.impresoraSistema ? `${p.name} (${p.targetHost ?? p.impresoraSistema})` : p.name;
        return o;
      }),
    );
  } catch (err) {
    showAccess(err);
  }
  if (!select.options.length) {
    const o = document.createElement("option");
    o.value = "";
    o.textContent = t.noPrinter;
    select.append(o);
  }
}

async function printTicket(e) {
  e.preventDefault();
  const result = $("print-result");
  const button = $("print");
  const { request, error } = parseSource();
  if (error) {
    renderMessages([error]);
    return;
  }
  const host = $("host").value.trim();
  const target = host ? { targetHost: host } : { nombreImpresora: $("printer").value };
  const { nombreImpresora, targetHost, ...rest } = request;
  button.disabled = true;
  result.classList.remove("bad");
  try {
    const answer = await client().print({ ...rest, ...target, source: rest.source ?? "designer" }, { wait: true });
    result.textContent = answer.job.status === "done" ? t.printed(answer.job.id) : t.queued(answer.job.id, answer.job.status);
  } catch (err) {
    if (!showAccess(err)) {
      result.classList.add("bad");
      result.textContent = t.printFailed(err.message);
    }
  } finally {
    button.disabled = false;
  }
}

// ---- start

function start() {
  document.documentElement.lang = lang;
  document.title = `Quorvex Printing Service · ${t.title}`;
  for (const [id, text] of Object.entries({
    title: t.title, "status-link": t.status, "editor-title": t.editor, example: t.example,
    "messages-title": t.messages, "picture-title": t.picture, "width-label": t.width,
    "print-title": t.printTitle, "printer-label": t.printer, "host-label": t.host, print: t.print,
    "bytes-title": t.bytes, "token-label": t.tokenLabel, "token-use": t.tokenUse,
  })) $(id).textContent = text;
  $("source").setAttribute("aria-label", t.editor);

  const source = $("source");
  let saved = null;
  try {
    saved = localStorage.getItem(storageKey);
  } catch {}
  source.value = saved || exampleText();
  source.addEventListener("input", () => {
    lines = source.value.split("\n").length;
    renderGutter();
    try {
      localStorage.setItem(storageKey, source.value);
    } catch {}
    scheduleRedraw();
  });
  source.addEventListener("scroll", () => ($("gutter").scrollTop = source.scrollTop));
  // Tab indents inside the editor; Escape then Tab leaves it, as in other code editors.
  let escaped = false;
  source.addEventListener("keydown", (e) => {
    if (e.key === "Escape") escaped = true;
    else if (e.key === "Tab" && !e.shiftKey && !escaped) {
      e.preventDefault();
      source.setRangeText("  ", source.selectionStart, source.selectionEnd, "end");
      source.dispatchEvent(new Event("input"));
    } else escaped = false;
  });
  $("example").addEventListener("click", () => {
    source.value = exampleText();
    source.dispatchEvent(new Event("input"));
  });
  $("width").addEventListener("change", redraw);
  $("print-form").addEventListener("submit", printTicket);
  $("token-form").addEventListener("submit", (e) => {
    e.preventDefault();
    setToken($("token").value.trim());
    $("token").value = "";
    $("access").hidden = true;
    loadPrinters();
    redraw();
  });
  lines = source.value.split("\n").length;
  renderGutter();
  loadPrinters();
  redraw();
}

start();
