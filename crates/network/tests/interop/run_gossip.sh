#!/bin/sh
# Runs the consensus-network interop test against a js-libp2p gossipsub
# peer, with the packages the libp2p stack's interop suite pins
# (platform/libp2p/tests/interop, npm ci there). Exits 77, which ctest
# reports as skipped, when they are missing.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
packages="$here/../../../../platform/libp2p/tests/interop/node_modules"
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$packages/libp2p" ] || [ ! -d "$packages/@chainsafe/libp2p-gossipsub" ]; then
  echo "skipped: js-libp2p is not installed (cd platform/libp2p/tests/interop && npm ci)"
  exit 77
fi
[ -e "$here/node_modules" ] || ln -s "$packages" "$here/node_modules"
cd "$here"
exec node --test --test-reporter=spec --test-timeout=120000 "$here/consensus_gossip.test.mjs"
