// Starting and stopping a stub-mode agent for the browser checks, and plain requests to it
// without Origin, as a local program makes them.

import { spawn } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

import { agentBinary, freePort, settings } from "./harness.mjs";

// headers: sent as given; body: an object goes as JSON, a string as it is.
export function direct(port, method, urlPath, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const h = { ...headers };
    if (text !== undefined && h["Content-Type"] === undefined) h["Content-Type"] = "application/json";
    const req = http.request({ host: "127.0.0.1", port, method, path: urlPath, timeout: 30_000, headers: h }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const raw = Buffer.concat(chunks);
        let json = null;
        try {
          json = JSON.parse(raw.toString("utf8"));
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, type: res.headers["content-type"] ?? "", raw, body: raw.toString("utf8"), json });
      });
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(text);
  });
}

// Whether something answers a TCP connection on host:port (within 2 s).
function answers(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    const done = (v) => {
      s.destroy();
      resolve(v);
    };
    s.setTimeout(2000, () => done(true));
    s.once("connect", () => done(true));
    s.once("error", () => done(false));
  });
}

// A loopback address whose printer port refuses, as a switched-off network printer does.
export async function refusingPrinter() {
  for (let i = 0; i < 40; i++) {
    const host = `127.0.0.${150 + Math.floor(Math.random() * 50)}`;
    if (!(await answers(host, 9100))) return host;
  }
  throw new Error("no loopback address with a refusing port 9100 found");
}

export async function startAgent(work, name, extra = {}) {
  const bin = agentBinary(name);
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  const port = await freePort("127.0.0.1");
  const env = { ...process.env };
  for (const k of settings) env[k] = "";
  Object.assign(env, {
    QVX_HOST: "127.0.0.1",
    QVX_PORT: String(port),
    QVX_PRINTER_STUB_DIR: path.join(dir, "tickets"),
    QVX_QUEUE_FILE: path.join(dir, "print_queue.json"),
    QVX_TCP_WHITELIST: "127.0.0.0/8",
    QVX_PRINT_TCP_TIMEOUT_SECONDS: "3",
    QVX_WAIT_RESULT_TIMEOUT_SECONDS: "15",
    ...extra,
  });
  const logFile = path.join(dir, "agent.log");
  const log = openSync(logFile, "a");
  const proc = spawn(bin, [], { env, cwd: dir, stdio: ["ignore", log, log] });
  closeSync(log);
  let exited = null;
  proc.on("exit", (code, sig) => (exited = code ?? sig));
  const deadline = Date.now() + 15_000;
  const headers = env.QVX_TOKEN ? { "X-Agent-Token": env.QVX_TOKEN } : {};
  while (Date.now() < deadline) {
    if (exited !== null) throw new Error(`agent exited (${exited}): ${readFileSync(logFile, "utf8")}`);
    try {
      if ((await direct(port, "GET", "/health", { headers })).status === 200) {
        return { proc, port, dir, origin: `http://127.0.0.1:${port}`, stubDir: env.QVX_PRINTER_STUB_DIR, token: env.QVX_TOKEN };
      }
    } catch {}
    await new Promise((r) => setTimeout(r, 25));
  }
  proc.kill("SIGKILL");
  throw new Error("agent did not answer GET /health within 15 s");
}

export function stopAgent(agent) {
  return new Promise((resolve) => {
    const proc = agent.proc;
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const t = setTimeout(() => proc.kill("SIGKILL"), 15_000);
    proc.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
    proc.kill("SIGTERM");
  });
}
