// Validates Kubernetes objects (a JSON array on standard input) against the
// OpenAPI schemas that the pinned kubernetes-models release was generated
// from. Prints one line per object; exits 1 if any object fails or has a
// kind the schemas do not know.
const fs = require("fs");

const objects = JSON.parse(fs.readFileSync(0, "utf8"));
let failed = false;
for (const object of objects) {
  const { apiVersion = "", kind = "" } = object;
  const name = `${kind}/${object.metadata?.name ?? "?"}`;
  // "v1" is the core group; "apps/v1" lives under apps/v1.
  const path = `kubernetes-models/${apiVersion}/${kind}`;
  let Model;
  try {
    Model = require(path)[kind];
  } catch (error) {
    Model = undefined;
  }
  if (typeof Model !== "function") {
    console.log(`FAIL ${name}: no schema for ${apiVersion} ${kind}`);
    failed = true;
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`OK ${name}`);
  } catch (error) {
    console.log(`FAIL ${name}: ${error.message}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
