#!/usr/bin/env bash
# The layer check: an object of an engine layer may use the symbols of its
# own layer and of the layers below it, never those of a layer above, except
# for the hand-offs listed in scripts/layers-allow.txt.
#
#   scripts/check-layers.sh [BUILD_DIR]     (default: build)
#
# The layers and their order are those of VELMORA_ENGINE_FOLDERS in the
# top-level CMakeLists.txt, lowest first. An entry is a folder path relative
# to the source root; a folder may be a sub-folder of another entry
# ("locking/lock" beside "locking"): a source belongs to the entry with the
# longest folder that holds it, so sub-folders join the order without any
# change here. The objects come from the build's compile_commands.json
# (the sources compiled into the engine's OBJECT libraries, vm_<name>), their
# symbols from nm.
#
# The allow-list has one entry a line:
#
#   <using layer>  <defining layer>  <symbol pattern>  <reason...>
#
# The pattern is a shell-style wildcard ("*" any text, "?" one character)
# matched against the demangled symbol; the reason is mandatory. A line that
# starts with "#" is a comment.
#
# Prints, for every pair of layers with an upward use, the number of
# distinct symbols used and how many of them the allow-list covers; then
# every use no entry covers. Fails (status 1) when there is one, or when an
# entry names an unknown layer or has no reason; an entry that matches
# nothing is reported (it should go) but does not fail the check.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ALLOW="${VELMORA_LAYER_ALLOW:-$ROOT/scripts/layers-allow.txt}"
DB="$BUILD/compile_commands.json"

