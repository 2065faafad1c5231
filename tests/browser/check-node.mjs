// Exits 0 when the running Node.js (or the version given as argument) meets every "engines"
// range of package-lock.json; otherwise says which package needs what and exits 1.
//
//   node check-node.mjs [version]

import path from "node:path";
import { fileURLToPath } from "node:url";
import { unmet } from "./engines.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const version = process.argv[2] || process.versions.node;
const problems = unmet(path.join(here, "package-lock.json"), version);
let failed = false;
for (const p of problems) {
  const what = p.version ? `${p.name} ${p.version}` : p.name;
  if (p.unreadable) {
    console.error(`browser: cannot read the Node.js range "${p.range}" of ${what}; not checked`);
    continue;
  }
  failed = true;
  console.error(`browser: ${what} needs Node.js ${p.range}, and this is Node.js ${version}.`);
}
if (failed) {
  console.error(
    "browser: tests/browser/package-lock.json pins the browser tooling. Run the test with a " +
      "Node.js that meets the range above, or pin versions that accept this one in " +
      "tests/browser/package.json and regenerate the lockfile (npm install --package-lock-only).");
  process.exit(1);
}
