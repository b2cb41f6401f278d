#!/usr/bin/env bash
# The layer check: an object of an engine layer may use the symbols of its
# own layer and of the layers below it, never those of a layer above, and a
# source or header of a layer may include the headers of its own layer and
# of the layers below it, never those of a layer above; the exceptions are
# the hand-offs listed one by one in scripts/layers-allow.txt.
#
#   scripts/check-layers.sh [BUILD_DIR]     (default: build)
#
# The layers and their order are those of VELMORA_ENGINE_FOLDERS in the
# top-level CMakeLists.txt, lowest first. An entry is a folder path relative
# to the source root; a folder may be a sub-folder of another entry
# ("locking/lock" beside "locking"): a file belongs to the entry with the
# longest folder that holds it, so sub-folders join the order without any
# change here. The objects come from the build's compile_commands.json
# (the sources compiled into the engine's OBJECT libraries, vm_<name>), their
# symbols from nm. A header of include/velmora belongs to the layer
# scripts/layers-headers.txt assigns it ("<header> <layer>", every header
# named); a header in a layer's folder belongs to that layer. Quoted
# includes are followed as the compiler does: beside the including file
# first, then from the layer's folder; "velmora/..." names a shared header.
#
# The allow-list has one entry a line, each naming one hand-off exactly (no
# wildcards) with its reason:
#
#   <using layer>  <defining layer>  <symbol>  <reason...>
#   include  <using layer>  <header>  <reason...>
#   ceiling  pairs|symbols|includes  <number>
#
# A symbol is the demangled name without its argument list (overloads are
# one entry). A header is a path from the source root ("storage/group_cache.h",
# "include/velmora/tx.h"). The ceilings are the most pairs of layers with an
# upward use, upward symbols and upward includes the code may have: they
# only come down. A line that starts with "#" is a comment.
#
# Prints, for every pair of layers with an upward use, the number of
# distinct symbols used and how many of them the allow-list covers, then the
# totals, then every use and include no entry covers. Fails (status 1) when
# there is one, when a total passes its ceiling, when an entry has a
# wildcard, an unknown layer or no reason, or when a shared header has no
# layer; an entry that matches nothing is reported (it should go) but does
# not fail the check.
#
# VELMORA_LAYER_ORDER (the layers, lowest first) tries another order;
# VELMORA_LAYER_ALLOW, VELMORA_LAYER_HEADERS and VELMORA_LAYER_ROOT name
# another allow-list, header table and source tree (the check's own test).
#
# The order of VELMORA_ENGINE_FOLDERS is the one the code needs, chosen by
# measurement (VELMORA_LAYER_ORDER, the totals line; allow-list aside):
#
#   order (lowest first; os platform security/binding runtime first)    symbols  pairs
#   lock storage log tx recovery command basic sqlcatalog query
#     security sqlclient netservices xml admin  (the order before)        493      49
#   lock storage log tx recovery netservices sqlcatalog security query
#     xml command basic sqlclient admin  (chosen)                         307      49
#   netservices lock storage log tx recovery sqlcatalog security query
#     xml command basic sqlclient admin                                   281      48
#
# The network services, the catalogue, security, the query layer and XML go
# below the command processor and the run machine, which drive them (the
# run machine's HTTP, SOAP, socket, messaging and remote-file calls become
# downward). The network services stay above the file layers although the
# order with them below the lock manager counts 26 fewer: their remote-file
# client is reached from the file layer through the hand-offs the
# allow-list names, to become a table of remote-file operations the
# network services install, while their servers use the file layer. The
# session layer (session/: the session exports a host calls, which set up
# every layer below) was added above them all later.
set -euo pipefail

