#!/usr/bin/env bash
# Installs what building needs and, with --test, what the test suite needs as well.
# Safe to run again: it installs only what is missing. Package lists live in scripts/deps/.
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
[ "${1:-}" = "--test" ] && want_tests=1

lists() { # kind (apt|brew)
    echo "scripts/deps/build.$1"
    if [ "$want_tests" = 1 ]; then ls scripts/deps/test*."$1" 2>/dev/null || true; fi
}

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

if [ "$(uname)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Нужен Homebrew: https://brew.sh" >&2; exit 1; }
    for f in $(lists brew); do
        while read -r pkg; do
            [ -n "$pkg" ] || continue
            brew list --versions "$pkg" >/dev/null 2>&1 || brew install "$pkg"
        done <"$f"
    done
else
    missing=()
    for f in $(lists apt); do
        while read -r pkg; do
            [ -n "$pkg" ] || continue
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
        done <"$f"
    done
    if [ ${#missing[@]} -gt 0 ]; then
        # Server packages (Dovecot, Apache) must not start system services: tests run private
        # instances. Where the machine has no policy of its own, forbid starts for this install.
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
            as_root chmod +x /usr/sbin/policy-rc.d
            trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
        fi
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${missing[@]+"${missing[@]}"}
    fi
fi

# Test peers from the npm registry, pinned by the lock file.
if [ "$want_tests" = 1 ] && [ -f tests/peers/package.json ]; then
    if ! command -v npm >/dev/null; then
        if [ "$(uname)" = Darwin ]; then
            brew install node
        else
            as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
        fi
    fi
    if [ ! -d tests/peers/node_modules ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules ]; then
        (cd tests/peers && npm ci --no-audit --no-fund --silent && touch node_modules)
    fi
fi
