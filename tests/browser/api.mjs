// The API's description against the agent: docs/openapi.yaml must be a valid OpenAPI 3.1
// document, docs/openapi.json made from it and served by the agent, and every answer of a
// live stub-mode agent to a round of requests (each route, its successes and its refusals)
// must be one the document describes for that route and status, with a body its schema
// admits. Every documented operation must have been tried, except the routes this build of
// the agent does not have yet (they answer "404 page not found"); those are named.
// Ends with "openapi: N passed, N failed".
//
//   QVX_AGENT_BIN=/path/to/quorvex_printing_service node api.mjs

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

import { direct, refusingPrinter, startAgent, stopAgent } from "./agent.mjs";
import { check, run } from "./harness.mjs";
import { documentProblems, jsonPath, jsonText, loadDocument } from "./openapi.mjs";

const doc = loadDocument();
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, "openapi.json");

const pointer = (parts) => `#/${parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/")}`;

function resolve(node) {
  while (node?.$ref) {
    node = node.$ref
      .slice(2)
      .split("/")
      .map((p) => p.replaceAll("~1", "/").replaceAll("~0", "~"))
      .reduce((n, k) => n?.[k], doc);
  }
  return node;
}

// The documented path template an actual path falls under ("/jobs/job_1/cancel" ->
// "/jobs/{id}/cancel"); literal templates win over ones with parameters.
function template(actual) {
  const p = actual.split("?")[0];
  const keys = Object.keys(doc.paths).sort((a, b) => (a.includes("{") ? 1 : 0) - (b.includes("{") ? 1 : 0));
  for (const key of keys) {
    const re = new RegExp(`^${key.replace(/\{[^}]+\}/g, "[^/]+")}$`);
    if (re.test(p)) return key;
  }
  return null;
}

const tried = new Set();

function streamHead(port, urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: urlPath, timeout: 10_000 }, (res) => {
      resolve({ status: res.statusCode, type: res.headers["content-type"] ?? "" });
      req.destroy();
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", (e) => (e.code === "ECONNRESET" ? undefined : reject(e)));
  });
}

// Checks one answer against the document; `label` names the case.
function conforms(label, method, actualPath, res) {
  const key = template(actualPath);
  const op = key && doc.paths[key][method.toLowerCase()];
  if (key && !op) {
    // A method the route does not know: the document's general rule, 405 with an error body
    // (the job's own path says 404 "ruta no encontrada", as its GET describes).
    const expected = key === "/jobs/{id}" ? 404 : 405;
    const validate = ajv.getSchema("openapi.json#/components/schemas/Error");
    return check(`${label}: ${method} ${actualPath} answers ${expected} with an error body`,
      res.status === expected && res.type.startsWith("application/json") && validate(res.json), res.body);
  }
  if (!op) return check(`${label}: ${method} ${actualPath} is documented`, false, key);
  tried.add(`${method} ${key}`);
  const status = String(res.status);
  const response = resolve(op.responses[status]);
  if (!response) return check(`${label}: ${status} is a documented answer of ${method} ${key}`, false, res.body.slice(0, 200));
  const media = res.type.split(";")[0].trim();
  if (!response.content) return check(`${label}: ${method} ${key} ${status} has no body`, res.raw.length === 0, res.body);
  const content = response.content[media];
  if (!content) return check(`${label}: ${media} is a documented body of ${method} ${key} ${status}`, false, Object.keys(response.content));
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    const h = resolve(header);
    if (h.required || name === "Retry-After") {
      if (res.headers[name.toLowerCase()] === undefined) return check(`${label}: header ${name} present`, false, res.headers);
    }
  }
  let value;
  if (media.endsWith("json")) value = res.json;
  else if (media.startsWith("text/")) value = res.body;
  else value = res.raw.toString("latin1");
  const where = op.responses[status].$ref
    ? [...op.responses[status].$ref.slice(2).split("/"), "content", media, "schema"]
    : ["paths", key, method.toLowerCase(), "responses", status, "content", media, "schema"];
  const validate = ajv.getSchema(`openapi.json${pointer(where)}`);
  const ok = validate(value);
  check(`${label}: ${method} ${actualPath} ${status} ${media} matches the document`, ok, ok ? undefined : { errors: validate.errors, body: res.body.slice(0, 300) });
}

