// The engines check against npm's reading of semver ranges, and against a lockfile that
// pins tooling too new for Debian 12's Node.js 18.
//
//   node engines.test.mjs

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { satisfies, unmet } from "./engines.mjs";

// [range, version, expected]: undefined where the range does not read.
const cases = [
  [">=18", "18.20.4", true], [">=18", "17.9.1", false], [">=20", "18.20.4", false],
  [">= 18", "18.0.0", true], [">18", "18.0.0", false], [">18", "18.99.0", false], [">18", "19.0.0", true],
  [">18.1", "18.1.9", false], [">18.1", "18.2.0", true], ["<20", "19.99.0", true],
  ["<20", "20.0.0", false], ["<=20", "20.9.0", true], ["<=20", "21.0.0", false],
  ["^18.17.0", "18.20.4", true], ["^18.17.0", "18.16.9", false], ["^18.17.0", "19.0.0", false],
  ["^0.10.2", "0.10.9", true], ["^0.10.2", "0.11.0", false], ["^0.0.3", "0.0.4", false],
  ["~18.20", "18.20.9", true], ["~18.20", "18.21.0", false], ["~18", "18.99.0", true],
  ["18", "18.20.4", true], ["18.x", "19.0.0", false], ["18.20.x", "18.20.4", true],
  ["=18.20.4", "18.20.4", true], ["18.20.4", "18.20.5", false], ["*", "18.20.4", true],
  ["", "18.20.4", true], [">=16 <20", "18.20.4", true], [">=16 <18", "18.20.4", false],
  ["^16.14.0 || >=18.0.0", "18.20.4", true], ["^14 || ^16 || >=20", "18.20.4", false],
  ["16 - 18", "18.20.4", true], ["16 - 18.19", "18.20.4", false], [">=18.0.0-0", "18.0.0", true],
  ["v18", "18.1.0", true], [">=eighteen", "18.0.0", undefined], ["18.20.4.1", "18.20.4", undefined],
];
for (const [range, version, expected] of cases) {
  assert.equal(satisfies(version, range), expected, `${version} in "${range}"`);
}

const dir = mkdtempSync(path.join(tmpdir(), "qvx-engines-"));
try {
  const lock = path.join(dir, "package-lock.json");
  writeFileSync(lock, JSON.stringify({
    name: "tool", lockfileVersion: 3,
    packages: {
      "": { name: "tool", engines: { node: ">=18" } },
      "node_modules/playwright-core": { version: "1.66.0", engines: { node: ">=20" } },
      "node_modules/a/node_modules/b": { version: "2.0.0", engines: { node: "odd" } },
      "node_modules/c": { version: "1.0.0", engines: { npm: ">=99" } },
    },
  }));
  assert.deepEqual(unmet(lock, "18.20.4"), [
    { name: "playwright-core", version: "1.66.0", range: ">=20", unreadable: false },
    { name: "b", version: "2.0.0", range: "odd", unreadable: true },
  ]);
  assert.deepEqual(unmet(lock, "20.20.2").map((p) => p.name), ["b"]);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
console.log(`engines: ${cases.length} ranges and the lockfile check passed`);
