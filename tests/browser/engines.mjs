// Does this Node.js satisfy the "engines" ranges the browser tooling declares? npm only warns
// about them, and a too-old Node then fails deep inside the tooling with a stack trace; this
// reads the lockfile first and says plainly what is missing.
//
// Ranges are npm's semver ranges: "||" alternatives of space-separated comparators
// (<, <=, >, >=, =, ^, ~, x-ranges such as 18 or 18.x, hyphen ranges "a - b"). Pre-release
// tags are not compared: Node.js releases have none.

import { readFileSync } from "node:fs";

// "18.20" -> [18, 20, null]; null where the version leaves a part open or says x or *.
function parts(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+].*)?$/.exec(text);
  if (!m) return undefined;
  const out = [];
  for (const p of m.slice(1)) out.push(p === undefined || /^[xX*]$/.test(p) ? null : Number(p));
  // Nothing after an open part counts: 1.x.3 is 1.x.
  for (let i = 1; i < 3; i++) if (out[i - 1] === null) out[i] = null;
  return out;
}

function cmp(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

const fill = (p) => p.map((x) => (x === null ? 0 : x));

// The first version above everything the partial version p names: 1.2 -> 1.3.0, 1 -> 2.0.0.
function above(p) {
  if (p[0] === null) return null;
  if (p[1] === null) return [p[0] + 1, 0, 0];
  if (p[2] === null) return [p[0], p[1] + 1, 0];
  return [p[0], p[1], p[2] + 1];
}

// One comparator as bounds [low, high): low inclusive, high exclusive, null when unbounded.
function bounds(op, p) {
  const low = fill(p);
  switch (op) {
    case ">=": return [low, null];
    case ">": return p[0] === null ? [[Infinity, 0, 0], null] : [above(p), null];
    case "<": return [null, p[0] === null ? [0, 0, 0] : low];
    case "<=": return [null, above(p)];
    case "~": return [low, p[1] === null ? above(p) : [p[0], p[1] + 1, 0]];
    case "^": {
      if (p[0] === null) return [null, null];
      if (p[0] > 0 || p[1] === null) return [low, [p[0] + 1, 0, 0]];
      if (p[1] > 0 || p[2] === null) return [low, [0, p[1] + 1, 0]];
      return [low, [0, 0, p[2] + 1]];
    }
    default: return [p[0] === null ? null : low, above(p)];  // "=", or no operator
  }
}

// True or false; undefined when the range does not read.
export function satisfies(version, range) {
  const v = parts(version);
  if (!v || v.includes(null)) return undefined;
  let any = false;
  for (const alternative of range.split("||")) {
    let words = alternative.trim().split(/\s+/).filter((w) => w !== "");
    // "a - b" reads as ">=a <=b".
    const h = words.indexOf("-");
    if (h > 0 && words.length === 3 && h === 1) words = [">=" + words[0], "<=" + words[2]];
    // An operator may stand apart from its version: ">= 18".
    const joined = [];
    for (let i = 0; i < words.length; i++) {
      if (/^(<=|>=|<|>|=|\^|~>?)$/.test(words[i]) && i + 1 < words.length) joined.push(words[i] + words[++i]);
      else joined.push(words[i]);
    }
    let ok = true;
    for (const word of joined.length ? joined : ["*"]) {
      const m = /^(<=|>=|<|>|=|\^|~>?)?(.*)$/.exec(word);
      const p = parts(m[2]);
      if (!p) return undefined;
      const [low, high] = bounds((m[1] || "").replace("~>", "~"), p);
      if ((low && cmp(v, low) < 0) || (high && cmp(v, high) >= 0)) ok = false;
    }
    if (ok) any = true;
  }
  return any;
}

// Every package in the lockfile whose "engines.node" this version does not satisfy, and every
// range that does not read, as { name, version, range, unreadable }.
export function unmet(lockfilePath, nodeVersion) {
  const lock = JSON.parse(readFileSync(lockfilePath, "utf8"));
  const out = [];
  for (const [where, pkg] of Object.entries(lock.packages || {})) {
    const range = pkg.engines && pkg.engines.node;
    if (typeof range !== "string") continue;
    const ok = satisfies(nodeVersion, range);
    if (ok === true) continue;
    const name = where === "" ? lock.name || "(this project)" : where.replace(/^.*node_modules\//, "");
    out.push({ name, version: pkg.version || "", range, unreadable: ok === undefined });
  }
  return out;
}
