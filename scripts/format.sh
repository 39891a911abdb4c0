#!/usr/bin/env bash
# Formats every tracked C++ file with the .clang-format in the root.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; fail and name the files that differ (CI runs this)
# The formatter is Debian's clang-format 14: other versions place a few things differently.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = "--check" ] && check=1

bash scripts/deps.sh format
tool=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$tool" ] || { echo "Нет clang-format: поставьте пакет clang-format" >&2; exit 1; }

files=()
while IFS= read -r f; do files+=("$f"); done < <(git ls-files -- '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "$check" = 1 ]; then
    "$tool" --dry-run --Werror "${files[@]}"
else
    "$tool" -i "${files[@]}"
fi
