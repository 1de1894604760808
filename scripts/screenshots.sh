#!/usr/bin/env bash
# Runs the real tray program under Xvfb, each scene with its own HOME and XDG folders, and writes
# a PNG of the screen for each of its message boxes, for a person to look at.
# Usage: scripts/screenshots.sh [build folder] [output folder]
# SCENES="tray settings" limits the run to those groups (basic, picker, shell, settings, tray, others, dialogs).
set -euo pipefail

# The settings scenes keep an account's password in a keychain: run inside a private session
# with a throw-away keyring.
if [ -z "${TLN_INSIDE_TEST_SESSION:-}" ]; then
  exec bash "$(dirname "$0")/with-test-session.sh" bash "$0" "$@"
fi

build=${1:-build}
out=${2:-screenshots}
program=$(realpath "$build/bin/tolvane")
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Starts an X server of its own: sets $display and $xvfb (callers declare them local). The server
# picks a free display and writes its number to a pipe once it accepts clients, so a picture is
# never taken of another program's screen; the run stops when no server came up.
start_display() {
  local fifo="$work/displayfd.$$.$RANDOM"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  display=""
  read -r -t 10 display <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$display" ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "screenshots: the X server did not start" >&2
    exit 1
  fi
}
stop_display() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}

# Prints the address a test server writes to its output file once it listens; fails after 10 s.
server_address() {
  local address=""
  for _ in $(seq 1 100); do
    address=$(sed -n 's/^listening on //p' "$1")
    [ -n "$address" ] && { printf '%s\n' "$address"; return 0; }
    sleep 0.1
  done
  return 1
}

