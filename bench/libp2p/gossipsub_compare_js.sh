#!/bin/sh
# The 20-node gossipsub mesh on the loopback (D 8, meshsub 1.2, 1,000
# messages of 1 KiB at 100 and 1,000 messages/s): delivery latency p50/p99
# and duplicate copies per delivery, our benchmark and the pinned js nodes
# in the same topology one after the other in the same run, so both see the
# same machine load. equal_delay_duplicates is what the protocol itself
# gives on the meshes each side formed were every link of the same delay;
# one_copy_per_link_duplicates the floor, one copy over each mesh link.
#
#   bench/libp2p/gossipsub_compare_js.sh [build dir, default build/release]
#
# Needs the release benchmarks built (tessaril_libp2p_gossipsub_loopback_bench)
# and the js harness installed (cd platform/libp2p/tests/interop && npm ci).
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/libp2p/tessaril_libp2p_gossipsub_loopback_bench"
interop="$root/platform/libp2p/tests/interop"
[ -x "$bench" ] || { echo "missing $bench: build the release preset's benchmarks" >&2; exit 1; }
[ -d "$interop/node_modules/@chainsafe/libp2p-gossipsub" ] || { echo "js-libp2p not installed: cd $interop && npm ci" >&2; exit 1; }

ours="$(mktemp)"
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_filter='^BM_GossipsubLoopback20' --benchmark_format=json >"$ours" 2>/dev/null
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const b of r.benchmarks) {
    const rate = b.name.split("/")[1];
    if (b.error_occurred) { console.log(`ours gossipsub_loopback_20 rate=${rate}: ${b.error_message}`); continue; }
    console.log(`ours gossipsub_loopback_20 rate=${rate} p50_ms=${b.latency_p50_ms.toFixed(2)} ` +
                `p99_ms=${b.latency_p99_ms.toFixed(2)} duplicates_per_delivery=${b.duplicates_per_delivery.toFixed(3)} ` +
                `equal_delay_duplicates=${b.equal_delay_duplicates.toFixed(3)} ` +
                `one_copy_per_link_duplicates=${b.one_copy_per_link_duplicates.toFixed(3)} ` +
                `delivered_share=${b.delivered_share.toFixed(4)}`);
  }' "$ours"
cd "$interop"
node ./bench_gossipsub.mjs 100,1000
# js can fall behind at 100 messages/s on a loaded machine; its meshes then
# thin out and its duplicates fall with them: its figures where it keeps up.
node ./bench_gossipsub.mjs 10 200
