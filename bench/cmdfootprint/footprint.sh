#!/usr/bin/env bash
# What Qt Gui and Widgets cost tolvanecmd: peak RSS and wall time of the program as built (the
# sync library links Qt Gui for the account's picture and colours and the theme; column "split"),
# with the two libraries preloaded (Widgets on top: a lower bound), and with them preloaded and
# initialised (bench_guiload). Runs against corvath-testserver on loopback with trees from
# bench/treegen: start alone (--version), unchanged re-runs of 1,000 and 100,000 files, and an
# upload of 100 files. Prints a Markdown table.
#
#   bench/cmdfootprint/footprint.sh [--quick]     (--quick: 10,000 files instead of 100,000)
#
# BUILD_DIR (default: build) must be configured; the three targets are brought up to date there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$(dirname "$here")")"
build="${BUILD_DIR:-$repo/build}"
large=100000
[ "${1:-}" = "--quick" ] && large=10000

cmake --build "$build" --target tolvanecmd corvath-testserver bench_guiload >&2
bin=$(realpath "$build/bin")
qtlib=$(dirname "$(ldd "$bin/tolvanecmd" | awk '/libQt6Core.so/ {print $3}')")
for lib in libQt6Gui.so.6 libQt6Widgets.so.6; do
  [ -e "$qtlib/$lib" ] || { echo "footprint: $qtlib/$lib is missing" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "footprint: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"

treegen() { python3 "$repo/bench/treegen/treegen.py" "$@" >/dev/null; }
treegen "$work/small" --files 1000 --size 1k --depth 1 --fanout 10 --seed 1
treegen "$work/large" --files "$large" --size 1k --depth 1 --fanout $((large / 100)) --seed 2
treegen "$work/up" --files 100 --size 4k --depth 1 --fanout 10 --seed 3

"$bin/corvath-testserver" --host 127.0.0.1 --port 0 --root "$work/root" --user small:pw --user large:pw \
  --user up:pw > "$work/server.out" 2>/dev/null < /dev/null &
server=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/server.out" && break; sleep 0.1; done
url=$(awk '/^listening on/ {print $NF}' "$work/server.out" | sed 's,/$,,')
[ -n "$url" ] || { echo "footprint: corvath-testserver did not start" >&2; exit 1; }

sync_args() { echo "--non-interactive --silent -u $1 -p pw $work/$1 $url"; }
# Two runs each: the second one leaves the journal as every later re-run finds it.
for user in small large small large; do "$bin/tolvanecmd" $(sync_args "$user") > /dev/null 2>&1; done

cat > "$work/prepare-upload.sh" <<PREP
rm -f "$work"/up/.sync_*
for d in "$work"/up/d0_*; do curl -s -o /dev/null -X DELETE -u up:pw "$url/remote.php/dav/files/up/\$(basename "\$d")"; done
PREP

declare -A preload=([split]="" [loaded]="$qtlib/libQt6Gui.so.6:$qtlib/libQt6Widgets.so.6" [initialised]="$bin/bench_guiload.so")
variants=(split loaded initialised)

# Median peak RSS in MiB of a few runs of one variant.
peak_rss() {
  local variant=$1 runs=$2 prepare=$3; shift 3
  local values=()
  for _ in $(seq "$runs"); do
    [ -n "$prepare" ] && bash "$prepare"
    env LD_PRELOAD="${preload[$variant]}" /usr/bin/time -f '%M' -o "$work/rss" "$bin/tolvanecmd" "$@" > /dev/null 2>&1
    values+=("$(cat "$work/rss")")
  done
  printf '%s\n' "${values[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1024}'
}

echo "| run | RSS split | RSS loaded | RSS initialised | wall split | wall loaded | wall initialised |"
echo "|---|---:|---:|---:|---:|---:|---:|"
scenario() {
  local label=$1 runs=$2 prepare=$3; shift 3
  local row="| $label"
  for v in "${variants[@]}"; do row+=" | $(peak_rss "$v" "$runs" "$prepare" "$@") MiB"; done
  local prep=()
  [ -n "$prepare" ] && prep=(--prepare "bash $prepare")
  local commands=()
  for v in "${variants[@]}"; do commands+=(-n "$v" "env LD_PRELOAD=${preload[$v]} $bin/tolvanecmd $*"); done
  hyperfine -N -w 2 -r "$runs" "${prep[@]}" --export-json "$work/wall.json" "${commands[@]}" > /dev/null 2>&1
  row+=$(python3 - "$work/wall.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print("".join(" | %.1f ± %.1f ms" % (r["mean"] * 1000, r["stddev"] * 1000) for r in results))
PY
)
  echo "$row |"
}
scenario "start alone (--version)" 20 "" --version
scenario "unchanged re-run, 1,000 files" 10 "" $(sync_args small)
scenario "upload, 100 files" 10 "$work/prepare-upload.sh" $(sync_args up)
scenario "unchanged re-run, $large files" 5 "" $(sync_args large)
