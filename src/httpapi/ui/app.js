// The status page: health, printers and the job queue of this agent. Changes come on the
// agent's event stream; without it (an old agent, a proxy that cuts it) the page asks every
// two seconds while the tab is visible. Plain DOM, no framework; nothing runs inline, so the page
// lives under a Content-Security-Policy of its own files only.

import * as api from "./api.js";
import { otherLanguage, pickLanguage, words } from "./i18n.js";

const $ = (id) => document.getElementById(id);
const refreshEvery = 2000;
// With the stream open, the whole state is asked again only this often (health, uptime).
const refreshStreaming = 30000;

let lang = pickLanguage(navigator.languages?.length ? navigator.languages : [navigator.language]);
let t = words(lang);
let health = null;
let printers = null;
let printersKey = "";
let refusal = null; // {status, text} while the access check turns the page away
let offline = false;
let refreshing = false;
let toastTimer = 0;
const cards = new Map(); // job id -> {el, key}
const previews = new Map(); // job id -> blob: URL, or null when the agent has none
const loadingPreviews = new Map(); // job id -> promise of its URL
const openPreviews = new Set();
const printerStates = new Map(); // printer name -> its last status record
let events = null; // the EventSource, while the page has one
let streamUp = false;
let eventsRetry = 0;
let lastRefresh = 0;
let lastJobEvent = 0;
// A job still pending or printing that the stream has said nothing of for this long is asked
// for anyway: a card never stays stuck on a change the page did not hear of.
const unsettledAfter = 5000;

// ---- formatting

function pad(n) {
  return String(n).padStart(2, "0");
}

function isZeroTime(s) {
  return !s || s.startsWith("0001-01-01");
}

// The browser's own locales (en-US, es-MX, ...) where they speak the page's language;
// otherwise the page's language alone.
function dateLocales() {
  const browser = (navigator.languages?.length ? navigator.languages : [navigator.language]).filter(Boolean);
  const same = browser.filter((tag) => String(tag).toLowerCase().split("-")[0] === lang);
  return same.length ? same : [lang];
}

function localTime(s) {
  if (isZeroTime(s)) return "";
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return s;
  return d.toLocaleString(dateLocales(), { dateStyle: "short", timeStyle: "medium" });
}

