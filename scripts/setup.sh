#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libsqlite3-dev libicu-dev libbenchmark-dev libsodium-dev libarchive-dev libspeechd-dev libpulse-dev
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-webengine-dev qt6-multimedia-dev qt6-speech-dev qt6-svg-dev qt6-tools-dev qt6-image-formats-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qtqml-models qml6-module-qtwebengine
  qml6-module-qtmultimedia qml6-module-qtquick-shapes qml6-module-qt-labs-platform
  qml6-module-qt-labs-folderlistmodel
  libgl-dev libxkbcommon-dev libxcb1-dev
  lsof e2fsprogs mount
  libmd4c-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  xvfb xauth dbus-x11 fonts-noto-cjk
  tinyproxy microsocks python3 openssl
  dbus python3-dbusmock
  qt6-speech-speechd-plugin speech-dispatcher speech-dispatcher-espeak-ng qt6-speech-flite-plugin
  gstreamer1.0-plugins-good espeak-ng pulseaudio
)
# Node runs test peers only; a machine that already has node (with its own npm) keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
