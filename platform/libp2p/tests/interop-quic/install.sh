#!/bin/sh
# Installs this directory's npm packages exactly as package-lock.json pins
# them. Not `npm ci`: @chainsafe/libp2p-quic 1.1.8 names optional binaries
# for platforms it was never published for (only the linux-x64 ones exist),
# so the lockfile cannot list them and npm ci refuses it as out of sync.
# `npm install --no-save` takes the versions from the lockfile; the check
# after it fails when anything installed differs from the lockfile.
set -eu
cd "$(dirname "$0")"
rm -rf node_modules
npm install --no-save --no-audit --no-fund
node -e '
const fs = require("node:fs");
const want = JSON.parse(fs.readFileSync("package-lock.json", "utf8")).packages;
const got = JSON.parse(fs.readFileSync("node_modules/.package-lock.json", "utf8")).packages;
const bad = [];
for (const [path, p] of Object.entries(got)) {
  if (!want[path] || want[path].version !== p.version) bad.push(`${path}@${p.version}`);
}
for (const [path, p] of Object.entries(want)) {
  if (path && !p.optional && !got[path]) bad.push(`${path} missing`);
}
if (bad.length) {
  console.error("installed packages differ from package-lock.json:\n  " + bad.join("\n  "));
  process.exit(1);
}
'