// For the ticket: plain ASCII digits, whatever the locale writes between them.
function ticketTime(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function uptime(sec) {
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  const parts = [];
  if (d) parts.push(`${d} d`);
  if (d || h) parts.push(`${h} h`);
  if (d || h || m) parts.push(`${m} min`);
  parts.push(`${s} s`);
  return parts.join(" ");
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

// ---- messages

function toast(message, bad = false) {
  const box = $("status");
  box.textContent = message;
  box.classList.toggle("bad", bad);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (box.hidden = true), 6000);
}

function renderAccess() {
  const box = $("access");
  $("token-forget").hidden = !api.token();
  if (!refusal) {
    box.hidden = true;
    return;
  }
  let text = refusal.status === 401 ? t.access401 : t.access403(location.origin);
  if (refusal.status === 401 && api.token()) text = `${t.accessBadToken} ${text}`;
  $("access-text").textContent = text;
  box.hidden = false;
}

// A refusal of an action stays up until a token is given: the reads that follow may well pass
// (a same-origin GET carries no Origin), the actions would not.
function handleError(err, fromAction = false) {
  if (err instanceof api.Refused) {
    refusal = { status: err.status, text: err.message, sticky: fromAction || refusal?.sticky };
    renderAccess();
    return true;
  }
  if (err instanceof api.Unreachable) {
    offline = true;
    renderOffline();
    return true;
  }
  return false;
}

function renderOffline() {
  $("offline").hidden = !offline;
}

// ---- static labels

function applyLanguage() {
  document.documentElement.lang = lang;
  $("lang").textContent = t.lang;
  $("lang").setAttribute("aria-label", t.langLabel);
  $("access-title").textContent = t.accessTitle;
  $("token-label").textContent = t.tokenLabel;
  $("token-use").textContent = t.tokenUse;
  $("token-forget").textContent = t.tokenForget;
  $("offline-text").textContent = t.offline;
  $("printers-title").textContent = t.printers;
  $("printers-empty").textContent = t.noPrinters;
  $("jobs-title").textContent = t.jobs;
  $("jobs-empty").textContent = t.noJobs;
  $("designer-link").textContent = t.designer;
  $("reprint-no").textContent = t.reprintNo;
  $("reprint-yes").textContent = t.reprintYes;
  $("reprint-text").textContent = t.reprintAskText;
  printersKey = "";
  for (const c of cards.values()) c.key = "";
  renderHealth();
  renderPrinters();
  renderJobs(lastJobs);
  renderAccess();
}

// ---- health

function renderHealth() {
  const box = $("health");
  if (!health) {
    box.replaceChildren();
    return;
  }
  box.replaceChildren(
    el("span", { text: `${t.version} ${health.version}` }),
    el("span", { text: `${t.uptime} ${uptime(health.uptimeSec ?? 0)}` }),
    el("span", { class: health.stubMode ? "badge stub" : "badge live", text: health.stubMode ? t.stub : t.live }),
  );
}

// ---- printers

// A named printer (from the agent's printers file) names its destination; an installed one
// its driver and port.
const isNamed = (p) => Boolean(p.name && (p.targetHost || p.impresoraSistema));

// The printer's own report as labelled badges: the colour says how bad, the words say what.
function stateBadges(st) {
  if (!st) return [];
  if (st.papel === undefined && !st.online) return [["quiet", st.error === "sin respuesta" || !st.error ? t.noAnswer : st.error]];
  const out = [];
  if (!st.online) out.push(["bad", t.offlinePrinter]);
  out.push([st.papel === "sinPapel" ? "bad" : st.papel === "pocoPapel" ? "warn" : "ok", t.paper[st.papel] ?? st.papel]);
  if (st.tapaAbierta !== undefined) out.push(st.tapaAbierta ? ["bad", t.coverOpen] : ["ok", t.coverClosed]);
  if (st.cajonAbierto !== undefined) out.push(st.cajonAbierto ? ["warn", t.drawerOpen] : ["quiet", t.drawerClosed]);
  if (st.error) out.push(["bad", st.error]);
  return out;
}

function stateSummary(st) {
  return stateBadges(st)
    .map(([, text]) => text)
    .join(", ");
}

function printerState(name) {
  const badges = stateBadges(printerStates.get(name));
  if (!badges.length) return null;
  const st = printerStates.get(name);
  const when = localTime(st.consultadoEn);
  return el(
    "div",
    { class: "printer-state", "data-state-of": name, title: when },
    ...badges.map(([cls, text]) => el("span", { class: `state ${cls}`, text })),
  );
}

function printerLine(p) {
  if (isNamed(p)) {
    return el(
      "div",
      {},
      el("strong", { text: p.name }),
      " ",
      el("span", { class: "badge named", text: t.namedPrinter }),
      el("span", { class: "muted dest", text: ` ${p.targetHost ?? p.impresoraSistema}` }),
      printerState(p.name),
    );
  }
  const details = [p.driverName, p.portName].filter(Boolean).join(" · ");
  return el(
    "div",
    {},
    el("strong", { text: p.name }),
    details ? el("span", { class: "muted", text: ` ${details}` }) : null,
    printerState(p.name),
  );
}

function renderPrinters() {
  const key = JSON.stringify([lang, printers, [...printerStates]]);
  if (key === printersKey) return;
  printersKey = key;
  const list = $("printers");
  const focused = document.activeElement?.dataset?.printer;
  // Named printers first, each group in the agent's order.
  const ordered = [...(printers ?? []).filter(isNamed), ...(printers ?? []).filter((p) => !isNamed(p))];
  list.replaceChildren(
    ...ordered.map((p) =>
      el(
        "li",
        { class: isNamed(p) ? "printer named" : "printer" },
        printerLine(p),
        el("button", { type: "button", "data-printer": p.name, "aria-label": t.testTicketFor(p.name), text: t.testTicket }),
      ),
    ),
  );
  $("printers-empty").hidden = !(printers && printers.length === 0);
  if (focused !== undefined) list.querySelector(`button[data-printer="${CSS.escape(focused)}"]`)?.focus();
}

async function loadPrinters() {
  try {
    const data = await api.getPrinters();
    printers = data.printers ?? [];
    renderPrinters();
    loadPrinterStates();
  } catch (err) {
    if (!handleError(err)) toast(t.failed(err.message), true);
  }
}

// Each printer's own report, asked once when the list arrives; the stream tells the changes.
function loadPrinterStates() {
  for (const p of printers ?? []) {
    if (health?.stubMode && !p.targetHost) continue;
    api.getPrinterStatus({ nombreImpresora: p.name }).then(
      (st) => setPrinterState(p.name, st, false),
      () => {}, // an old agent, or a spooler that cannot say: the printer is shown without
    );
  }
}

function setPrinterState(name, st, announceIt) {
  const before = printerStates.has(name) ? stateSummary(printerStates.get(name)) : null;
  printerStates.set(name, st);
  const now = stateSummary(st);
  if (announceIt && before !== now) announce(t.printerState(name, now));
  renderPrinters();
}

// ---- screen readers

function announce(text) {
  const box = $("announce");
  box.append(el("p", { text }));
  while (box.children.length > 5) box.firstElementChild.remove();
}

// ---- the event stream

function onJobEvent(job) {
  if (!job?.id) return;
  lastJobEvent = Date.now();
  if (lastJobs === null) lastJobs = [];
  const i = lastJobs.findIndex((j) => j.id === job.id);
  const before = i >= 0 ? lastJobs[i].status : null;
  if (i >= 0) lastJobs[i] = { ...lastJobs[i], ...job };
  else lastJobs = [job, ...lastJobs].slice(0, 50);
  if (before !== job.status) announce(t.jobNow(job.id, t.status[job.status] ?? job.status));
  renderJobs(lastJobs);
}

function onPrinterEvent(ev) {
  if (!ev?.estado) return;
  const names = ev.nombreImpresora
    ? [ev.nombreImpresora]
    : (printers ?? []).filter((p) => p.targetHost && p.targetHost === ev.targetHost).map((p) => p.name);
  for (const name of names) setPrinterState(name, ev.estado, true);
}

function connectEvents() {
  clearTimeout(eventsRetry);
  events?.close();
  streamUp = false;
  events = api.openEvents({
    onJob: onJobEvent,
    onPrinter: onPrinterEvent,
    onError: () => {
      streamUp = false;
      // The browser reconnects by itself unless the agent refused the stream (401, 503, an
      // agent without it): then polling carries on, and the stream is tried again later.
      if (events && events.readyState === 2) {
        events = null;
        eventsRetry = setTimeout(connectEvents, 15000);
      }
    },
  });
  events?.addEventListener("open", () => {
    streamUp = true;
    // What changed while the stream was down.
    refresh();
  });
}

async function testTicket(button, name) {
  button.disabled = true;
  const now = new Date();
  const request = {
    nombreImpresora: name,
    source: "ui",
    operaciones: [
      { nombre: "Iniciar" },
      { nombre: "EstablecerAlineacion", argumentos: [1] },
      { nombre: "EstablecerEnfatizado", argumentos: [true] },
      { nombre: "EscribirTexto", argumentos: ["Quorvex Printing Service\n"] },
      { nombre: "EstablecerEnfatizado", argumentos: [false] },
      { nombre: "EscribirTexto", argumentos: [`${t.testHeading}\n\n`] },
      { nombre: "EstablecerAlineacion", argumentos: [0] },
      { nombre: "EscribirTexto", argumentos: [`${t.testPrinter}: ${name}\n${t.testTime}: ${ticketTime(now)}\n`] },
      { nombre: "Feed", argumentos: [3] },
      { nombre: "Corte" },
    ],
  };
  try {
    const data = await api.print(request);
    toast(t.testQueued(name, data.job.id));
    await refresh();
  } catch (err) {
    if (!handleError(err, true)) toast(t.failed(err.message), true);
  } finally {
    button.disabled = false;
  }
}

// ---- jobs

let lastJobs = null;

function field(label, value, cls) {
  if (value === "" || value === undefined || value === null) return null;
  return el("div", { class: cls ? `field ${cls}` : "field" }, el("dt", { text: label }), el("dd", { text: String(value) }));
}

function jobKey(job) {
  return JSON.stringify([lang, job.status, job.attempts, job.updatedAt, job.nextAttemptAt, job.error, job.warnings]);
}

function fillCard(li, job) {
  const terminal = job.status === "done" || job.status === "error" || job.status === "canceled";
  const statusText = t.status[job.status] ?? job.status;
  li.className = `job status-${job.status}`;
  const where = job.targetHost ? field(t.host, job.targetHost, "wide") : field(t.printer, job.printerName, "wide");
  const details = el(
    "dl",
    { class: "fields" },
    where,
    field(t.source, job.source),
    field(t.attempts, `${job.attempts}/${job.maxAttempts}`),
    field(t.created, localTime(job.createdAt)),
    field(t.changed, localTime(job.updatedAt)),
    job.status === "pending" && job.attempts > 0 ? field(t.nextAttempt, localTime(job.nextAttemptAt)) : null,
  );
  const error = job.error ? el("p", { class: "error" }, el("strong", { text: `${t.error}: ` }), job.error) : null;
  const warnings = job.warnings?.length
    ? el("div", { class: "warnings" }, el("strong", { text: t.warnings }), el("ul", {}, ...job.warnings.map((w) => el("li", { text: w }))))
    : null;

  const preview = el("details", { class: "preview", "data-id": job.id }, el("summary", { text: t.preview }));
  const holder = el("div", { class: "preview-box" });
  preview.append(holder);
  if (openPreviews.has(job.id)) {
    preview.open = true;
    showPreview(job.id, holder);
  }
  preview.addEventListener("toggle", () => {
    if (preview.open) {
      openPreviews.add(job.id);
      showPreview(job.id, holder);
    } else {
      openPreviews.delete(job.id);
    }
  });

  const actions = el("div", { class: "actions" });
  if (job.status === "pending") {
    actions.append(el("button", { type: "button", class: "danger", "data-action": "cancel", "data-id": job.id, "aria-label": t.cancelFor(job.id), text: t.cancel }));
  }
  if (terminal) {
    actions.append(el("button", { type: "button", "data-action": "reprint", "data-id": job.id, "aria-label": t.reprintFor(job.id), text: t.reprint }));
  }

  const parts = [
    el("div", { class: "job-head" }, el("span", { class: "pill", text: statusText }), el("code", { class: "job-id", text: job.id })),
    details,
    error,
    warnings,
    el("div", { class: "job-foot" }, preview, actions),
  ];
  li.replaceChildren(...parts.filter(Boolean));
}

// One fetch per job however often its card is redrawn while the picture is on its way.
async function showPreview(id, holder) {
  if (!previews.has(id)) {
    holder.replaceChildren(el("p", { class: "muted", text: t.previewLoading }));
    let loading = loadingPreviews.get(id);
    if (!loading) {
      loading = api.previewURL(id).finally(() => loadingPreviews.delete(id));
      loadingPreviews.set(id, loading);
    }
    let url;
    try {
      url = await loading;
    } catch (err) {
      holder.replaceChildren();
      if (!handleError(err)) holder.append(el("p", { class: "muted", text: t.previewNone }));
      return;
    }
    if (!previews.has(id)) {
      if (!cards.has(id)) return url && URL.revokeObjectURL(url); // the job left the list meanwhile
      previews.set(id, url);
    }
  }
  paintPreview(id, holder);
}

function paintPreview(id, holder) {
  const url = previews.get(id);
  holder.replaceChildren(url ? el("img", { src: url, alt: t.previewAlt(id), class: "ticket" }) : el("p", { class: "muted", text: t.previewNone }));
}

function renderJobs(data) {
  if (!data) return;
  const list = $("jobs");
  const seen = new Set();
  data.forEach((job, i) => {
    seen.add(job.id);
    let card = cards.get(job.id);
    if (!card) {
      card = { el: el("li", { "data-id": job.id }), key: "" };
      cards.set(job.id, card);
    }
    const key = jobKey(job);
    if (card.key !== key) {
      // Keep the keyboard where it was when a card is redrawn under it.
      const active = document.activeElement;
      const had = card.el.contains(active) ? active.dataset.action ?? (active.tagName === "SUMMARY" ? "summary" : null) : null;
      fillCard(card.el, job);
      card.key = key;
      if (had === "summary") card.el.querySelector("summary")?.focus();
      else if (had) (card.el.querySelector(`button[data-action="${had}"]`) ?? card.el.querySelector("button, summary"))?.focus();
    }
    // Only moved when out of place: moving a node takes the focus away from it.
    if (list.children[i] !== card.el) list.insertBefore(card.el, list.children[i] ?? null);
  });
  for (const [id, card] of cards) {
    if (seen.has(id)) continue;
    card.el.remove();
    cards.delete(id);
    openPreviews.delete(id);
    const url = previews.get(id);
    if (url) URL.revokeObjectURL(url);
    previews.delete(id);
  }
  $("jobs-empty").hidden = data.length !== 0;
}

// A reprint is a second ticket on paper: asked first, in a modal dialog that takes the focus
// and gives it back.
function confirmReprint(id) {
  const dialog = $("reprint-dialog");
  $("reprint-title").textContent = t.reprintAsk(id);
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
    dialog.showModal();
    $("reprint-no").focus();
  });
}

