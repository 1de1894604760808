#!/usr/bin/env bash
# The main job, end to end on a fresh Debian 12 machine: installs what is needed, builds, starts a
# local Corvath test server with a demo account, and keeps a demo folder in two-way sync with it
# through tolvanecmd. Everything stays below the demo folder (TLN_DEMO_DIR, default build/demo);
# the server listens on 127.0.0.1 only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

bash scripts/install-deps.sh

build_dir=${TLN_BUILD_DIR:-build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target tolvanecmd corvath-testserver
bin=$repo/$build_dir/bin

demo=${TLN_DEMO_DIR:-$repo/$build_dir/demo}
rm -rf "$demo"
mkdir -p "$demo/server-root" "$demo/local" "$demo/home"
demo=$(cd "$demo" && pwd)
local_dir=$demo/local
user=demo
password=demo-$RANDOM$RANDOM

# The server
"$bin/corvath-testserver" --host 127.0.0.1 --port 0 --root "$demo/server-root" --user "$user:$password" \
  --log "$demo/server-requests.log" >"$demo/server.out" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on //p' "$demo/server.out")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server.out"; echo "demo: the server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: the server did not report its address" >&2; exit 1; }
dav=$url/remote.php/dav/files/$user

# A netrc in the demo's own home: the password is not on any command line.
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" >"$demo/home/.netrc"
chmod 600 "$demo/home/.netrc"
curl_dav() { curl -sS --fail --netrc-file "$demo/home/.netrc" "$@"; }

remote_put() { printf '%s' "$2" | curl_dav -T - "$dav/$1" >/dev/null; }
remote_get() { curl_dav "$dav/$1"; }
remote_list() { # every path below a remote folder, folders with a trailing "/"
  local folder=$1 href
  curl_dav -X PROPFIND -H 'Depth: 1' "$dav/$folder" | grep -o '<d:href>[^<]*' | sed 's/<d:href>//' |
    while read -r href; do
      href=${href#/remote.php/dav/files/$user/}
      [ "$href" = "$folder" ] && continue
      echo "$href"
      case $href in */) remote_list "$href" ;; esac
    done
}
local_list() { (cd "$local_dir" && find . -mindepth 1 ! -name '.sync_*' \( -type d -printf '%P/\n' -o -printf '%P\n' \) | sort); }

sync_now() {
  echo "== tolvanecmd -n --non-interactive $local_dir $url"
  # Files changed within the last two seconds wait for a later run.
  sleep 2
  if HOME=$demo/home "$bin/tolvanecmd" -n --non-interactive "$local_dir" "$url" >"$demo/tolvanecmd-$1.log" 2>&1; then
    echo "   run $1: success (log: $demo/tolvanecmd-$1.log)"
  else
    echo "   run $1 failed; the last lines of its log:" >&2
    tail -n 20 "$demo/tolvanecmd-$1.log" >&2
    exit 1
  fi
}

show() {
  echo "   on the server:"
  remote_list "" | sort | sed 's/^/     /'
  echo "   in $local_dir:"
  local_list | sed 's/^/     /'
}

failures=0
expect() { # expect DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then echo "   ok: $1"; else echo "   WRONG: $1: got '$2', expected '$3'" >&2; failures=$((failures + 1)); fi
}

echo "== Seeding the server at $url (user $user)"
curl_dav -X MKCOL "$dav/Documents" >/dev/null
remote_put Documents/welcome.txt "Welcome to Tolvane."
remote_put Documents/notes.md "# Notes from the server"
remote_put readme-server.txt "This file started on the server."

echo "== Making the local folder"
mkdir -p "$local_dir/Projects"
printf 'Plan: sync both ways.' >"$local_dir/Projects/plan.txt"
printf 'Hello from this machine.' >"$local_dir/hello.txt"
printf 'Buy milk.' >"$local_dir/todo.txt"
head -c 200000 /dev/urandom >"$local_dir/Projects/data.bin"

sync_now 1
show
expect "the server's file arrived here" "$(cat "$local_dir/Documents/welcome.txt")" "Welcome to Tolvane."
expect "the local file reached the server" "$(remote_get Projects/plan.txt)" "Plan: sync both ways."
expect "the binary file is the same on both sides" "$(remote_get Projects/data.bin | cmp -s - "$local_dir/Projects/data.bin" && echo same)" "same"

echo "== Changing both sides: one file added on each, one changed, one removed"
remote_put Documents/added-on-server.txt "Added on the server."
printf 'Added here.' >"$local_dir/added-here.txt"
printf 'Hello again, edited here.' >"$local_dir/hello.txt"
rm "$local_dir/todo.txt"

sync_now 2
show
expect "the file added on the server arrived" "$(cat "$local_dir/Documents/added-on-server.txt")" "Added on the server."
expect "the file added here reached the server" "$(remote_get added-here.txt)" "Added here."
expect "the edit reached the server" "$(remote_get hello.txt)" "Hello again, edited here."
expect "the removed file is gone on the server" "$(remote_list "" | grep -c '^todo.txt$' || true)" "0"

echo
echo "== Where things are"
echo "   local folder:          $local_dir"
echo "   server's backing data: $demo/server-root (the server's own files, not a plain copy)"
echo "   server request log:    $demo/server-requests.log"
echo "   tolvanecmd logs:       $demo/tolvanecmd-1.log, $demo/tolvanecmd-2.log"
echo "   the server stops as this script ends; its tree lives only in its memory and backing folder."
if [ "$failures" -ne 0 ]; then
  echo "demo: $failures check(s) failed" >&2
  exit 1
fi
echo "demo: all checks passed"
