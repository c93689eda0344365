#!/usr/bin/env bash
# Installs what is missing, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# A RelWithDebInfo build with full debug info for a debugger (scripts/test.sh builds in a folder of
# its own); configured without changing its options, and only the application is built.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target tegu
# Launcher entry and icon for the user's desktop.
share="${XDG_DATA_HOME:-$HOME/.local/share}"
install -Dm644 src/app/tegu.svg "$share/icons/hicolor/scalable/apps/tegu.svg"
sed "s|^Exec=.*|Exec=$PWD/$BUILD_DIR/bin/tegu|" src/app/tegu.desktop > /tmp/tegu.desktop.$$
install -Dm644 /tmp/tegu.desktop.$$ "$share/applications/tegu.desktop" && rm -f /tmp/tegu.desktop.$$
# The web engine's sandbox cannot start as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "$BUILD_DIR/bin/tegu" "$@"
