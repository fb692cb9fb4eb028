// Validates Kubernetes objects (a JSON array on standard input) against the
// OpenAPI schemas that the pinned kubernetes-models release was generated
// from, and the Prometheus Operator's objects against its CRDs' schemas
// (@kubernetes-models/prometheus-operator). Prints one line per object;
// exits 1 if any object fails or has a kind the schemas do not know.
const fs = require("fs");

const objects = JSON.parse(fs.readFileSync(0, "utf8"));
let failed = false;
for (const object of objects) {
  const { apiVersion = "", kind = "" } = object;
  const name = `${kind}/${object.metadata?.name ?? "?"}`;
  // "v1" is the core group; "apps/v1" lives under apps/v1, and
  // "monitoring.coreos.com/v1" in the operator's package.
  let Model;
  for (const pkg of ["kubernetes-models", "@kubernetes-models/prometheus-operator"]) {
    try {
      Model = require(`${pkg}/${apiVersion}/${kind}`)[kind];
      break;
    } catch (error) {
      Model = undefined;
    }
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
