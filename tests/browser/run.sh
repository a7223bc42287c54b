#!/usr/bin/env bash
# Runs the browser test of the example pages against the built server.
# NIMBRA_PAINEL: the server executable (default build/release/nimbra-painel under the repository).
# NIMBRA_SCREENSHOTS: where to write the screenshots (station*.png, panel-WxH.png; e.g. docs to refresh
# the README's).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

# Chromium, and the speech engine its voice test speaks through.
missing=()
for package in chromium speech-dispatcher speech-dispatcher-espeak-ng espeak-ng libao4; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v node >/dev/null || { echo "Node.js 18 or later is needed (node not found)" >&2; exit 1; }

if [[ ! -d "$here/node_modules" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi

export NIMBRA_PAINEL="${NIMBRA_PAINEL:-$repo/build/release/nimbra-painel}"
[[ -x "$NIMBRA_PAINEL" ]] || { echo "No server executable at $NIMBRA_PAINEL: build it first" >&2; exit 1; }
if [[ -n "${NIMBRA_SCREENSHOTS:-}" ]]; then
  export NIMBRA_SCREENSHOTS="$(realpath -m "$NIMBRA_SCREENSHOTS")"
fi
cd "$here"
exec node --test browser.test.mjs station.test.mjs voice.test.mjs served.test.mjs
