// Fails unless exactly one @libp2p/interface is installed, 2.11.0: every
// pinned package must agree on the interface, or the js peer is a mix of
// releases that were never tested together.
import { execFileSync } from "node:child_process";

const out = execFileSync("npm", ["ls", "@libp2p/interface", "--all", "--json"], { encoding: "utf8" });
const versions = new Set();
(function walk(node) {
  for (const [name, dep] of Object.entries(node.dependencies ?? {})) {
    if (name === "@libp2p/interface") versions.add(dep.version);
    walk(dep);
  }
})(JSON.parse(out));
const list = [...versions].sort();
if (list.length !== 1 || list[0] !== "2.11.0") {
  console.error(`@libp2p/interface must be 2.11.0 alone, found: ${list.join(", ") || "none"}`);
  process.exit(1);
}
console.log("@libp2p/interface 2.11.0 only");
