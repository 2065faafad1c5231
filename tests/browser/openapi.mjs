// The API's description: docs/openapi.yaml is the source; docs/openapi.json (what the agent
// embeds and serves at GET /openapi.json) is made from it.
//
//   node openapi.mjs --write   writes docs/openapi.json
//   node openapi.mjs           checks the YAML with an OpenAPI 3.1 validator and that the JSON
//                              is made from it (exit status 1 otherwise)

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Validator } from "@seriousme/openapi-schema-validator";
import YAML from "yaml";

const here = path.dirname(fileURLToPath(import.meta.url));
export const yamlPath = path.join(here, "../../docs/openapi.yaml");
export const jsonPath = path.join(here, "../../docs/openapi.json");

export function loadDocument() {
  // Aliases expand into copies: JSON has none.
  return YAML.parse(readFileSync(yamlPath, "utf8"), { maxAliasCount: 1000 });
}

export function jsonText(doc) {
  return `${JSON.stringify(doc, null, 2)}\n`;
}

// The validator's verdict on the document: [] when it is a valid OpenAPI 3.1 document.
export async function documentProblems(doc) {
  const validator = new Validator();
  const res = await validator.validate(structuredClone(doc));
  const problems = res.valid ? [] : (Array.isArray(res.errors) ? res.errors : [res.errors]);
  if (validator.version !== "3.1") problems.push(`document version ${validator.version}, not 3.1`);
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const doc = loadDocument();
  if (process.argv[2] === "--write") {
    writeFileSync(jsonPath, jsonText(doc));
    console.log(`wrote ${path.relative(process.cwd(), jsonPath)}`);
  } else {
    const problems = await documentProblems(doc);
    for (const p of problems) console.error(`openapi: ${typeof p === "string" ? p : JSON.stringify(p)}`);
    if (readFileSync(jsonPath, "utf8") !== jsonText(doc)) {
      problems.push("stale");
      console.error("openapi: docs/openapi.json is not made from docs/openapi.yaml: run node tests/browser/openapi.mjs --write");
    }
    if (problems.length) process.exit(1);
    console.log("openapi: docs/openapi.yaml is a valid OpenAPI 3.1 document, docs/openapi.json made from it");
  }
}
