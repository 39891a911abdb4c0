#!/usr/bin/env bash
# Where the bytes of a whole terminal run go: the peers of bench/scale.sh (a private Dovecot with
# N messages, the scripted Disk REST API with N files and N/5 photos) and the program under
# heaptrack, four runs as in scale.sh (mail and Disk, a first copy and a run with nothing new):
#   bench/heap.sh [N]   (default 100000)
# Beside each heaptrack run the same run without it under /usr/bin/time -v (peak resident memory
# of the program alone). Written into OUT (default build/h-heap/heap-N): the heaptrack files,
# heaptrack_print's peak consumers (peaks-<stage>-<kind>.txt) and a flame-graph stack file whose
# cost is what each call stack held at the moment of the peak (stacks-<stage>-<kind>.txt), and
# table.md: those stacks sorted into the run's structures by the functions on them, in bytes per
# listed object (the unsorted remainder in unsorted.txt). A RelWithDebInfo build gives the call
# stacks their function names; SOURCE names another source tree to build (a snapshot of HEAD
# while the working tree changes).
set -euo pipefail
cd "$(dirname "$0")/.."

n=${1:-100000}
photos=$((n / 5))
source=${SOURCE:-$PWD}
build=${HEAP_BUILD:-build/h-heap}
out=${OUT:-$build/heap-$n}
. bench/rows.sh  # installs what the benchmarks use, heaptrack among it; bench_settings

cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target scale_bench stashwell -j"$(nproc)" >/dev/null
program=$build/stashwell
bin=$build/bench/scale_bench
mkdir -p "$out"

work=$(mktemp -d)
peers=
stop_peers() {
    exec 3>&-
    if [ -n "$peers" ]; then wait "$peers" 2>/dev/null || true; fi
    peers=
}
trap 'stop_peers; rm -rf "$work"' EXIT
user=bench
pass=bench-pass
mkdir -p "$work/home" "$work/dest"
export HOME=$work/home

mkfifo "$work/peers_in"
"$bin" serve "$n" "$n" "$photos" "$user" "$pass" <"$work/peers_in" >"$work/peers" &
peers=$!
exec 3>"$work/peers_in"
for _ in $(seq 3000); do [ -s "$work/peers" ] && break; kill -0 "$peers" 2>/dev/null || break; sleep 0.2; done
read -r imap_port dovecot_ca rest <"$work/peers" || { echo "peers did not start" >&2; exit 1; }
export SSL_CERT_FILE=$dovecot_ca STASHWELL_DISK_API=$rest
bench_settings "$work/settings.json" "$work/dest" "$user" "$pass" "$imap_port"

# $1 mail or disk, $2 first or again. The first copy runs under heaptrack into an empty folder,
# then the same copy again without it (the folder emptied in between) for the resident peak.
one() {
    local stage=$1 kind=$2 name=$1-$2
    run() { "$@" -cli -config "$work/settings.json" -only "$stage" </dev/null >"$work/out" 2>&1 ||
        { cat "$work/out" >&2; echo "stashwell -only $stage failed" >&2; exit 1; }; }
    [ "$kind" = again ] || rm -rf "$work/dest/$stage"
    run /usr/bin/time -v -o "$out/time-$name.txt" "$program"
    [ "$kind" = again ] || rm -rf "$work/dest/$stage"
    rm -f "$out/heaptrack-$name".*
    run heaptrack -o "$out/heaptrack-$name" "$program"
    local file
    file=$(ls "$out/heaptrack-$name".*)
    heaptrack_print -f "$file" -p -n 40 -s 3 -a 0 -T 0 -l 0 >"$out/peaks-$name.txt" 2>/dev/null
    heaptrack_print -f "$file" -p 0 -a 0 -T 0 -l 0 -F "$out/stacks-$name.txt" --flamegraph-cost-type peak \
        >/dev/null 2>&1
    echo "$name: пик RSS без heaptrack $(awk -F: '/Maximum resident/ {print $2}' "$out/time-$name.txt") КиБ;" \
        "$(grep -E '^peak heap memory consumption' "$out/peaks-$name.txt")" >&2
}
one mail first
one mail again
one disk first
one disk again
stop_peers

# The stacks of each run's peak sorted into the structures of the run: who holds them (the first
# function of the list below found on the stack) and what kind of allocation (a string's buffer,
# a tree's or hash table's node, a vector's array). Bytes as asked of the allocator, without its
# own 8 to 15 bytes per allocation.
python3 - "$n" "$out"/stacks-mail-first.txt "$out"/stacks-mail-again.txt "$out"/stacks-disk-first.txt \
    "$out"/stacks-disk-again.txt >"$out/table.md" 2>"$out/unsorted.txt" <<'PY'