[ -f "$DB" ] || { echo "check-layers: $DB not found (configure the build first)" >&2; exit 2; }
[ -f "$ALLOW" ] || { echo "check-layers: allow-list $ALLOW not found" >&2; exit 2; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-layers.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# The layer order: the words of set(VELMORA_ENGINE_FOLDERS ...), or of
# VELMORA_LAYER_ORDER when it is set (to try another order).
if [ -n "${VELMORA_LAYER_ORDER:-}" ]; then
  printf '%s\n' $VELMORA_LAYER_ORDER >"$WORK/layers"
else
awk '
  /^[[:space:]]*set\(VELMORA_ENGINE_FOLDERS/ { on = 1; sub(/.*VELMORA_ENGINE_FOLDERS/, "") }
  on {
    line = $0; done = sub(/\).*/, "", line)
    sub(/#.*/, "", line)
    n = split(line, w, /[[:space:]]+/)
    for (i = 1; i <= n; ++i) if (w[i] != "") print w[i]
    if (done) exit
  }' "$ROOT/CMakeLists.txt" >"$WORK/layers"
fi
[ -s "$WORK/layers" ] || { echo "check-layers: no VELMORA_ENGINE_FOLDERS in CMakeLists.txt" >&2; exit 2; }

# Each engine object with its layer: "<layer> <object path>". Only the
# objects of the OBJECT libraries vm_<name> count (a folder's tools and
# tests are not part of its layer).
awk -v root="$ROOT/" -v build="$BUILD/" -v layers="$WORK/layers" '
  BEGIN { while ((getline l < layers) > 0) folder[++n] = l }
  /"directory":/ { dir = $0; sub(/^[^:]*:[[:space:]]*"/, "", dir); sub(/".*$/, "", dir) }
  /"command":/ {
    cmd = $0
    if (!match(cmd, / -o [^ ]+/)) next
    obj = substr(cmd, RSTART + 4, RLENGTH - 4)
    if (obj !~ /CMakeFiles\/vm_[^\/]+\.dir\//) next
  }
  /"file":/ {
    if (obj == "") next
    src = $0
    sub(/^[^:]*:[[:space:]]*"/, "", src); sub(/".*$/, "", src)
    if (index(src, root) != 1) { obj = ""; next }
    rel = substr(src, length(root) + 1)
    best = ""
    for (i = 1; i <= n; ++i)
      if (index(rel, folder[i] "/") == 1 && length(folder[i]) > length(best)) best = folder[i]
    if (best != "") print best, (obj ~ /^\// ? obj : (dir != "" ? dir "/" : build) obj)
    obj = ""
  }' "$DB" >"$WORK/objects"
[ -s "$WORK/objects" ] || { echo "check-layers: no engine objects in $DB" >&2; exit 2; }

# Every symbol each object defines or uses: "<layer> <D|U> <symbol> <object>"
# (one nm run over all objects; -A puts the object's path before each line).
awk '{ print $2 }' "$WORK/objects" | xargs nm -A -P >"$WORK/nm" 2>"$WORK/nm.err" || {
  cat "$WORK/nm.err" >&2; echo "check-layers: nm failed (build first)" >&2; exit 2; }
awk -v objects="$WORK/objects" '
  BEGIN { while ((getline l < objects) > 0) { split(l, f, " "); layer[f[2]] = f[1] } }
  {
    obj = $1; sub(/:$/, "", obj)
    if (!(obj in layer)) next
    if ($3 ~ /^[TDBRGSCVWiu]$/) print layer[obj], "D", $2, obj
    else if ($3 ~ /^[Uwv]$/) print layer[obj], "U", $2, obj
  }' "$WORK/nm" >"$WORK/symbols"

# The demangled form of every symbol, in the same order.
awk '{ print $3 }' "$WORK/symbols" | c++filt >"$WORK/demangled"

awk -v layers="$WORK/layers" -v allowfile="$ALLOW" -v root="$ROOT/" -v build="$BUILD/" '
  function glob_to_regex(g,    r, i, c) {
    r = "^"
    for (i = 1; i <= length(g); ++i) {
      c = substr(g, i, 1)
      if (c == "*") r = r ".*"
      else if (c == "?") r = r "."
      else if (index("\\^$.[]|()+{}/", c)) r = r "\\" c
      else r = r c
    }
    return r "$"
  }
  BEGIN {
    while ((getline l < layers) > 0) { rank[l] = ++nl; name[nl] = l }
    bad = 0
    while ((getline l < allowfile) > 0) {
      ++lineno
      if (l ~ /^[[:space:]]*(#|$)/) continue
      n = split(l, f, /[[:space:]]+/)
      if (f[1] == "") { for (i = 1; i < n; ++i) f[i] = f[i + 1]; --n }
      if (n < 4) { printf "check-layers: %s:%d: an entry needs two layers, a pattern and a reason\n", allowfile, lineno; bad = 1; continue }
      if (!(f[1] in rank) || !(f[2] in rank)) { printf "check-layers: %s:%d: unknown layer\n", allowfile, lineno; bad = 1; continue }
      ++na; auser[na] = f[1]; adef[na] = f[2]; apat[na] = glob_to_regex(f[3]); aline[na] = lineno; atext[na] = f[3]
    }
  }
  FILENAME == ARGV[1] { dem[FNR] = $0; next }
  {
    sym = $3
    if ($2 == "D") {
      r = rank[$1]
      if (!(sym in low) || r < low[sym]) low[sym] = r
    } else {
      ++nu; ulayer[nu] = $1; usym[nu] = sym; uobj[nu] = $4; udem[nu] = dem[FNR]
    }
  }
  END {
    for (i = 1; i <= nu; ++i) {
      sym = usym[i]
      if (!(sym in low)) continue               # defined outside the engine layers
      ur = rank[ulayer[i]]; dr = low[sym]
      if (dr < ur) {
        dkey = dr SUBSEP ur SUBSEP sym
        if (!(dkey in dseen)) { dseen[dkey] = 1; ++down[dr SUBSEP ur] }
        continue
      }
      if (dr == ur) continue
      key = ur SUBSEP dr SUBSEP sym
      o = short(uobj[i])
      if (key in seen) { if (index(" " where[key] " ", " " o " ") == 0) where[key] = where[key] " " o; continue }
      seen[key] = 1; where[key] = o
      ++pair[ur SUBSEP dr]
      for (a = 1; a <= na; ++a)
        if (rank[auser[a]] == ur && rank[adef[a]] == dr && udem[i] ~ apat[a]) { ok[key] = 1; ++used[a]; break }
      if (key in ok) ++allowed[ur SUBSEP dr]
      else { ++nv; vkey[nv] = key; vdem[nv] = udem[i] }
    }
    printf "layer check: %d layers, lowest first: ", nl
    for (r = 1; r <= nl; ++r) printf "%s%s", name[r], (r < nl ? " " : "\n")
    printf "symbols used from a higher layer, by pair (lower -> higher layer: symbols used upward, of them\n"
    printf "allowed, and the symbols the higher layer uses of the lower one):\n"
    np = 0
    for (ur = 1; ur <= nl; ++ur)
      for (dr = ur + 1; dr <= nl; ++dr)
        if ((ur SUBSEP dr) in pair) {
          printf "  %-16s -> %-16s %5d  %5d  %5d\n", name[ur], name[dr], pair[ur SUBSEP dr], allowed[ur SUBSEP dr] + 0,
                 down[ur SUBSEP dr] + 0
          ++np
        }
    if (np == 0) print "  none"
    for (a = 1; a <= na; ++a)
      if (!(a in used)) printf "check-layers: note: allow-list line %d (%s -> %s %s) matches nothing\n", aline[a], auser[a], adef[a], atext[a]
    if (nv > 0) {
      printf "check-layers: %d symbols used from a higher layer without an allow-list entry:\n", nv
      for (i = 1; i <= nv; ++i) {
        split(vkey[i], k, SUBSEP)
        printf "  %s -> %s  %s  (%s)\n", name[k[1]], name[k[2]], vdem[i], where[vkey[i]]
      }
      bad = 1
    }
    if (!bad) print "layer check passed"
    exit bad
  }
  function short(o) { sub(/.*CMakeFiles\/vm_[^\/]+\.dir\//, "", o); sub(/\.o$/, "", o); return o }
' "$WORK/demangled" "$WORK/symbols"
