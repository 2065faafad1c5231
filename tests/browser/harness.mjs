// What the browser checks share: the browser and agent to use, the agent's settings (cleared
// so that the caller's environment cannot steer a test agent), the pass/fail tally and a free
// port. Each check file runs in a process of its own, so the tally is per file.

import net from "node:net";

export const chromiumPath = process.env.QVX_CHROMIUM || "/usr/bin/chromium";

export const settings = [
  "QVX_HOST", "QVX_PORT", "QVX_TOKEN", "QVX_ALLOWED_ORIGINS", "QVX_TCP_WHITELIST",
  "QVX_PRINTER_STUB_DIR", "QVX_QUEUE_FILE", "QVX_MAX_ATTEMPTS", "QVX_BACKOFF_SECONDS",
  "QVX_JOB_RETENTION_MINUTES", "QVX_JOB_CLEANUP_EVERY_MINUTES",
  "QVX_PRINT_TCP_TIMEOUT_SECONDS", "QVX_WAIT_RESULT_TIMEOUT_SECONDS",
  "QVX_TEXT_ENCODING", "QVX_CODES_AS_IMAGES", "QVX_LOG_FILE",
];

// The agent binary from QVX_AGENT_BIN; ends the process when it is not set.
export function agentBinary(label) {
  const bin = process.env.QVX_AGENT_BIN;
  if (!bin) {
    console.error(`${label}: set QVX_AGENT_BIN to the agent binary`);
    process.exit(2);
  }
  return bin;
}

let passed = 0;
let failed = 0;
export function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log(`  ok   ${name}`);
  } else {
    failed++;
    console.log(`  FAIL ${name}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  }
}

export function freePort(host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs `main` under one deadline for the whole file (nothing here may hang) and ends with one
// line "<label>: N passed, N failed"; the exit status is 0 only when every check passed.
export function run(label, limitMs, main) {
  const watchdog = setTimeout(() => {
    console.error(`${label}: time limit of ${limitMs / 1000} s reached`);
    process.exit(1);
  }, limitMs);
  main()
    .catch((e) => {
      failed++;
      console.log(`  FAIL ${e.stack || e}`);
    })
    .finally(() => {
      clearTimeout(watchdog);
      console.log(`${label}: ${passed} passed, ${failed} failed`);
      process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
    });
}
