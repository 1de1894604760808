#!/usr/bin/env bash
# The main job, end to end on a fresh Debian 12 machine: installs what is needed, builds, starts a
# local Corvath test server with a demo account, sets the account up in the desktop client from
# the command line, starts the real `tolvane` (on the desktop when there is one, else on a virtual
# screen) and shows a file saved locally reaching the server and a server file arriving locally
# with no command typed. Its second half syncs another folder with `tolvanecmd`.
# Everything stays below the demo folder (TLN_DEMO_DIR, default build/demo); the server listens on
# 127.0.0.1 only; the client keeps the demo password in a throw-away keyring of its own session.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [ -z "${TLN_INSIDE_TEST_SESSION:-}" ]; then
  bash scripts/install-deps.sh
  exec bash scripts/with-test-session.sh bash "$0" "$@"
fi

build_dir=${TLN_BUILD_DIR:-build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tolvane tolvanecmd corvath-testserver
bin=$repo/$build_dir/bin

demo=${TLN_DEMO_DIR:-$repo/$build_dir/demo}
rm -rf "$demo"
mkdir -p "$demo/server-root" "$demo/home" "$demo/conf" "$demo/cmd-local"
demo=$(cd "$demo" && pwd)
local_dir=$demo/Tolvane
cmd_dir=$demo/cmd-local
user=demo
password=demo-$RANDOM$RANDOM$RANDOM

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The server, with push notifications so that the client hears of server changes at once.
"$bin/corvath-testserver" --host 127.0.0.1 --port 0 --root "$demo/server-root" --user "$user:$password" --push \
  --log "$demo/server-requests.log" >"$demo/server.out" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$demo/server.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$demo/server.out"; echo "demo: the server did not start" >&2; exit 1; }
dav=$url/remote.php/dav/files/$user

# A netrc in the demo's own home: the password is on no command line of curl or tolvanecmd.
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" >"$demo/home/.netrc"
chmod 600 "$demo/home/.netrc"
curl_dav() { curl -sS --fail --netrc-file "$demo/home/.netrc" "$@"; }
remote_put() { printf '%s' "$2" | curl_dav -T - "$dav/$1" >/dev/null; }
remote_get() { curl_dav "$dav/$1" 2>/dev/null || true; }

failures=0
expect() { # expect DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then echo "   ok: $1"; else echo "   WRONG: $1: got '$2', expected '$3'" >&2; failures=$((failures + 1)); fi
}
# wait_for SECONDS COMMAND...: runs the command every half second until it succeeds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 2))); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

echo "== Seeding the server at $url (user $user)"
curl_dav -X MKCOL "$dav/Documents" >/dev/null
remote_put Documents/welcome.txt "Welcome to Tolvane."
remote_put readme-server.txt "This file started on the server."

# The desktop client's own environment: its settings, cache and log all below the demo folder.
# The machine-wide part of the platform's registry stand-in stays there too.
mkdir -p "$demo/machine-registry"
client_env=(HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_CACHE_HOME="$demo/home/.cache"
  TLN_MACHINE_REGISTRY_DIR="$demo/machine-registry" TLN_UPDATE_URL="http://./")
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "== Using the desktop's display $DISPLAY"
else
  # The X server picks a free display and names it once it accepts clients.
  mkfifo "$demo/displayfd"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$demo/displayfd" >/dev/null 2>&1 &
  pids+=($!)
  display=""
  read -r -t 10 display <"$demo/displayfd" || true
  rm -f "$demo/displayfd"
  [ -n "$display" ] || { echo "demo: the virtual screen did not start" >&2; exit 1; }
  export DISPLAY=":$display"
  echo "== No desktop here: the client runs on the virtual screen $DISPLAY"
fi
client_env+=(DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb)
# Server changes are also polled for every five seconds (the default is half a minute). The
# client reads the interval from the group named after it.
printf '[Tolvane]\nremotePollInterval=5000\n' >"$demo/conf/tolvane.cfg"
chmod 600 "$demo/conf/tolvane.cfg"

echo "== Setting up the account from the command line"
# The app password comes on standard input, so that no other user sees it in the process list.
echo "   printf '%s\\n' … | tolvane --confdir $demo/conf --serverurl $url --userid $user --apppassword-file - --localdirpath $local_dir --remotedirpath / --isvfsenabled 0"
if printf '%s\n' "$password" | env "${client_env[@]}" "$bin/tolvane" --confdir "$demo/conf" \
  --logfile "$demo/tolvane-setup.log" --serverurl "$url" --userid "$user" --apppassword-file - \
  --localdirpath "$local_dir" --remotedirpath / --isvfsenabled 0 >"$demo/tolvane-setup.out" 2>&1; then
  echo "   exit code 0: $(grep -o 'Account [^"]* setup from command line success.' "$demo/tolvane-setup.log" | tail -n 1)"
