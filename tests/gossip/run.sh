#!/bin/sh
# Runs one gossip-network interop test file. Exits 77, which ctest reports
# as skipped, when node or the npm packages are not installed
# (scripts/test installs them from package-lock.json).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -eq 1 ] || { echo "usage: run.sh FILE.test.mjs" >&2; exit 2; }
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/libp2p" ] || [ ! -d "$here/node_modules/ethers" ]; then
  echo "skipped: the npm packages are not installed (scripts/test installs them)"
  exit 77
fi
cd "$here"
node ./check-pins.mjs
exec node --test --test-reporter=spec --test-timeout=240000 "$1"
