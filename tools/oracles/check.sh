#!/usr/bin/env bash
# Reruns every generator and fails if a committed fixture changed, or a
# generator wrote a file that is not committed.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund >/dev/null
for g in *.mjs; do node "$g"; done
git diff --exit-code -- ../../
untracked="$(git ls-files --others --exclude-standard -- ../../)"
if [ -n "$untracked" ]; then
  echo "generators wrote files that are not committed:" >&2
  echo "$untracked" >&2
  exit 1
fi
echo "oracles: every fixture regenerates byte for byte"
