#!/bin/sh
# The network task's publish-to-event latency and gossipsub duplicates
# (BM_PublishToEvent) beside the pinned js gossipsub in the same shape
# (js/publish_latency.mjs), one after the other in the same run so both see
# the same machine load, then per size and node count the ratios ours/js
# with their targets: p50 at most 0.5, p99 at most 1, duplicates per
# delivery at most 1.
#
#   bench/network/compare_js.sh [build dir, default build/release]
#
# Needs the release benchmarks built (tessaril_network_task_bench) and the
# libp2p stack's js harness installed (cd platform/libp2p/tests/interop && npm ci).
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/network/tessaril_network_task_bench"
js="$root/bench/network/js"
packages="$root/platform/libp2p/tests/interop/node_modules"
[ -x "$bench" ] || { echo "missing $bench: build the release preset's benchmarks" >&2; exit 1; }
command -v node >/dev/null 2>&1 || { echo "node is not installed" >&2; exit 1; }
[ -d "$packages/@chainsafe/libp2p-gossipsub" ] || { echo "js-libp2p not installed: cd platform/libp2p/tests/interop && npm ci" >&2; exit 1; }
[ -e "$js/node_modules" ] || ln -s "$packages" "$js/node_modules"

ours="$(mktemp)"
theirs="$(mktemp)"
trap 'rm -f "$ours" "$theirs"' EXIT
"$bench" --benchmark_filter='^BM_PublishToEvent/' --benchmark_format=json >"$ours" 2>/dev/null
(cd "$js" && node ./publish_latency.mjs 4,10 250,1048576,4194304 100) | tee "$theirs"
node -e '
  const fs = require("fs");
  const ours = JSON.parse(fs.readFileSync(process.argv[1], "utf8")).benchmarks;
  const js = new Map();
  for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
    if (!line.startsWith("js publish_to_event ")) continue;
    const f = Object.fromEntries(line.split(" ").slice(2).map((kv) => kv.split("=")));
    js.set(`${f.bytes}/${f.nodes}`, Object.fromEntries(Object.entries(f).map(([k, v]) => [k, Number(v)])));
  }
  const ms = (us) => (us / 1000).toFixed(2);
  const mark = (ok) => (ok ? "ok" : "MISSED");
  for (const b of ours) {
    const m = /bytes:(\d+)\/nodes:(\d+)/.exec(b.name);
    if (!m) continue;
    const key = `${m[1]}/${m[2]}`;
    if (b.error_occurred) { console.log(`ours bytes=${m[1]} nodes=${m[2]}: ${b.error_message}`); continue; }
    console.log(`ours publish_to_event bytes=${m[1]} nodes=${m[2]} p50_us=${b.p50_us.toFixed(1)} ` +
                `p99_us=${b.p99_us.toFixed(1)} all_p50_us=${b.all_p50_us.toFixed(1)} all_p99_us=${b.all_p99_us.toFixed(1)} ` +
                `duplicates_per_delivery=${b.duplicates_per_delivery.toFixed(3)} deliveries=${b.deliveries}`);
    const j = js.get(key);
    if (!j) { console.log(`  no js figures for bytes=${m[1]} nodes=${m[2]}`); continue; }
    const p50 = b.p50_us / j.p50_us, p99 = b.p99_us / j.p99_us;
    const dup = j.duplicates_per_delivery > 0 ? b.duplicates_per_delivery / j.duplicates_per_delivery : Infinity;
    console.log(`  ours/js bytes=${m[1]} nodes=${m[2]}: p50 ${ms(b.p50_us)}/${ms(j.p50_us)} ms = ${p50.toFixed(3)} ` +
                `(<= 0.5 ${mark(p50 <= 0.5)}), p99 ${ms(b.p99_us)}/${ms(j.p99_us)} ms = ${p99.toFixed(3)} ` +
                `(<= 1 ${mark(p99 <= 1)}), duplicates ${b.duplicates_per_delivery.toFixed(3)}/` +
                `${j.duplicates_per_delivery.toFixed(3)} = ${dup.toFixed(3)} (<= 1 ${mark(dup <= 1)})`);
  }' "$ours" "$theirs"
