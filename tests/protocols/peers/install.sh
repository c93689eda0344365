#!/usr/bin/env bash
# Installs the npm peers of the protocol tests into a cache folder, once.
# Usage: install.sh <cache folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../../common/npm_install.sh" "$here" "${1:-${TEGU_NPM_CACHE:-$HOME/.cache/tegu-test-peers}}" \
  @modelcontextprotocol/server-everything @agentclientprotocol/sdk