import sys,re,collections
OWN=[
 ("IMAP pipeline::expect (order of key views; an index only for an order not by key)", ["pipeline::expect"]),
 ("IMAP Source::Expect (order of key views)", ["imapsrc::Source::Expect"]),
 ("prefixed::Expect: inner copy of the order", ["prefixed::Expect"]),
 ("planning (Planner: decisions, keys only the destination lists)", ["Planner"]),
 ("planning (Planner: decisions, keys only the destination lists)", ["makePlan"]),
 ("dest listing pages (localfs Dir walk)", ["localfs::Dir::walk"]),
 ("dest listing pages (localfs Dir walk)", ["Dir::List"]),
 ("Disk photos: unlimMetaCache (process-wide rid -> photoMeta)", ["UnlimMetaCache"]),
 ("Disk photos: photo slice read as events", ["slicePhotos"]),
 ("Disk photos: listUnlim (photo index, lookups' metadata)", ["listUnlim"]),
 ("Disk photos: lookup tasks (entries)", ["rest.cpp", "start_thread"]),
 ("IMAP List: connection, UID FETCH reply lines", ["imapsrc::Source::List","conn::"]),
 ("source listing (Source::List, prefixed::List)", ["imapsrc::Source::List"]),
 ("source listing (Source::List, prefixed::List)", ["REST::List"]),
 ("source listing (Source::List, prefixed::List)", ["prefixed::List"]),
 ("copy phase", ["copyWith"]),
 ("copy phase", ["Lane"]),
 ("copy phase", ["CopyPhase"]),
 ("SyncAll: ReadAhead order vector<Expected>", ["SyncAll","reserve"]),
 ("SyncAll: needed (vector<Need>)", ["SyncAll"]),
]
def kind(s):
    if 'mirror::Listing::' in s: return 'listing blocks'
    if re.search(r'basic_string<>::_M_(create|construct|replace|mutate|append)|basic_string<>::basic_string|fmt::|Object::Object\(sw::mirror::Object const&\)|Object::operator=|_M_assign', s): return 'strings'
    if '_M_create_node' in s or '_M_get_node' in s: return 'tree nodes'
    if '_M_allocate_buckets' in s or '_M_allocate_node' in s or '_Hashtable' in s: return 'hash nodes/buckets'
    if re.search(r'_M_realloc_insert|_Vector_base<>::_M_allocate|vector<>::reserve|_M_default_append', s): return 'vector arrays'
    if 'json' in s: return 'json'
    return 'other'
def owner(s):
    for o,req in OWN:
        if all(r in s for r in req): return o
    return 'other'
n=int(sys.argv[1]); files=sys.argv[2:]
tables=[]; others=[]
for f in files:
    agg=collections.Counter(); tot=0; oth=collections.Counter()
    for line in open(f):
        line=line.rstrip('\n')
        if not line: continue
        stack,cost=line.rsplit(' ',1); cost=int(cost); tot+=cost
        s=' ;; '.join(re.sub(r' \([^()]*\)$','',x.strip()) for x in stack.split(';') if x.strip())
        o=owner(s); k=kind(s)
        agg[(o,k)]+=cost
        if o in('other','copy phase') or k=='other':
            oth[(o,k,s[-400:])]+=cost
    tables.append((agg,tot)); others.append(oth)
names=[re.sub(r'.*stacks-(.*)\.txt',r'\1',f) for f in files]
objs=[n if 'mail' in x else n+n//5 for x in names]
keys=sorted({k for a,_ in tables for k in a}, key=lambda k:-max(a.get(k,0) for a,_ in tables))
print('| structure | kind | '+' | '.join(names)+' |'); print('|---|---'+'|---'*len(names)+'|')
for k in keys:
    vals=[a.get(k,0) for a,_ in tables]
    if max(vals) < 100000: continue
    print(f'| {k[0]} | {k[1]} | '+' | '.join(f'{v/o:.0f} B ({v/2**20:.1f} MiB)' if v else '–' for v,o in zip(vals,objs))+' |')
print('| total heap at peak | | '+' | '.join(f'{t/o:.0f} B ({t/2**20:.1f} MiB)' for (a,t),o in zip(tables,objs))+' |')
if len(sys.argv)>0:
    for nm,o in zip(names,others):
        print('\nunsorted in',nm, file=sys.stderr)
        for k,v in o.most_common(12): print(f'  {v/1e6:.2f}M {k[0]} / {k[1]}: ...{k[2][-300:]}', file=sys.stderr)
PY
cat "$out/table.md"
echo "Готово: $out" >&2
