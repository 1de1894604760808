#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked, throw-away keyring, so that
# keychain tests talk to a real secret service and never touch the user's own keyring.
set -euo pipefail

if [ -z "${TLN_INSIDE_TEST_SESSION:-}" ]; then
  export TLN_INSIDE_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

session_dir=$(mktemp -d "${TMPDIR:-/tmp}/tln-session-XXXXXX")
chmod 700 "$session_dir"
export XDG_RUNTIME_DIR="$session_dir/runtime"
export XDG_DATA_HOME="$session_dir/data"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"

keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$session_dir"
}
trap cleanup EXIT

# The password only unlocks a keyring that lives and dies with this session.
printf '%s' "tln-throwaway-$$" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$session_dir/keyring.log" 2>&1 &
keyring_pid=$!
# Wait until the secret service has taken its name on the bus.
for _ in $(seq 1 50); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done

"$@"
