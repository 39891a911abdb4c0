#!/usr/bin/env bash
# Unpacks Debian's Cyrus IMAP server into a private folder for the test peer (tests/peers/cyrus.cpp).
# Its package conflicts with Dovecot's, so it is never installed: the packages are downloaded and
# unpacked, with the libraries they need that this machine lacks. Nothing here runs as a service.
# Safe to run again: it unpacks only when the folder is missing or holds another version.
#   scripts/cyrus.sh [DIR]      DIR defaults to tests/peers/cyrus
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-tests/peers/cyrus}

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

candidate() { apt-cache policy cyrus-imapd 2>/dev/null | awk '/Candidate:/ {print $2}'; }
version=$(candidate)
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    as_root apt-get update -qq
    version=$(candidate)
fi
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    echo "cyrus.sh: в списках apt нет пакета cyrus-imapd" >&2
    exit 1
fi
if [ -f "$dir/version" ] && [ "$(cat "$dir/version")" = "$version" ] && [ -x "$dir/root/usr/lib/cyrus/bin/master" ]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

fetch() {
    (cd "$work" && apt-get download -qq "$1" 2>/dev/null) && return 0
    # Lists older than the mirror name files it no longer has.
    as_root apt-get update -qq
    (cd "$work" && apt-get download -qq "$1" 2>/dev/null)
}

# The server, its SASL tools (saslpasswd2 makes the test users), and every library of theirs this
# machine lacks, followed through the libraries' own dependencies. Programs they depend on (perl,
# adduser, a mail transport) the private server runs without.
queue=(cyrus-common cyrus-imapd sasl2-bin)
seen=" "
while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    case $seen in *" $p "*) continue ;; esac
    seen="$seen$p "
    fetch "$p" || { echo "cyrus.sh: не удалось скачать пакет $p" >&2; exit 1; }
    deb=$(ls "$work"/"$p"_*.deb | head -n 1)
    for field in Pre-Depends Depends; do
        for dep in $(dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g'); do
            case $dep in lib*) ;; *) continue ;; esac
            installed "$dep" || queue+=("$dep")
        done
    done
done

rm -rf "$dir.new"
mkdir -p "$dir.new/root"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$dir.new/root"; done
echo "$version" >"$dir.new/version"
rm -rf "$dir"
mv "$dir.new" "$dir"
echo "cyrus.sh: Cyrus $version распакован в $dir"
