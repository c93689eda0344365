#!/usr/bin/env bash
# Installs the npm peers of the protocol tests into a cache folder, once.
# Usage: install.sh <cache folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${1:-${TEGU_NPM_CACHE:-$HOME/.cache/tegu-test-peers}}"
stamp="$dest/.installed-$(sha256sum "$here/package-lock.json" | cut -c1-16)"
if [[ -f "$stamp" && -d "$dest/node_modules/@modelcontextprotocol/server-everything" \
      && -d "$dest/node_modules/@agentclientprotocol/sdk" ]]; then
  exit 0
fi
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --loglevel=error
rm -f "$dest"/.installed-*
touch "$stamp"
echo "test peers installed in $dest"
