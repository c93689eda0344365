#!/usr/bin/env bash
# Installs the npm packages that a folder's package.json and package-lock.json pin into a cache
# folder, once per lockfile.
# Usage: npm_install.sh <package folder> <cache folder> <module that must be there>...
set -euo pipefail
src="$(cd "$1" && pwd)"
dest="$2"
shift 2
stamp="$dest/.installed-$(sha256sum "$src/package-lock.json" | cut -c1-16)"
complete=1
for module in "$@"; do
  [[ -d "$dest/node_modules/$module" ]] || complete=0
done
if [[ -f "$stamp" && $complete == 1 ]]; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: run scripts/setup.sh" >&2; exit 1; }
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --loglevel=error
rm -f "$dest"/.installed-*
touch "$stamp"
echo "npm packages of $src installed in $dest"