else
  echo "demo: the account set-up failed:" >&2
  cat "$demo/tolvane-setup.out" >&2
  exit 1
fi

echo "== Starting the desktop client"
env "${client_env[@]}" "$bin/tolvane" --confdir "$demo/conf" --logfile "$demo/tolvane.log" >"$demo/tolvane.out" 2>&1 &
client=$!
pids+=("$client")

has_file() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
remote_has() { [ "$(remote_get "$1")" = "$2" ]; }

polled_every=$(wait_for 30 grep -qs 'setting remote poll timer interval to' "$demo/tolvane.log" &&
  sed -n 's/.*setting remote poll timer interval to \([0-9]*\) msec.*/\1/p' "$demo/tolvane.log" | tail -n 1) || true
expect "the client polls the server every five seconds" "$polled_every" "5000"

wait_for 60 has_file "$local_dir/Documents/welcome.txt" "Welcome to Tolvane." || true
expect "the server's files arrived in $local_dir" "$(cat "$local_dir/Documents/welcome.txt" 2>/dev/null)" "Welcome to Tolvane."

echo "== Saving a file in the local folder"
printf 'Saved on this machine.' >"$local_dir/saved-here.txt"
wait_for 60 remote_has saved-here.txt "Saved on this machine." || true
expect "the file saved locally reached the server" "$(remote_get saved-here.txt)" "Saved on this machine."

echo "== Putting a file on the server"
remote_put Documents/from-the-server.txt "Written on the server."
wait_for 60 has_file "$local_dir/Documents/from-the-server.txt" "Written on the server." || true
expect "the server file arrived locally with no command typed" \
  "$(cat "$local_dir/Documents/from-the-server.txt" 2>/dev/null)" "Written on the server."

echo "== The tray window"
# A second start hands its command line to the running client, which shows its window.
env "${client_env[@]}" "$bin/tolvane" --confdir "$demo/conf" >/dev/null 2>&1 || true
sleep 3
if import -window root "$demo/tray-window.png" 2>/dev/null; then
  echo "   screenshot: $demo/tray-window.png"
else
  echo "   (no screenshot: import could not read the screen)"
fi

echo "== Second half: syncing another folder with tolvanecmd"
printf 'Made for the command-line client.' >"$cmd_dir/from-tolvanecmd.txt"
# Files changed within the last two seconds wait for a later run.
sleep 2
if HOME=$demo/home "$bin/tolvanecmd" -n --non-interactive "$cmd_dir" "$url" >"$demo/tolvanecmd.log" 2>&1; then
  echo "   tolvanecmd -n --non-interactive $cmd_dir $url: success"
else
  echo "   tolvanecmd failed; the last lines of its log:" >&2
  tail -n 20 "$demo/tolvanecmd.log" >&2
  failures=$((failures + 1))
fi
expect "tolvanecmd fetched what the desktop client uploaded" "$(cat "$cmd_dir/saved-here.txt" 2>/dev/null)" "Saved on this machine."
expect "tolvanecmd's file reached the server" "$(remote_get from-tolvanecmd.txt)" "Made for the command-line client."
wait_for 60 has_file "$local_dir/from-tolvanecmd.txt" "Made for the command-line client." || true
expect "and from there the desktop client's folder" "$(cat "$local_dir/from-tolvanecmd.txt" 2>/dev/null)" \
  "Made for the command-line client."

env "${client_env[@]}" "$bin/tolvane" --confdir "$demo/conf" --quit >/dev/null 2>&1 || true
wait_for 10 bash -c "! kill -0 $client 2>/dev/null" || true

echo
echo "== Where things are"
echo "   desktop client's folder: $local_dir"
echo "   its configuration:       $demo/conf/tolvane.cfg"
echo "   its logs:                $demo/tolvane-setup.log, $demo/tolvane.log"
echo "   tray window screenshot:  $demo/tray-window.png"
echo "   tolvanecmd's folder:     $cmd_dir (log: $demo/tolvanecmd.log)"
echo "   server's backing data:   $demo/server-root (the server's own files, not a plain copy)"
echo "   server request log:      $demo/server-requests.log"
echo "   the server and the client stop as this script ends."
if [ "$failures" -ne 0 ]; then
  echo "demo: $failures check(s) failed" >&2
  exit 1
fi
echo "demo: all checks passed"
