#!/usr/bin/env bash
# Lists the tests a ctest run skipped, with their reasons, from ctest's log of that run:
#   scripts/skips.sh LastTest.log ALLOWED
# Under CI=true a skip that no line of ALLOWED (a name pattern, a tab, the start of the reason)
# allows fails: only machine-dependent skips may pass there.
set -euo pipefail
log=$1
allowed=$2
[ -f "$log" ] || exit 0

# "N/M Test: NAME" opens a test's part of the log; GoogleTest writes "FILE:LINE: Skipped" and the
# reason on the next line.
skips=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /: Skipped$/ { reason = ""; if ((getline line) > 0 && line !~ /^\[  SKIPPED \]/) reason = line; print name "\t" reason }
' "$log")
[ -n "$skips" ] || exit 0

bad=0
echo
echo "Пропущенные тесты:"
while IFS=$'\t' read -r name reason; do
    ok=0
    while IFS=$'\t' read -r pattern prefix; do
        case $pattern in '' | '#'*) continue ;; esac
        # shellcheck disable=SC2254
        case $name in $pattern) [[ $reason == "$prefix"* ]] && ok=1 ;; esac
        [ "$ok" = 1 ] && break
    done <"$allowed"
    mark=""
    if [ "$ok" = 0 ] && [ "${CI:-}" = true ]; then
        mark=" [не разрешён в CI]"
        bad=1
    fi
    echo "  $name: ${reason:-без причины}$mark"
done <<<"$skips"
if [ "$bad" = 1 ]; then
    echo "В CI разрешены только пропуски из $(basename "$allowed"); недоступный сервер или инструмент — ошибка." >&2
    exit 1
fi
