#!/usr/bin/env bash
# Installs what is missing, from the package lists in scripts/deps/ (Debian's apt-get, or
# Homebrew on macOS). Safe to run again: it installs only what is missing.
#   scripts/deps.sh                what building the program needs (build.apt / build.brew)
#   scripts/deps.sh --test         building and the whole test suite: every list, and the test
#                                  peers from the npm registry (tests/peers, pinned by its lock file)
#                                  and, on Debian, Cyrus IMAP unpacked for its test peer (scripts/cyrus.sh)
#   scripts/deps.sh GROUP...       only the groups named: "build", "peers" (the npm test peers),
#                                  or a list's name without "test-" (format, fuzz, macos, libcxx,
#                                  imap, webdav, s3, browser, localfs, bench; "test" is test.apt);
#                                  "imap" also unpacks Cyrus on Debian
# So the format check installs clang-format alone, not Dovecot, Apache and Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname)" = Darwin ]; then kind=brew; else kind=apt; fi

groups=()
if [ $# -eq 0 ]; then
    groups=(build)
elif [ "$1" = --test ]; then
    groups=(build peers)
    for f in scripts/deps/test*."$kind"; do
        [ -e "$f" ] || continue
        name=$(basename "$f" ."$kind")
        groups+=("${name#test-}")
    done
else
    groups=("$@")
fi

# The list files of the groups; a group without a list for this system needs nothing here.
lists=()
want_peers=0
want_cyrus=0
for g in "${groups[@]}"; do
    if [ "$g" = imap ] && [ "$kind" = apt ]; then want_cyrus=1; fi
    case $g in
        peers) want_peers=1; continue ;;
        build) f=scripts/deps/build.$kind ;;
        test) f=scripts/deps/test.$kind ;;
        *) f=scripts/deps/test-$g.$kind ;;
    esac
    if [ -e "$f" ]; then
        lists+=("$f")
    elif ! ls scripts/deps/*"$g"* >/dev/null 2>&1; then
        echo "deps.sh: неизвестная группа $g" >&2
        exit 2
    fi
done

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

if [ "$kind" = brew ]; then
    command -v brew >/dev/null || { echo "Нужен Homebrew: https://brew.sh" >&2; exit 1; }
    for f in ${lists[@]+"${lists[@]}"}; do
        while read -r pkg; do
            [ -n "$pkg" ] || continue
            brew list --versions "$pkg" >/dev/null 2>&1 || brew install "$pkg"
        done <"$f"
    done
else
    missing=()
    for f in ${lists[@]+"${lists[@]}"}; do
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
if [ "$want_peers" = 1 ] && [ -f tests/peers/package.json ]; then
    if ! command -v npm >/dev/null; then
        if [ "$kind" = brew ]; then
            brew install node
        else
            as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
        fi
    fi
    if [ ! -d tests/peers/node_modules ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules ]; then
        (cd tests/peers && npm ci --no-audit --no-fund --silent && touch node_modules)
    fi
fi

# Cyrus IMAP, the second mail server of the tests: its package conflicts with Dovecot's, so it is
# unpacked into a folder of its own, never installed.
if [ "$want_cyrus" = 1 ]; then
    bash scripts/cyrus.sh
fi
