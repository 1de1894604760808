#!/usr/bin/env bash
# Runs a wide sweep of the convergence test in parallel shards, outside CI.
#   bash scripts/sweep-convergence.sh <seeds> [shards] [steps]
# Each shard runs its own copy of the test program (with its libraries and sync-exclude.lst beside
# it), so that a rebuild during the sweep does not change the code under it. Logs and a summary go
# to $TLN_SWEEP_DIR (default build/sweep).
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=${1:?number of seeds}
shards=${2:-$(( $(nproc) > 2 ? $(nproc) - 2 : 1 ))}
steps=${3:-8}
build_dir=${TLN_BUILD_DIR:-build}
out=${TLN_SWEEP_DIR:-$build_dir/sweep}

rm -rf "$out"
mkdir -p "$out/bin"
cp -a "$build_dir/bin/tst_convergence" "$build_dir/bin/sync-exclude.lst" "$build_dir"/bin/lib*.so* "$out/bin/"

# A shard runs far longer than Qt Test's default limit for one test function.
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-86400000}
per_shard=$(( (seeds + shards - 1) / shards ))
pids=()
for ((i = 0; i < shards; ++i)); do
  first=$(( i * per_shard + 1 ))
  (( first > seeds )) && break
  count=$(( first + per_shard - 1 > seeds ? seeds - first + 1 : per_shard ))
  TLN_CONVERGENCE_FIRST_SEED=$first TLN_CONVERGENCE_SEEDS=$count TLN_CONVERGENCE_STEPS=$steps \
    LD_LIBRARY_PATH="$out/bin" \
    bash scripts/with-test-session.sh "$out/bin/tst_convergence" -maxwarnings 0 testEditsOnBothSidesConverge \
    >"$out/shard-$i.log" 2>&1 &
  pids+=($!)
done

status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
grep -h "convergence failure:" "$out"/shard-*.log >"$out/failures.txt" || true
grep -h "^Totals:\|^FAIL" "$out"/shard-*.log || true
echo "seeds 1..$seeds x $steps steps, fault-free and with faults: $(wc -l <"$out/failures.txt") failing seed runs (see $out)"
exit $status
