#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan and runs each for a bounded time.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-o OUTDIR] [TARGET...]
#
# Every target starts from its hand-written seeds in fuzz/corpus/<target>/ (with the tokens of
# fuzz/<target>.dict where there is one); what it learns goes to
# OUTDIR/<target>/corpus, crash inputs and logs to OUTDIR/<target>/. The seeds in the tree are
# never written to. Exits non-zero when any target crashed. Not part of CI.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=600
parallel=6
outdir="${root}/build-fuzz/runs"
build="${TLN_FUZZ_BUILD_DIR:-${root}/build-fuzz}"

while getopts "t:j:o:h" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    o) outdir="$OPTARG" ;;
    *) sed -n '2,10p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (Debian packages: clang libclang-rt-14-dev)" >&2
  exit 2
fi
if ! clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a | grep -q /; then
  echo "fuzz.sh: the libFuzzer runtime is missing (Debian package: libclang-rt-14-dev)" >&2
  exit 2
fi

sanitizers="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTLN_BUILD_FUZZERS=ON -DTLN_BUILD_TESTS=OFF -DTLN_BUILD_BENCH=OFF -DTLN_USE_PCH=OFF \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  configured="$(cmake --build "$build" --target help)"
  for dir in "$root"/fuzz/corpus/*/; do
    name="$(basename "$dir")"
    # A target whose parser has not landed yet is not configured; skip it.
    if grep -q "^${name}:" <<<"$configured"; then
      targets+=("$name")
    else
      echo "fuzz.sh: ${name} is not configured, skipped" >&2
    fi
  done
fi
cmake --build "$build" --target "${targets[@]}"

# A target that crashes cannot remove its private home folder; keep such leftovers with the run.
mkdir -p "${outdir}/tmp"
export TMPDIR="${outdir}/tmp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name="$1" dir="${outdir}/$1"
  mkdir -p "${dir}/corpus"
  local dict=()
  if [ -f "${root}/fuzz/${name}.dict" ]; then dict=(-dict="${root}/fuzz/${name}.dict"); fi
  "${build}/bin/${name}" "${dict[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="${dir}/" "${dir}/corpus" "${root}/fuzz/corpus/${name}" >"${dir}/log.txt" 2>&1
}

declare -A status
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (
    code=0
    run_one "$name" || code=$?
    echo "$code" >"${outdir}/${name}/exit"
  ) &
  running=$((running + 1))
done
wait

failed=0
for name in "${targets[@]}"; do
  code="$(cat "${outdir}/${name}/exit" 2>/dev/null || echo "?")"
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${outdir}/${name}/log.txt" | grep -o '[0-9]*$' || true)"
  if [ "$code" = "0" ]; then
    echo "${name}: ok (${runs:-?} runs)"
  else
    failed=1
    crashes="$(find "${outdir}/${name}" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | tr '\n' ' ')"
    echo "${name}: FAILED (exit ${code}) ${crashes:-see ${outdir}/${name}/log.txt}"
  fi
done
exit "$failed"
