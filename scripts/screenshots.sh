#!/usr/bin/env bash
# Runs the real tray program under Xvfb, each scene with its own HOME and XDG folders, and writes
# a PNG of the screen for each of its message boxes, for a person to look at.
# Usage: scripts/screenshots.sh [build folder] [output folder]
set -euo pipefail

build=${1:-build}
out=${2:-screenshots}
program=$(realpath "$build/bin/tolvane")
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One scene: an isolated session, the program with the given arguments, a picture after it settled.
# The settings file may be seeded through the function named in $seed.
scene() {
  local name=$1 seed=$2
  shift 2
  local root="$work/$name"
  mkdir -p "$root/home" "$root/config" "$root/cache" "$root/runtime" "$root/conf"
  chmod 700 "$root/runtime"
  "$seed" "$root"
  local display=$((90 + RANDOM % 400))
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  sleep 0.5
  HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=appmenu-qt5 \
    "$program" "$@" >"$root/output.txt" 2>&1 &
  local app=$!
  sleep 2.5
  DISPLAY=":$display" import -window root "$out/$name.png"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  echo "$out/$name.png"
}

nothing() { :; }

# A settings file written by a newer client, with the question before its settings are dropped.
newer_settings() {
  cat >"$1/conf/tolvane.cfg" <<'CFG'
[General]
clientVersion=99.0.0
showConfigBackupWarning=true
CFG
}

# The configuration of an older client of the family, to be imported.
# (beside the configuration folder, one of the places an older client kept it)
legacy_settings() {
  mkdir -p "$1/Pellion"
  cat >"$1/Pellion/pellion.cfg" <<'CFG'
[Accounts]
0\url=https://cloud.example.com
0\dav_user=alice
0\authType=webflow
0\webflow_user=alice
version=2
CFG
}

scene help nothing --help
scene version nothing --version
scene backup-question newer_settings --confdir "$work/backup-question/conf" --background
scene legacy-question legacy_settings --confdir "$work/legacy-question/conf" --background
scene legacy-import legacy_settings --confdir "$work/legacy-import/conf" --background --forcelegacyconfigimport

# The status emoji picker, as the tray's user-status popup shows it: its own test program draws
# it on a real X display (the tray window that hosts it comes with the tray).
picker_root="$work/emoji-picker"
mkdir -p "$picker_root/config" "$picker_root/runtime"
chmod 700 "$picker_root/runtime"
display=$((90 + RANDOM % 400))
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 0.5
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$picker_root/config" XDG_RUNTIME_DIR="$picker_root/runtime" \
  TLN_SCREENSHOT_DIR="$out" "$build/bin/tst_emojipicker" screenshots >"$picker_root/output.txt" 2>&1 ||
  { cat "$picker_root/output.txt"; kill "$xvfb"; exit 1; }
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
ls "$out"/emoji-picker-*.png