ROOT="$(cd "${VELMORA_LAYER_ROOT:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ALLOW="${VELMORA_LAYER_ALLOW:-$ROOT/scripts/layers-allow.txt}"
HEADERS="${VELMORA_LAYER_HEADERS:-$ROOT/scripts/layers-headers.txt}"
DB="$BUILD/compile_commands.json"

[ -f "$DB" ] || { echo "check-layers: $DB not found (configure the build first)" >&2; exit 2; }
[ -f "$ALLOW" ] || { echo "check-layers: allow-list $ALLOW not found" >&2; exit 2; }
[ -f "$HEADERS" ] || { echo "check-layers: header table $HEADERS not found" >&2; exit 2; }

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

# Each engine object with its layer and source: "<layer> <object path>
# <source path>". Only the objects of the OBJECT libraries vm_<name> count
# (a folder's tools and tests are not part of its layer).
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
    if (best != "") print best, (obj ~ /^\// ? obj : (dir != "" ? dir "/" : build) obj), rel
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

# The quoted includes of the engine's sources, of the headers in the
# layers' folders and of the shared headers: "<file>:<line>" as grep gives.
{
  awk '{ print $3 }' "$WORK/objects"
  while read -r folder; do
    [ -d "$ROOT/$folder" ] && (cd "$ROOT" && find "$folder" -name '*.h')
  done <"$WORK/layers"
  [ -d "$ROOT/include/velmora" ] && (cd "$ROOT" && find include/velmora -name '*.h')
} | sort -u >"$WORK/files"
(cd "$ROOT" && xargs grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' <"$WORK/files" || true) >"$WORK/includes"

awk -v layers="$WORK/layers" -v allowfile="$ALLOW" -v headerfile="$HEADERS" -v filelist="$WORK/files" \
    -v includes="$WORK/includes" '
  function key_of(d,    p) {
    p = index(d, "(")
    if (p > 1) d = substr(d, 1, p - 1)
    gsub(/ /, "", d)
    return d
  }
  function layer_of(path,    i, best) {
    best = ""
    for (i = 1; i <= nl; ++i)
      if (index(path, name[i] "/") == 1 && length(name[i]) > length(best)) best = name[i]
    return best
  }
  function normal(path,    n, p, i, out, k) {
    n = split(path, p, "/"); k = 0
    for (i = 1; i <= n; ++i) {
      if (p[i] == "." || p[i] == "") continue
      if (p[i] == ".." && k > 0) { --k; continue }
      out[++k] = p[i]
    }
    path = ""
    for (i = 1; i <= k; ++i) path = path (i > 1 ? "/" : "") out[i]
    return path
  }
  function dirname(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
  BEGIN {
    while ((getline l < layers) > 0) { rank[l] = ++nl; name[nl] = l }
    bad = 0
    while ((getline l < headerfile) > 0) {
      ++hline
      if (l ~ /^[[:space:]]*(#|$)/) continue
      n = split(l, f, /[[:space:]]+/)
      if (f[1] == "") { for (i = 1; i < n; ++i) f[i] = f[i + 1]; --n }
      if (n < 2 || !(f[2] in rank)) { printf "check-layers: %s:%d: a header needs a known layer\n", headerfile, hline; bad = 1; continue }
      hlayer["include/velmora/" f[1]] = f[2]
    }
    while ((getline l < allowfile) > 0) {
      ++lineno
      if (l ~ /^[[:space:]]*(#|$)/) continue
      n = split(l, f, /[[:space:]]+/)
      if (f[1] == "") { for (i = 1; i < n; ++i) f[i] = f[i + 1]; --n }
      if (f[1] == "ceiling") {
        if (n != 3 || f[3] !~ /^[0-9]+$/ || f[2] !~ /^(pairs|symbols|includes)$/) {
          printf "check-layers: %s:%d: a ceiling is pairs, symbols or includes and a number\n", allowfile, lineno; bad = 1; continue }
        ceiling[f[2]] = f[3] + 0; continue
      }
      if (f[1] == "include") {
        if (n < 4) { printf "check-layers: %s:%d: an include entry needs a layer, a header and a reason\n", allowfile, lineno; bad = 1; continue }
        if (!(f[2] in rank)) { printf "check-layers: %s:%d: unknown layer\n", allowfile, lineno; bad = 1; continue }
        ++ni; iline[ni] = lineno; ikey[ni] = f[2] SUBSEP f[3]; itext[ni] = f[2] " " f[3]; iallow[f[2] SUBSEP f[3]] = ni
        continue
      }
      if (n < 4) { printf "check-layers: %s:%d: an entry needs two layers, a symbol and a reason\n", allowfile, lineno; bad = 1; continue }
      if (!(f[1] in rank) || !(f[2] in rank)) { printf "check-layers: %s:%d: unknown layer\n", allowfile, lineno; bad = 1; continue }
      if (f[3] ~ /[*?]/) { printf "check-layers: %s:%d: a wildcard entry (%s): name each symbol\n", allowfile, lineno, f[3]; bad = 1; continue }
      ++na; aline[na] = lineno; atext[na] = f[1] " -> " f[2] " " f[3]
      allow[rank[f[1]] SUBSEP rank[f[2]] SUBSEP f[3]] = na
    }
    while ((getline l < filelist) > 0) exists[l] = 1
    # Every shared header has a layer.
    for (h in exists)
      if (index(h, "include/velmora/") == 1 && !(h in hlayer)) {
        printf "check-layers: %s has no layer in %s\n", h, headerfile; bad = 1 }
    # The includes: a file of a layer that includes a header of a higher one.
    while ((getline l < includes) > 0) {
      p = index(l, ":"); file = substr(l, 1, p - 1); inc = substr(l, p + 1)
      sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      user = (file in hlayer) ? hlayer[file] : layer_of(file)
      if (user == "") continue
      target = ""
      if (index(inc, "velmora/") == 1 && ("include/" inc) in exists) target = "include/" inc
      else {
        t = normal(dirname(file) "/" inc)
        if (t in exists) target = t
        else { t = normal(user "/" inc); if (t in exists) target = t }
      }
      if (target == "") continue
      owner = (target in hlayer) ? hlayer[target] : layer_of(target)
      if (owner == "" || rank[owner] <= rank[user]) continue
      ik = user SUBSEP target
      if (ik in iseen) { if (index(" " iwhere[ik] " ", " " file " ") == 0) iwhere[ik] = iwhere[ik] " " file; continue }
      iseen[ik] = 1; iwhere[ik] = file; ++nincl; incl[nincl] = ik; iowner[ik] = owner
      if (ik in iallow) ++iused[iallow[ik]]
      else ++nbadincl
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
      ++pair[ur SUBSEP dr]; ++total
      akey = ur SUBSEP dr SUBSEP key_of(udem[i])
      if (akey in allow) { ok[key] = 1; ++used[allow[akey]] }
      if (key in ok) ++allowed[ur SUBSEP dr]
      else { ++nv; vkey[nv] = key; vdem[nv] = key_of(udem[i]) }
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
    printf "total: %d symbols used upward in %d pairs of layers; %d headers included upward\n", total, np, nincl
    if (("pairs" in ceiling) && np > ceiling["pairs"]) { printf "check-layers: %d pairs of layers use upward, more than the ceiling of %d\n", np, ceiling["pairs"]; bad = 1 }
    if (("symbols" in ceiling) && total > ceiling["symbols"]) { printf "check-layers: %d symbols used upward, more than the ceiling of %d\n", total, ceiling["symbols"]; bad = 1 }
    if (("includes" in ceiling) && nincl > ceiling["includes"]) { printf "check-layers: %d headers included upward, more than the ceiling of %d\n", nincl, ceiling["includes"]; bad = 1 }
    for (a = 1; a <= na; ++a)
      if (!(a in used)) printf "check-layers: note: allow-list line %d (%s) matches nothing\n", aline[a], atext[a]
    for (a = 1; a <= ni; ++a)
      if (!(a in iused)) printf "check-layers: note: allow-list line %d (include %s) matches nothing\n", iline[a], itext[a]
    if (nv > 0) {
      printf "check-layers: %d symbols used from a higher layer without an allow-list entry:\n", nv
      for (i = 1; i <= nv; ++i) {
        split(vkey[i], k, SUBSEP)
        printf "  %s %s %s  (%s)\n", name[k[1]], name[k[2]], vdem[i], where[vkey[i]]
      }
      bad = 1
    }
    if (nbadincl > 0) {
      printf "check-layers: %d headers of a higher layer included without an allow-list entry:\n", nbadincl
      for (i = 1; i <= nincl; ++i) {
        ik = incl[i]
        if (ik in iallow) continue
        split(ik, f, SUBSEP)
        printf "  include %s %s  (%s layer; from %s)\n", f[1], f[2], iowner[ik], iwhere[ik]
      }
      bad = 1
    }
    if (!bad) print "layer check passed"
    exit bad
  }
  function short(o) { sub(/.*CMakeFiles\/vm_[^\/]+\.dir\//, "", o); sub(/\.o$/, "", o); return o }
' "$WORK/demangled" "$WORK/symbols"
