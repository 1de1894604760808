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
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=appmenu-qt5 TLN_UPDATE_URL="${TLN_UPDATE_URL:-http://./}" \
    "${PROGRAM:-$program}" "$@" >"$root/output.txt" 2>&1 &
  local app=$!
  sleep "${SETTLE:-2.5}"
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

# ---- logging in again, secret windows and updates, against the test server ----

server_program=$(realpath "$build/bin/corvath-testserver")
gallery=$(realpath "$build/bin/tolvane-window-gallery")
server_pid=""
server_url=""
# Starts the test server with the given options; its address lands in $server_url.
start_server() {
  stop_server
  "$server_program" --port 0 --user alice:secret "$@" >"$work/server.txt" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 50); do
    server_url=$(sed -n 's/^listening on //p' "$work/server.txt")
    [ -n "$server_url" ] && return 0
    sleep 0.1
  done
  echo "the test server did not start" >&2
  return 1
}
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# One account whose app password is nowhere to be found (there is no keyring here): the program
# asks for a new login.
browser_account() {
  cat >"$1/conf/tolvane.cfg" <<CFG
[Accounts]
version=13
0\\version=13
0\\url=$server_url
0\\authType=webflow
0\\webflow_user=alice
0\\dav_user=alice
CFG
}
# A downloaded installer recorded for the next start; with "attempted" its installation ran.
downloaded_update() {
  mkdir -p "$1/conf/updates"
  chmod 700 "$1/conf/updates"
  head -c 3000 /dev/zero >"$1/conf/updates/setup-9.0.exe"
  cat >"$1/conf/tolvane.cfg" <<CFG
[General]
clientVersion=3.16.5
[Updater]
updateAvailable=$1/conf/updates/setup-9.0.exe
updateTargetVersion=9.0.0.0
updateTargetVersionString=Tolvane 9.0
autoUpdateAttempted=${ATTEMPTED:-false}
CFG
}

offer_without_installer() {
  cat >"$work/offer.xml" <<'XML'
<pellionclient><version>9.0.0.0</version><versionstring>Tolvane 9.0</versionstring><web>https://tolvane.example/download</web></pellionclient>
XML
}

start_server
SETTLE=4 scene relogin browser_account --confdir "$work/relogin/conf" --background
start_server
TLN_UPDATE_URL="$server_url/updates" scene install-prompt downloaded_update --confdir "$work/install-prompt/conf" --background
ATTEMPTED=true TLN_UPDATE_URL="$server_url/updates" \
  scene update-failed downloaded_update --confdir "$work/update-failed/conf" --background
offer_without_installer
start_server --update-offer "$work/offer.xml"
SETTLE=5.5 TLN_UPDATE_URL="$server_url/updates" scene manual-download nothing --confdir "$work/manual-download/conf" --background
stop_server
# Accounts that log in with a password are moved to the browser login when the program starts, so
# the password window is shown on its own, as the credentials open it.
PROGRAM=$gallery scene password-window nothing password
PROGRAM=$gallery scene certificate-window nothing certificate
PROGRAM=$gallery scene proxy-window nothing proxy
