#!/usr/bin/env bash
# Rebuilds the conformance archives from a checkout of the source data:
#
#   tests/conformance/pack.sh SOURCE_DIR
#
# SOURCE_DIR holds ethereum-tests/, kzg/ and evm-benchmarks/ as README.md
# describes. Only the files the suites and benchmarks read go in; the lists
# below are the whole of what is left out. The archives are reproducible
# (sorted names, fixed owner, mode and time), so an unchanged source packs to
# the same bytes.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
src="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

pack() {
  local name="$1"; shift
  echo "== $name.tar.xz"
  (cd "$src" && find "$@" -type f -print0 | LC_ALL=C sort -z |
     tar --owner=0 --group=0 --numeric-owner --mode='u=rw,go=r' --mtime='@0' \
         --format=gnu --no-recursion --null -T - -cf -) |
    xz -9e -T1 > "$here/$name.tar.xz.tmp"
  mv "$here/$name.tar.xz.tmp" "$here/$name.tar.xz"
  cp "$src/$name/LICENSE" "$here/$name.LICENSE"
  chmod u+w "$here/$name.LICENSE"
}

# ethereum-tests: the four suites are read whole. Left out: the placeholder
# that keeps an empty folder in the source copy, and the state-test files
# whose tests have no Cancun post-state (they check behaviour before the fork
# and give the Cancun runner no case).
pack ethereum-tests \
  ethereum-tests/LICENSE ethereum-tests/GeneralStateTests ethereum-tests/TransactionTests \
  ethereum-tests/RLPTests ethereum-tests/TrieTests \
  -not -name .stub \
  -not -path 'ethereum-tests/GeneralStateTests/Pyspecs/cancun/eip4844_blobs/point_evaluation_precompile_before_fork.json' \
  -not -path 'ethereum-tests/GeneralStateTests/Pyspecs/cancun/eip4844_blobs/blob_type_tx_pre_fork.json' \
  -not -path 'ethereum-tests/GeneralStateTests/Pyspecs/cancun/eip7516_blobgasfee/blobbasefee_before_fork.json' \
  -not -path 'ethereum-tests/GeneralStateTests/Pyspecs/frontier/opcodes/value_transfer_gas_calculation.json'

# kzg: the trusted setup and the verify_kzg_proof vectors, all read.
pack kzg kzg/LICENSE kzg/trusted_setup.txt kzg/verify_kzg_proof

# evm-benchmarks: the generated state-test files the EVM benchmark times.
# Left out: the source's README (it describes the YAML sources, not copied).
pack evm-benchmarks evm-benchmarks/LICENSE evm-benchmarks/benchmarks/main evm-benchmarks/benchmarks/micro
