#!/bin/sh
# Dial to identified and the 1-byte request-response round trip (p50, p99):
# our swarm benchmark and the pinned js pair, one after the other in the
# same run, so both see the same machine load.
#
#   bench/libp2p/compare_js.sh [build dir, default build/release]
#
# Needs the release benchmarks built (tessaril_libp2p_swarm_bench) and the
# js harness installed (cd platform/libp2p/tests/interop && npm ci).
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/libp2p/tessaril_libp2p_swarm_bench"
interop="$root/platform/libp2p/tests/interop"
[ -x "$bench" ] || { echo "missing $bench: build the release preset's benchmarks" >&2; exit 1; }
[ -d "$interop/node_modules/libp2p" ] || { echo "js-libp2p not installed: cd $interop && npm ci" >&2; exit 1; }

ours="$(mktemp)"
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_filter='^swarm/' --benchmark_format=json >"$ours" 2>/dev/null
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const b of r.benchmarks) {
    if (b.error_occurred) { console.log(`ours ${b.name}: ${b.error_message}`); continue; }
    if (b.name.startsWith("swarm/dial_to_identified"))
      console.log(`ours dial_to_identified_ms mean=${b.real_time.toFixed(3)} n=${b.iterations}`);
    else if (b.name.startsWith("swarm/request_response"))
      console.log(`ours request_response_1_byte_us p50=${b.p50_us.toFixed(1)} p99=${b.p99_us.toFixed(1)} n=${b.requests}`);
  }' "$ours"
cd "$interop"
node ./bench_swarm.mjs
