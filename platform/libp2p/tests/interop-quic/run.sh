#!/bin/sh
# Runs the QUIC interop test file. Exits 77, which ctest reports as skipped,
# when node or the npm packages are not installed
# (cd platform/libp2p/tests/interop-quic && npm ci).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -eq 1 ] || { echo "usage: run.sh FILE.test.mjs" >&2; exit 2; }
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/@chainsafe/libp2p-quic" ]; then
  echo "skipped: js-libp2p's QUIC transport is not installed (cd platform/libp2p/tests/interop-quic && npm ci)"
  exit 77
fi
# The swarm test borrows identify and ping from the main interop suite's packages.
case "$1" in
  *quic_swarm*)
    if [ ! -d "$here/../interop/node_modules/@libp2p/identify" ]; then
      echo "skipped: the main interop suite's packages are not installed (cd platform/libp2p/tests/interop && npm ci)"
      exit 77
    fi ;;
esac
cd "$here"
# The same single @libp2p/interface as the main interop suite pins.
node ../interop/check-pins.mjs
exec node --test --test-reporter=spec --test-timeout=240000 "$1"
