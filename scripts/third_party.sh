#!/usr/bin/env bash
# Fetches and unpacks the C++ libraries the libc++ build compiles itself, since Debian ships them
# built against libstdc++ only:
#   DIR/pugixml/src/       pugixml.cpp and its headers, Debian's pugixml 1.13 source
#   DIR/cpp-httplib/       the whole single header httplib.h, Debian's 0.11.4+ds-1+deb12u1
#                          (its patches applied: Debian's own header declares only)
# Usage: scripts/third_party.sh DIR (scripts/test.sh --libcxx passes build/third-party).
# Every archive is checked against the hash pinned here before it is unpacked. Safe to run again:
# what is already unpacked from the same archives is left alone.
set -euo pipefail

dir=${1:?usage: scripts/third_party.sh DIR}
pool=http://deb.debian.org/debian/pool/main

# The hashes are those of Debian's .dsc files (Checksums-Sha256).
pugixml_orig=p/pugixml/pugixml_1.13.orig.tar.gz
pugixml_orig_sha=5c5ad5d7caeb791420408042a7d88c2c6180781bf218feca259fd9d840a888e1
httplib_orig=c/cpp-httplib/cpp-httplib_0.11.4+ds.orig.tar.xz
httplib_orig_sha=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
httplib_debian=c/cpp-httplib/cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz
httplib_debian_sha=a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484

sha256() {
    if command -v sha256sum >/dev/null; then sha256sum "$1" | cut -d' ' -f1; else shasum -a 256 "$1" | cut -d' ' -f1; fi
}

mkdir -p "$dir/downloads"
dir=$(cd "$dir" && pwd)

# fetch POOL_PATH SHA256: the archive in $dir/downloads, downloaded unless already there with
# that hash. A download with another hash is kept aside as *.rejected and stops the script.
fetch() {
    local file="$dir/downloads/${1##*/}"
    if [ -f "$file" ] && [ "$(sha256 "$file")" = "$2" ]; then return; fi
    echo "third_party.sh: fetching $pool/$1" >&2
    curl -fsSL --retry 3 -o "$file.part.$$" "$pool/$1"
    local got
    got=$(sha256 "$file.part.$$")
    if [ "$got" != "$2" ]; then
        mv -f "$file.part.$$" "$file.rejected"
        echo "third_party.sh: $pool/$1 has SHA-256 $got, expected $2 (kept as $file.rejected)" >&2
        exit 1
    fi
    mv -f "$file.part.$$" "$file"
}

# unpacked NAME STAMP: true when $dir/NAME was unpacked from the archives the stamp names.
unpacked() { [ "$(cat "$dir/$1/.unpacked" 2>/dev/null)" = "$2" ]; }

# install_tree NAME STAGE STAMP: STAGE, unpacked in full, becomes $dir/NAME.
install_tree() {
    echo "$3" >"$2/.unpacked"
    rm -rf "$dir/$1"
    mv "$2" "$dir/$1"
}

# Two builds may start at once (the libc++ build and the libc++ sanitizer build): one unpacks,
# the other waits and then finds everything in place.
if command -v flock >/dev/null; then
    exec 9>"$dir/.lock"
    flock 9
fi

stage=$(mktemp -d "$dir/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

stamp="$pugixml_orig_sha"
if ! unpacked pugixml "$stamp"; then
    fetch "$pugixml_orig" "$pugixml_orig_sha"
    mkdir "$stage/pugixml"
    tar -xzf "$dir/downloads/${pugixml_orig##*/}" -C "$stage/pugixml" --strip-components=1
    [ -f "$stage/pugixml/src/pugixml.cpp" ] || { echo "third_party.sh: no src/pugixml.cpp in ${pugixml_orig##*/}" >&2; exit 1; }
    install_tree pugixml "$stage/pugixml" "$stamp"
fi

stamp="$httplib_orig_sha $httplib_debian_sha"
if ! unpacked cpp-httplib "$stamp"; then
    fetch "$httplib_orig" "$httplib_orig_sha"
    fetch "$httplib_debian" "$httplib_debian_sha"
    mkdir "$stage/cpp-httplib"
    tar -xJf "$dir/downloads/${httplib_orig##*/}" -C "$stage/cpp-httplib" --strip-components=1
    tar -xJf "$dir/downloads/${httplib_debian##*/}" -C "$stage/cpp-httplib"
    # Debian's patches in their series order, as dpkg-source applies them: no fuzz, so a patch
    # that does not fit exactly stops here.
    while read -r patch _; do
        case $patch in '' | '#'*) continue ;; esac
        patch -d "$stage/cpp-httplib" -p1 -F 0 -N -s <"$stage/cpp-httplib/debian/patches/$patch"
    done <"$stage/cpp-httplib/debian/patches/series"
    [ -f "$stage/cpp-httplib/httplib.h" ] || { echo "third_party.sh: no httplib.h in ${httplib_orig##*/}" >&2; exit 1; }
    install_tree cpp-httplib "$stage/cpp-httplib" "$stamp"
fi
