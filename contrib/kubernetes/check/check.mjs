// Checks the Kubernetes manifests beside this folder against the API
// schemas, with no cluster: each document is built into its kind's model
// and validated; the shard count must agree between the two Jobs.
//   npm ci && node check.mjs [FILE.yaml...]
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";
import { Job } from "kubernetes-models/batch/v1";
import { Pod } from "kubernetes-models/v1";

const models = { "batch/v1 Job": Job, "v1 Pod": Pod };
const here = dirname(fileURLToPath(import.meta.url));
const files = process.argv.length > 2
  ? process.argv.slice(2)
  : readdirSync(join(here, "..")).filter((f) => f.endsWith(".yaml")).sort().map((f) => join(here, "..", f));

let failed = 0;
const shards = new Map();  // file -> SHARDS of its containers
const complain = (file, text) => { console.error(`${file}: ${text}`); failed++; };
for (const file of files) {
  const before = failed;
  const docs = parseAllDocuments(readFileSync(file, "utf8"));
  for (const doc of docs) {
    if (doc.errors.length) { complain(file, doc.errors.map((e) => e.message).join("; ")); continue; }
    const object = doc.toJS();
    const Model = models[`${object?.apiVersion} ${object?.kind}`];
    if (!Model) { complain(file, `no model for ${object?.apiVersion} ${object?.kind}`); continue; }
    try {
      new Model(object).validate();
    } catch (e) {
      complain(file, e.message);
      continue;
    }
    const spec = object.kind === "Job" ? object.spec : null;
    for (const c of spec?.template?.spec?.containers ?? []) {
      const value = (c.env ?? []).find((e) => e.name === "SHARDS")?.value;
      if (value !== undefined) shards.set(file, value);
    }
    if (spec?.completionMode === "Indexed" && shards.has(file) &&
        String(spec.completions) !== shards.get(file)) {
      complain(file, `completions ${spec.completions} but SHARDS ${shards.get(file)}`);
    }
  }
  if (failed === before) console.log(`${file}: valid`);
}
if (new Set(shards.values()).size > 1) {
  complain("manifests", `the Jobs disagree on SHARDS: ${[...shards].map(([f, v]) => `${f}=${v}`).join(", ")}`);
}
// The check itself must be able to fail: a Job whose completions is a text.
try {
  new Job({ apiVersion: "batch/v1", kind: "Job", metadata: { name: "x" },
            spec: { completions: "four", template: { spec: { containers: [] } } } }).validate();
  complain("self-test", "a Job with completions \"four\" passed");
} catch {
  // refused, as it must be
}
process.exit(failed ? 1 : 0);