async function jobAction(button) {
  const id = button.dataset.id;
  const action = button.dataset.action;
  if (action === "reprint" && !(await confirmReprint(id))) {
    button.focus();
    return;
  }
  button.disabled = true;
  try {
    if (action === "cancel") {
      await api.cancelJob(id);
      toast(t.canceled(id));
    } else if (action === "reprint") {
      const data = await api.reprintJob(id);
      toast(t.reprinted(id, data.job.id));
    }
  } catch (err) {
    if (!handleError(err, true)) toast(t.failed(err.message), true);
  } finally {
    button.disabled = false;
  }
  await refresh();
}

// ---- refresh

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  lastRefresh = Date.now();
  try {
    try {
      health = await api.getHealth();
      offline = false;
      renderOffline();
      renderHealth();
    } catch (err) {
      handleError(err);
      return;
    }
    try {
      const data = await api.getJobs();
      lastJobs = data.jobs ?? [];
      if (refusal && !refusal.sticky) {
        refusal = null;
        renderAccess();
      }
      renderJobs(lastJobs);
      $("jobs-updated").textContent = t.updated(new Date().toLocaleTimeString(dateLocales()));
      if (printers === null) await loadPrinters();
    } catch (err) {
      if (!handleError(err)) toast(t.failed(err.message), true);
    }
  } finally {
    refreshing = false;
  }
}

function start() {
  applyLanguage();
  $("lang").addEventListener("click", () => {
    lang = otherLanguage(lang);
    t = words(lang);
    applyLanguage();
  });
  $("token-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const input = $("token");
    api.setToken(input.value.trim());
    input.value = "";
    printers = null;
    refusal = null;
    renderAccess();
    refresh();
    connectEvents();
  });
  $("token-forget").addEventListener("click", () => {
    api.setToken("");
    renderAccess();
    refresh();
    connectEvents();
  });
  $("jobs").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-action]");
    if (button && !button.disabled) jobAction(button);
  });
  $("printers").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-printer]");
    if (button && !button.disabled) testTicket(button, button.dataset.printer);
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refresh();
  });
  setInterval(() => {
    if (document.visibilityState !== "visible") return;
    const now = Date.now();
    const unsettled = (lastJobs ?? []).some((j) => j.status === "pending" || j.status === "printing");
    if (!streamUp || now - lastRefresh >= refreshStreaming || (unsettled && now - Math.max(lastJobEvent, lastRefresh) >= unsettledAfter))
      refresh();
  }, refreshEvery);
  refresh();
  connectEvents();
}

start();
