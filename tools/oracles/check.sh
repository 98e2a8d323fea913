#!/usr/bin/env bash
# Reruns every generator and fails if a committed fixture changed.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund >/dev/null
for g in *.mjs; do node "$g"; done
git diff --exit-code -- ../../