# Prints the first window on $display whose name matches; waits up to 6 s. Extra arguments (such as
# --onlyvisible: a hidden window may share the name) go to the search.
find_window() {
  local name=$1 id=""
  shift
  for _ in $(seq 1 60); do
    id=$(DISPLAY=":$display" xdotool search "$@" --name "$name" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { printf '%s\n' "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# One scene: an isolated session, the program with the given arguments, a picture after it settled.
# The settings file may be seeded through the function named in $seed.
scene() {
  local name=$1 seed=$2
  shift 2
  local root="$work/$name"
  mkdir -p "$root/home" "$root/config" "$root/cache" "$root/runtime" "$root/conf"
  chmod 700 "$root/runtime"
  "$seed" "$root"
  local display xvfb
  start_display
  HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=appmenu-qt5 TLN_UPDATE_URL="${TLN_UPDATE_URL:-http://./}" \
    "${PROGRAM:-$program}" "$@" >"$root/output.txt" 2>&1 &
  local app=$!
  sleep "${SETTLE:-2.5}"
  DISPLAY=":$display" import -window root "$out/$name.png"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  stop_display
  echo "$out/$name.png"
}

nothing() { :; }

# Whether the group of scenes was asked for (all of them without SCENES).
want() { [ -z "${SCENES:-}" ] || [[ " $SCENES " == *" $1 "* ]]; }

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

if want basic; then
scene help nothing --help
scene version nothing --version
scene backup-question newer_settings --confdir "$work/backup-question/conf" --background
scene legacy-question legacy_settings --confdir "$work/legacy-question/conf" --background
scene legacy-import legacy_settings --confdir "$work/legacy-import/conf" --background --forcelegacyconfigimport
fi

if want picker; then
# The status emoji picker, as the tray's user-status popup shows it: its own test program draws
# it on a real X display (the tray window that hosts it comes with the tray).
picker_root="$work/emoji-picker"
mkdir -p "$picker_root/config" "$picker_root/runtime"
chmod 700 "$picker_root/runtime"
start_display
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$picker_root/config" XDG_RUNTIME_DIR="$picker_root/runtime" \
  TLN_SCREENSHOT_DIR="$out" "$build/bin/tst_emojipicker" screenshots >"$picker_root/output.txt" 2>&1 ||
  { cat "$picker_root/output.txt"; kill "$xvfb"; exit 1; }
stop_display
ls "$out"/emoji-picker-*.png
fi

if want shell; then
# ---- Edit locally: a second start hands the running program a link of the web interface; on a
# real display the program opens the synced, locked file through "xdg-open", which a recording
# stand-in first on PATH notes instead ----
edit_root="$work/edit-locally"
mkdir -p "$edit_root/bin" "$edit_root/config" "$edit_root/runtime"
chmod 700 "$edit_root/runtime"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$edit_root/opened.txt" >"$edit_root/bin/xdg-open"
chmod 755 "$edit_root/bin/xdg-open"
start_display
PATH="$edit_root/bin:$PATH" DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$edit_root/config" \
  XDG_RUNTIME_DIR="$edit_root/runtime" TLN_OPEN_RECORD="$edit_root/opened.txt" \
  "$build/bin/tst_tolvaneprocess" editLocallyLinkOfASecondStart >"$edit_root/output.txt" 2>&1 ||
  { cat "$edit_root/output.txt"; kill "$xvfb"; exit 1; }
stop_display
echo "edit locally opened: $(cat "$edit_root/opened.txt")"

# ---- The clipboard: COPYASPATH and COPY_PRIVATE_LINK sent to the running program's socket put
# the path and the server's link on the desktop's clipboard, read back from another process ----
clip_root="$work/clipboard"
mkdir -p "$clip_root/config" "$clip_root/runtime"
chmod 700 "$clip_root/runtime"
start_display
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$clip_root/config" XDG_RUNTIME_DIR="$clip_root/runtime" \
  TLN_CLIPBOARD_READER=tln-clipboard \
  "$build/bin/tst_shellprocess" clipboardCommandsOfTheRunningProgram >"$clip_root/output.txt" 2>&1 ||
  { cat "$clip_root/output.txt"; kill "$xvfb"; exit 1; }
stop_display
echo "clipboard: COPYASPATH and COPY_PRIVATE_LINK reached the desktop's clipboard"
fi

# ---- The settings window of the real program, with an account on the test server -------------
# One program and one screen for all pages: the window is opened the way a second start of the
# program opens it, then its pages are reached by clicks and shortcuts (xdotool).
settings_scenes() {
  local root="$work/settings"
  # The default settings folder: a second start without options asks the first for its window.
  local conf="$root/config/Tolvane"
  mkdir -p "$root/home" "$conf" "$root/cache" "$root/server" "$root/local"
  local bin
  bin=$(realpath "$build/bin")
  # Slow answers keep a sync running long enough to be seen.
  "$bin/corvath-testserver" --host 127.0.0.1 --port 0 --root "$root/server" --user alice:secret \
    --quota alice:5368709120 --delay 60 >"$root/server.out" 2>&1 &
  local server=$!
  local url
  url=$(server_address "$root/server.out") || { echo "screenshots: the test server did not start" >&2; kill "$server"; return 1; }
  local dav="$url/remote.php/dav/files/alice"
  local dir
  # Names with "&" and "'" show that names reach the labels escaped.
  for dir in Documents Photos Projects Projects/2026 "R&D notes" "Tom's notes"; do
    curl -sS -u alice:secret -X MKCOL "$dav/$(printf '%s' "$dir" | sed 's/ /%20/g; s/&/%26/g; s/'"'"'/%27/g')" >/dev/null
  done
  local i
  for i in $(seq 1 120); do
    printf 'page %s\n' "$i" | curl -sS -u alice:secret -T - "$dav/Documents/note-$i.txt" >/dev/null
  done
  head -c 3000000 /dev/urandom | curl -sS -u alice:secret -T - "$dav/Photos/holiday.jpg" >/dev/null
  printf 'server side\n' | curl -sS -u alice:secret -T - "$dav/report.txt" >/dev/null
  # The same file changed on both sides: the first run leaves a conflict to show.
  printf 'local side\n' >"$root/local/report.txt"

  cat >"$conf/tolvane.cfg" <<CFG
[Accounts]
version=13
0\\version=13
0\\url=$url
0\\authType=webflow
0\\webflow_user=alice
0\\dav_user=alice
0\\displayName=Alice A.
0\\Folders\\Docs\\localPath=$root/local/
0\\Folders\\Docs\\journalPath=
0\\Folders\\Docs\\targetPath=/
0\\Folders\\Docs\\paused=false
0\\Folders\\Docs\\ignoreHiddenFiles=false
0\\Folders\\Docs\\virtualFilesMode=off
0\\Folders\\Docs\\version=2

[General]
showInExplorerNavigationPane=false
CFG
  printf 'secret\n' | "$bin/tln-store-password" "$url" alice 0

  local display xvfb
  start_display
  # The update check asks the test server, which has no newer version to offer.
  local env=(HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb TLN_UPDATE_URL="$url/updates")
  env "${env[@]}" "$program" >"$root/output.txt" 2>&1 &
  local app=$!
  sleep 2
  # A second start asks the running program for its tray window; "Settings" in its account menu
  # opens the settings, as a user would. With one account the menu holds its row, "Add account",
  # a line, "Pause sync for all", "Settings" and "Exit".
  env "${env[@]}" "$program" >/dev/null 2>&1 || true
  local tray
  tray=$(find_window "^Tolvane$" --onlyvisible) || true
  if [ -n "$tray" ]; then
    DISPLAY=":$display" xdotool mousemove --window "$tray" 80 30 click 1
    sleep 1
    DISPLAY=":$display" xdotool mousemove --window "$tray" 60 257 click 1
  fi
  local window
  window=$(find_window "Tolvane Settings") || true
  shot() { sleep "${2:-0.8}"; DISPLAY=":$display" import -window root "$out/$1.png"; echo "$out/$1.png"; }
  if [ -n "$window" ]; then
    DISPLAY=":$display" xdotool windowmove "$window" 40 20 windowsize "$window" 900 700
    shot settings-account-syncing 1.2
    shot settings-account 9
    # Page buttons sit at the tool bar's right end: Network last, General before it.
    local geometry width
    geometry=$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$window")
    width=$(printf '%s\n' "$geometry" | sed -n 's/^WIDTH=//p')
    click() { DISPLAY=":$display" xdotool mousemove --window "$window" "$1" "$2" click 1; }
    key() { DISPLAY=":$display" xdotool key --window "$window" "$@"; }
    click $((width - 100)) 30
    shot settings-general
    key alt+i
    shot ignore-editor
    DISPLAY=":$display" xdotool key Escape
    sleep 0.3
    DISPLAY=":$display" xdotool windowactivate "$window" 2>/dev/null || true
    click $((width - 33)) 30
    shot settings-network
    key F12
    shot log-window
  else
    echo "screenshots: the settings window did not open (see $root/output.txt)" >&2
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" "$server" 2>/dev/null || true
  wait "$xvfb" "$server" 2>/dev/null || true
}

if want settings; then settings_scenes; fi
# ---- The tray window of the real program, two accounts on a seeded test server ------------------
# The window is opened the way a second start opens it, then driven by clicks and keys (xdotool).
# Positions are relative to the window: the header is 60 pixels high, the search field below it.
tray_scenes() {
  local root="$work/tray"
  local conf="$root/config/Tolvane"
  mkdir -p "$root/home" "$conf" "$root/cache" "$root/server" "$root/local"
  local bin
  bin=$(realpath "$build/bin")
  : >"$root/server.out"
  "$bin/corvath-testserver" --host 127.0.0.1 --port 0 --root "$root/server" \
    --seed "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../test/server/data/trayseed.json" >"$root/server.out" 2>&1 &
  local server=$!
  local url
  url=$(server_address "$root/server.out") || { echo "screenshots: the seeded test server did not start" >&2; cat "$root/server.out" >&2; kill "$server"; return 1; }
  cat >"$conf/tolvane.cfg" <<CFG
[Accounts]
version=13
0\\version=13
0\\url=$url
0\\authType=webflow
0\\webflow_user=alice
0\\dav_user=alice
0\\displayName=Alice Archer
0\\Folders\\Docs\\localPath=$root/local/
0\\Folders\\Docs\\journalPath=
0\\Folders\\Docs\\targetPath=/
0\\Folders\\Docs\\paused=false
0\\Folders\\Docs\\ignoreHiddenFiles=false
0\\Folders\\Docs\\virtualFilesMode=off
0\\Folders\\Docs\\version=2
1\\version=13
1\\url=$url
1\\authType=webflow
1\\webflow_user=bob
1\\dav_user=bob
1\\displayName=Bob Baker

[General]
showInExplorerNavigationPane=false
CFG
  printf 'secret\n' | "$bin/tln-store-password" "$url" alice 0
  printf 'secret\n' | "$bin/tln-store-password" "$url" bob 1

  local display xvfb
  start_display
  local env=(HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb)
  env "${env[@]}" "$program" >"$root/output.txt" 2>&1 &
  local app=$!
  sleep 3
  env "${env[@]}" "$program" >/dev/null 2>&1 || true
  local window
  window=$(find_window "^Tolvane$" --onlyvisible) || true
  shot() { sleep "${2:-0.8}"; DISPLAY=":$display" import -window root "$out/$1.png"; echo "$out/$1.png"; }
  if [ -n "$window" ]; then
    DISPLAY=":$display" xdotool windowmove "$window" 40 20
    click() { DISPLAY=":$display" xdotool mousemove --window "$window" "$1" "$2" click 1; }
    # The seeded call rings in a window of its own, beside the tray window.
    local call
    call=$(find_window "^Incoming call$" --onlyvisible) || true
    if [ -n "$call" ]; then
      DISPLAY=":$display" xdotool windowmove "$call" 700 40
      sleep 1.5
      DISPLAY=":$display" import -window "$call" "$out/tray-call.png" && echo "$out/tray-call.png"
    else
      echo "screenshots: no call window showed (see $root/output.txt)" >&2
    fi
    shot tray-activity 3
    # Declining ends the ring; the tray window takes the pointer again.
    if [ -n "$call" ]; then
      DISPLAY=":$display" xdotool mousemove --window "$call" 180 120 click 1
      sleep 0.5
    fi
    # The wheel scrolls down to the rows of the first sync.
    DISPLAY=":$display" xdotool mousemove --window "$window" 300 400 click --repeat 6 5
    shot tray-activity-sync
    # A synced file's details button (at the right end of the first row) opens its details in the
    # drawer; Escape closes it.
    click 540 192
    shot tray-file-details 1.5
    DISPLAY=":$display" xdotool key Escape
    sleep 0.8
    DISPLAY=":$display" xdotool mousemove --window "$window" 300 400 click --repeat 12 4
    click 80 30
    shot tray-account-menu
    # A press outside closes the menu.
    click 300 500
    sleep 0.8
    click 200 80
    # Entered to search, the field shows its hint until something is typed.
    shot tray-search-hint
    DISPLAY=":$display" xdotool type --delay 60 "report"
    # Placeholder rows while typing pauses, before the answers come.
    shot tray-search-loading 0.5
    shot tray-search 3
    # A term no provider knows.
    DISPLAY=":$display" xdotool key ctrl+a
    DISPLAY=":$display" xdotool type --delay 60 "zebra"
    shot tray-search-nothing-found 3
    DISPLAY=":$display" xdotool key ctrl+a BackSpace Escape
    sleep 0.5
    click 80 30
    sleep 1
    # The first account row's actions button at the menu's right end, then "Set status".
    click 178 85
    sleep 1
    # "Set status" comes first in the account's actions menu, which opens at the pointer.
    click 218 105
    shot tray-user-status
    # The emoji button left of the status message.
    click 34 262
    shot tray-status-emoji
    # The second tab of the popup, centred over the window: the people, a full grid.
    click 143 175
    shot tray-status-emoji-people
  else
    echo "screenshots: the tray window did not open (see $root/output.txt)" >&2
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" "$server" 2>/dev/null || true
  wait "$xvfb" "$server" 2>/dev/null || true
}

if want tray; then tray_scenes; fi
# ---- logging in again, secret windows and updates, against the test server ----

if want others; then
server_program=$(realpath "$build/bin/corvath-testserver")
gallery=$(realpath "$build/bin/tolvane-window-gallery")
server_pid=""
server_url=""
# Starts the test server with the given options; its address lands in $server_url.
start_server() {
  stop_server
  "$server_program" --port 0 --user alice:secret "$@" >"$work/server.txt" 2>&1 &
  server_pid=$!
  server_url=$(server_address "$work/server.txt") && return 0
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
PROGRAM=$gallery scene folder-creation-dialog nothing folder-creation
PROGRAM=$gallery scene conflict-dialog nothing conflict
PROGRAM=$gallery scene folder-wizard-local nothing folder-wizard
PROGRAM=$gallery scene download-error-dialog nothing download-error
PROGRAM=$gallery scene legal-notice nothing legal-notice
PROGRAM=$gallery scene edit-locally-error nothing edit-locally-error

# The account set-up: the program without accounts opens the wizard. One walk over a password
# server (pages 0, 1, 2, 6) and one over a browser-login server (page 3, the address error and the
# connection-method dialog).
wizard_walk() {
  local name=$1 address=$2
  shift 2
  local root="$work/$name"
  mkdir -p "$root/home" "$root/config" "$root/cache" "$root/conf"
  local display xvfb
  start_display
  HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" BROWSER="${BROWSER:-true}" \
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$program" --confdir "$root/conf" >"$root/output.txt" 2>&1 &
  local app=$!
  local window
  window=$(find_window "Add Tolvane account") || true
  shot() { sleep "${2:-1}"; DISPLAY=":$display" import -window root "$out/$1.png"; echo "$out/$1.png"; }
  key() { DISPLAY=":$display" xdotool key --window "$window" "$@"; }
  if [ -n "$window" ]; then
    DISPLAY=":$display" xdotool windowactivate "$window" 2>/dev/null || true
    "$@"
  else
    echo "screenshots: the wizard did not open (see $root/output.txt)" >&2
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  stop_display
}

password_pages() {
  # A few folders on the server for the choice of what to sync.
  for folder in Documents Music Photos; do
    curl -sS -o /dev/null -u alice:secret -X MKCOL "$address/remote.php/dav/files/alice/$folder" || true
  done
  printf 'holiday' | curl -sS -o /dev/null -u alice:secret -T - "$address/remote.php/dav/files/alice/Photos/beach.jpg" || true
  shot wizard-0-welcome 1.5
  key Return
  shot wizard-1-address
  DISPLAY=":$display" xdotool type --window "$window" "$address"
  key Return
  shot wizard-2-password 2.5
  DISPLAY=":$display" xdotool type --window "$window" "alice"
  key Tab
  DISPLAY=":$display" xdotool type --window "$window" "secret"
  key Return
  shot wizard-6-advanced 3
  # "Choose what to sync" on the folder page.
  DISPLAY=":$display" xdotool mousemove --window "$window" 97 268 click 1
  shot wizard-6-choose-what-to-sync 2
}

browser_pages() {
  key Return
  sleep 0.5
  DISPLAY=":$display" xdotool type --window "$window" "$address"
  key Return
  shot wizard-3-login-flow 3
}

address_failure() {
  key Return
  sleep 0.5
  # Nothing listens on this port: the https attempt gets no answer and the dialog offers the ways on.
  DISPLAY=":$display" xdotool type --window "$window" "https://127.0.0.1:9"
  key Return
  shot wizard-connection-method 2.5
  key Escape
  shot wizard-1-address-error 1
}

# The terms of service: the browser login is granted through the server's own login page (the
# "browser" only notes the address), then the server asks for its terms first.
terms_page() {
  key Return
  sleep 0.5
  DISPLAY=":$display" xdotool type --window "$window" "$address"
  key Return
  local login=""
  for _ in $(seq 1 50); do
    login=$(tail -n 1 "$work/browser.txt" 2>/dev/null || true)
    [ -n "$login" ] && break
    sleep 0.1
  done
  [ -n "$login" ] || echo "screenshots: the wizard opened no login page" >&2
  curl -sS -o /dev/null -d "user=alice&password=secret" "$login" || true
  # Without a window manager the window is never activated again: the page asks the server at
  # the end of its countdown.
  shot wizard-5-terms 34
}

# The embedded web login: a server of a version whose login is the web login page.
web_view_page() {
  key Return
  sleep 0.5
  DISPLAY=":$display" xdotool type --window "$window" "$address"
  key Return
  shot wizard-4-web-view 8
}

start_server --password-login
wizard_walk wizard-password "$server_url" password_pages
start_server
wizard_walk wizard-browser "$server_url" browser_pages
wizard_walk wizard-failure "" address_failure
cat >"$work/browser.sh" <<BROWSER
#!/bin/sh
printf '%s\\n' "\$1" >>"$work/browser.txt"
BROWSER
chmod +x "$work/browser.sh"
start_server --terms-unsigned alice
BROWSER="$work/browser.sh" wizard_walk wizard-terms "$server_url" terms_page
start_server --server-version 13.0.0
QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu wizard_walk wizard-web-view "$server_url" web_view_page
stop_server

# ---- the file details window: activities, the sharing views, the password dialog, suggestions
# and refusals; its own program walks through them against an in-process test server ----
details_gallery=$(realpath "$build/bin/tolvane-file-details-gallery")
details_root="$work/file-details"
mkdir -p "$details_root/home" "$details_root/config" "$details_root/runtime"
chmod 700 "$details_root/runtime"
start_display
HOME="$details_root/home" XDG_CONFIG_HOME="$details_root/config" XDG_RUNTIME_DIR="$details_root/runtime" \
  DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$details_gallery" "$out" \
  || echo "screenshots: the file details window did not open (see above)" >&2
stop_display
fi

if want dialogs; then
# ---- the account page's folder dialogs: the folder wizard's remote and last pages, "Choose What
# to Sync", the case-clash and invalid-name dialogs over real situations, the resolve-conflicts
# window, the page with an unticked folder and its two context menus; their own program sets
# them up against an in-process test server ----
dialog_gallery=$(realpath "$build/bin/tolvane-dialog-gallery")
dialog_root="$work/dialogs"
mkdir -p "$dialog_root/home" "$dialog_root/config" "$dialog_root/runtime"
chmod 700 "$dialog_root/runtime"
start_display
HOME="$dialog_root/home" XDG_CONFIG_HOME="$dialog_root/config" XDG_RUNTIME_DIR="$dialog_root/runtime" \
  DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$dialog_gallery" "$out" \
  || echo "screenshots: the folder dialogs did not open (see above)" >&2
stop_display
fi