async function main() {
  const problems = await documentProblems(doc);
  check("docs/openapi.yaml is a valid OpenAPI 3.1 document (validator from npm)", problems.length === 0, problems);
  check("docs/openapi.json is made from docs/openapi.yaml (node openapi.mjs --write)",
    readFileSync(jsonPath, "utf8") === jsonText(doc));

  const work = mkdtempSync(path.join(tmpdir(), "qvx-openapi-"));
  const token = "prueba-openapi-0123456789";
  let agent;
  try {
    agent = await startAgent(work, "openapi", {
      QVX_TOKEN: token,
      QVX_MAX_ATTEMPTS: "3",
      QVX_BACKOFF_SECONDS: "120",
      QVX_TCP_WHITELIST: "127.0.0.0/8",
    });
    const auth = { "X-Agent-Token": token };
    const call = async (label, method, p, { body, headers = auth } = {}) => {
      const res = await direct(agent.port, method, p, { body, headers });
      conforms(label, method, p, res);
      return res;
    };
    const ticket = {
      operaciones: [
        { nombre: "Iniciar" },
        { nombre: "EscribirTexto", argumentos: ["Mesa 4 · 2 x Café\n"] },
        { nombre: "OperacionDesconocida" },
        { nombre: "Corte" },
      ],
      source: "openapi",
    };

    const served = await direct(agent.port, "GET", "/openapi.json");
    check("GET /openapi.json without a token answers the document as built into the agent",
      served.status === 200 && served.type.startsWith("application/json") && JSON.stringify(served.json) === JSON.stringify(doc),
      served.status);
    conforms("description", "GET", "/openapi.json", served);

    await call("health", "GET", "/health", { headers: {} });
    const printed = await call("print", "POST", "/print", { body: { ...ticket, nombreImpresora: "Caja", requestId: "r-1" } });
    const id = printed.json?.job?.id;
    await call("print repeated requestId", "POST", "/print", { body: { ...ticket, nombreImpresora: "Caja", requestId: "r-1" } });
    await call("print waited", "POST", "/print?wait=1", { body: { ...ticket, nombreImpresora: "Caja" } });
    await call("print waited via X-Wait", "POST", "/print", { body: { ...ticket, nombreImpresora: "Caja" }, headers: { ...auth, "X-Wait": "1" } });
    // A print waiting on a refusing printer, canceled meanwhile: the wait ends in 502.
    const refusing = await refusingPrinter();
    const waiting = direct(agent.port, "POST", "/print?wait=1", { body: { ...ticket, targetHost: refusing }, headers: auth });
    await call("print bad JSON", "POST", "/print", { body: "{" });
    await call("print without printer", "POST", "/print", { body: ticket });
    await call("print no operations", "POST", "/print", { body: { nombreImpresora: "Caja", operaciones: [] } });
    await call("print wrong method", "GET", "/print");

    await call("jobs", "GET", "/jobs");
    await call("jobs wrong method", "POST", "/jobs");
    await call("job", "GET", `/jobs/${id}`);
    await call("job waited", "GET", `/jobs/${id}?wait=1`);
    await call("job unknown", "GET", "/jobs/job_ffffffffffffffff");
    await call("job wrong method", "POST", `/jobs/${id}`);

    // The refusing printer's job waits for its next attempt: pending, so it can be canceled.
    let retryId = null;
    for (let i = 0; i < 200 && !retryId; i++) {
      const j = (await direct(agent.port, "GET", "/jobs", { headers: auth })).json?.jobs?.find((x) => x.targetHost === refusing);
      if (j?.status === "pending" && j.attempts > 0) retryId = j.id;
      else await new Promise((r) => setTimeout(r, 50));
    }
    await call("cancel pending", "POST", `/jobs/${retryId}/cancel`);
    const ended = await waiting;
    conforms("print waited, canceled meanwhile", "POST", "/print?wait=1", ended);
    check("the canceled wait answered 502", ended.status === 502 && ended.json?.job?.status === "canceled", ended.status);
    await call("cancel done", "POST", `/jobs/${id}/cancel`);
    await call("cancel wrong method", "GET", `/jobs/${id}/cancel`);

    await call("reprint", "POST", `/jobs/${id}/reprint`);
    await call("reprint with a body", "POST", `/jobs/${id}/reprint`, { body: { abrirCajon: false } });
    await call("reprint unknown", "POST", "/jobs/job_ffffffffffffffff/reprint");
    await call("reprint wrong method", "GET", `/jobs/${id}/reprint`);

    await call("job preview", "GET", `/jobs/${id}/preview`);
    await call("job preview 58 mm", "GET", `/jobs/${id}/preview?width=384`);
    await call("job preview bad width", "GET", `/jobs/${id}/preview?width=100`);
    await call("job preview unknown", "GET", "/jobs/job_ffffffffffffffff/preview");
    await call("job preview wrong method", "POST", `/jobs/${id}/preview`);

    await call("preview", "POST", "/preview", { body: ticket });
    const compiled = await call("preview as JSON", "POST", "/preview?format=json", { body: { ...ticket, codificacion: "cp437" } });
    check("POST /preview?format=json: bytes, their count and the warnings in order",
      Buffer.from(compiled.json?.rawBase64 ?? "", "base64").length === compiled.json?.size &&
        compiled.json?.warnings?.length === 1 && /OperacionDesconocida/.test(compiled.json.warnings[0]) &&
        Buffer.from(compiled.json.rawBase64, "base64").includes(Buffer.from("Caf\x82", "latin1")),
      compiled.json);
    // The document's own request example is one the agent takes.
    const example = doc.paths["/print"].post.requestBody.content["application/json"].example;
    const exampleAnswer = await direct(agent.port, "POST", "/preview?format=json", { body: example, headers: auth });
    check("the document's example print request compiles", exampleAnswer.status === 200, exampleAnswer.body);
    await call("preview refused", "POST", "/preview", { body: { operaciones: [{ nombre: "ImprimirImagenEnBase64", argumentos: ["%%"] }] } });
    await call("preview wrong method", "GET", "/preview");

    await call("printers", "GET", "/printers");
    await call("printers wrong method", "POST", "/printers");

    for (const p of ["/ui", "/ui/designer", "/ui/client.js", "/ui/app.css", "/ui/icon.svg"]) await call(`page ${p}`, "GET", p, { headers: {} });
    await call("page missing", "GET", "/ui/nothing.js", { headers: {} });
    await call("page wrong method", "POST", "/ui", { headers: {} });
    await call("pre-flight", "OPTIONS", "/print", { headers: { Origin: "http://localhost", "Access-Control-Request-Method": "POST" } });
    await call("pre-flight of a GET route", "OPTIONS", "/jobs", { headers: {} });
    await call("no token", "GET", "/jobs", { headers: {} });
    await call("origin refused", "GET", "/printers", { headers: { Origin: "http://tienda.example" } });
    await call("host refused", "GET", "/jobs", { headers: { ...auth, Host: "rebound.example" } });

    // Routes the document names that may not be in this build yet.
    const later = [];
    const status = await direct(agent.port, "GET", `/printers/status?targetHost=${refusing}`, { headers: auth });
    if (status.status === 404 && status.body === "404 page not found\n") later.push("/printers/status");
    else conforms("printer status", "GET", `/printers/status?targetHost=${refusing}`, status);
    // A stream does not end: its head is what is checked.
    const events = await streamHead(agent.port, `/events?token=${token}`);
    if (events.status === 404) {
      later.push("/events");
    } else {
      tried.add("GET /events");
      check("GET /events: 200 text/event-stream", events.status === 200 && events.type.startsWith("text/event-stream"), events);
    }
    if (later.length) console.log(`  (not in this build, not tried: ${later.join(", ")})`);

    const untried = [];
    for (const [key, item] of Object.entries(doc.paths)) {
      for (const method of ["get", "post", "options"]) {
        if (!item[method] || later.includes(key)) continue;
        if (method === "options" ? ![...tried].some((t) => t.startsWith("OPTIONS ")) : !tried.has(`${method.toUpperCase()} ${key}`))
          untried.push(`${method.toUpperCase()} ${key}`);
      }
    }
    check("every documented operation was tried against the agent", untried.length === 0, untried);
  } finally {
    if (agent) await stopAgent(agent);
    rmSync(work, { recursive: true, force: true });
  }
}

run("openapi", 120_000, main);
