#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running Tolvane needs.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build pkg-config g++ ccache git
  # Qt 6 and its modules
  qt6-base-dev libqt6sql6-sqlite qt6-declarative-dev qt6-svg-dev qt6-websockets-dev
  qt6-5compat-dev qt6-tools-dev qt6-l10n-tools qtkeychain-qt6-dev
  # the embedded web login of the account set-up (the build leaves it out without this)
  qt6-webengine-dev
  # the QML run-time modules the program's windows import (qt6-declarative-dev installs none)
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qtquick
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qt5compat-graphicaleffects
  qml6-module-qt-labs-folderlistmodel qml6-module-qt-labs-platform
  # the ring of the call window (without a sound device the window still works, silently)
  qml6-module-qtmultimedia
  # libraries
  libssl-dev libp11-dev libsqlite3-dev zlib1g-dev libzip-dev libmicrohttpd-dev libgnutls28-dev
  # tests and tools used by tests
  libgtest-dev libbenchmark-dev sqlite3 curl xvfb xauth gnome-keyring libsecret-tools dbus dbus-x11 procps attr
  # the hardware token of the end-to-end encryption tests
  softhsm2
  # a disk that ignores letter case for the sync tests (an exFAT image mounted through FUSE)
  exfatprogs exfat-fuse
  # screenshots of the windows (scripts/screenshots.sh): readable fonts, the colour emoji font
  # so that the emoji picker shows emoji rather than empty boxes, and clicks between pages
  imagemagick fonts-dejavu-core fonts-noto-color-emoji xdotool
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
