#!/usr/bin/env bash
# Sync benchmarks: whole tolvanecmd runs against corvath-testserver on loopback, next to plain
# curl (the transport's limit) and rclone (a widely used peer). Prints a Markdown table and
# writes the figures as JSON.
#
#   bench/run.sh [--quick] [--no-peer] [--peer-files N] [--json FILE] [--only 1,4,6,7,8,9,d] [--work DIR]
#                [--desktop] [--desktop-files 1000,100000] [--desktop-saves N] [--desktop-starts N]
#                [--desktop-no-tray] [--desktop-logflush] [--desktop-perf DIR]
#
# 9 (in the default set) is the encrypted folder at engine level: tolvanecmd's options cannot set
# up encryption, which takes the dialogs.
#
# --desktop (or d in --only) adds the desktop program's scenarios: the real tolvane, run inside a
# private D-Bus session with a throw-away keyring (scripts/with-test-session.sh) on a virtual screen,
# with a tray (bench_trayhost, a stand-in for the desktop's tray on that session bus) unless
# --desktop-no-tray is given.
#
# BUILD_DIR (default: build) is used when it holds both programs; otherwise it is configured and
# the two targets are built there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD_DIR:-$repo/build}"

# What the benchmarks need beyond the project's own dependencies; apache2 is optional (the
# server check runs against it only when it is installed).
bench_packages=(rclone curl python3 findutils)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

desktop=""
previous=""
for arg in "$@"; do
  if [ "$arg" = "--desktop" ]; then desktop=1; fi
  if [ "$previous" = "--only" ] && [[ ",$arg," == *,d,* ]]; then desktop=1; fi
  case "$arg" in --only=*d*) desktop=1 ;; esac
  previous=$arg
done
targets=(tolvanecmd corvath-testserver)
if [ -n "$desktop" ]; then targets+=(tolvane); fi
# The desktop scenarios give the program a tray through a stand-in on the private session bus.
if [ -n "$desktop" ] && cmake --build "$build" --target help 2>/dev/null | grep -q '^bench_trayhost:'; then
  targets+=(bench_trayhost)
fi
# The encrypted-folder scenario runs the engine bench program, which comes with the tests.
if [ -x "$build/bin/tolvanecmd" ] && cmake --build "$build" --target help 2>/dev/null | grep -q '^bench_encryptedsync:'; then
  targets+=(bench_encryptedsync)
fi

if [ ! -x "$build/bin/tolvanecmd" ] || [ ! -x "$build/bin/corvath-testserver" ]; then
  bash "$repo/scripts/install-deps.sh"
  cmake -S "$repo" -B "$build" -G Ninja
fi
# Always bring the programs up to date, so that the figures belong to the checked-out commit.
cmake --build "$build" --target "${targets[@]}" >&2

echo "disk before: $(df -h --output=avail "${TMPDIR:-/tmp}" | tail -1 | tr -d ' ') free" >&2
if [ -n "$desktop" ]; then
  exec bash "$repo/scripts/with-test-session.sh" python3 "$here/runner/syncbench.py" --bin "$build/bin" "$@"
fi
exec python3 "$here/runner/syncbench.py" --bin "$build/bin" "$@"
