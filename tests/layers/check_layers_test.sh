#!/usr/bin/env bash
# The layer check on a two-layer tree ("low" below "high"): the clean tree
# passes, and each kind of upward hand-off fails it unless the allow-list
# names it (and then only within the ceilings).
set -euo pipefail

CHECK="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check-layers.sh"
TREE="$(mktemp -d "${TMPDIR:-/tmp}/velmora-layer-fixture.XXXXXX")"
trap 'rm -rf "$TREE"' EXIT
CXX="${CXX:-c++}"

mkdir -p "$TREE"/{low,high,include/velmora,scripts,build}
echo 'set(VELMORA_ENGINE_FOLDERS low high)' >"$TREE/CMakeLists.txt"
cat >"$TREE/include/velmora/low_api.h" <<'H'
int low_call();
H
cat >"$TREE/include/velmora/high_api.h" <<'H'
int high_call();
inline int high_inline() { return 7; }
H
echo 'inline int high_private() { return 8; }' >"$TREE/high/high_private.h"
cat >"$TREE/high/high.cpp" <<'S'
#include "velmora/high_api.h"
#include "velmora/low_api.h"
#include "high_private.h"
int high_call() { return low_call() + high_inline() + high_private(); }
S
printf 'low_api.h low\nhigh_api.h high\n' >"$TREE/scripts/layers-headers.txt"
: >"$TREE/scripts/layers-allow.txt"

# Compiles a layer's source where the build would put its object.
compile() {
  local obj="$TREE/build/$1/CMakeFiles/vm_$1.dir/$1.cpp.o"
  mkdir -p "$(dirname "$obj")"
  "$CXX" -std=c++20 -I"$TREE/include" -c "$TREE/$1/$1.cpp" -o "$obj"
}
compile high
{
  echo '['
  for layer in low high; do
    src="$TREE/$layer/$layer.cpp"
    printf '{\n  "directory": "%s",\n  "command": "%s -o %s -c %s",\n  "file": "%s"\n},\n' \
      "$TREE/build" "$CXX" "$layer/CMakeFiles/vm_$layer.dir/$layer.cpp.o" "$src" "$src"
  done
  echo ']'
} >"$TREE/build/compile_commands.json"

# The low layer's source for one trial: its includes and its body.
write_low() {
  printf '%s\n' "$1" '#include "velmora/low_api.h"' "int low_call() { return $2; }" >"$TREE/low/low.cpp"
  compile low
}

failed=0
# expect <pass|fail> <text the output must hold> <what the trial shows>
expect() {
  local want="$1" text="$2" what="$3" out status=0
  out="$(VELMORA_LAYER_ROOT="$TREE" "$CHECK" "$TREE/build" 2>&1)" || status=$?
  if { [ "$want" = pass ] && [ "$status" -ne 0 ]; } || { [ "$want" = fail ] && [ "$status" -ne 1 ]; } ||
     ! grep -qF -- "$text" <<<"$out"; then
    printf 'FAILED: %s (status %d, wanted %s and "%s"):\n%s\n' "$what" "$status" "$want" "$text" "$out"
    failed=1
  fi
}
allow() { printf '%s\n' "$@" >"$TREE/scripts/layers-allow.txt"; }

write_low '' 1
expect pass "total: 0 symbols used upward in 0 pairs of layers; 0 headers included upward" "the clean tree"

write_low 'int high_call();' 'high_call()'
expect fail "  low high high_call  (low.cpp)" "an upward call"
allow 'low high high_call the trial hand-off'
expect pass "total: 1 symbols used upward in 1 pairs" "an upward call the allow-list names"
allow 'low high high_call the trial hand-off' 'ceiling symbols 0'
expect fail "1 symbols used upward, more than the ceiling of 0" "an upward call past the ceiling"
allow 'low high high_call the trial hand-off' 'ceiling pairs 0'
expect fail "1 pairs of layers use upward, more than the ceiling of 0" "a pair past the ceiling"
allow 'low high high_* every call of high'
expect fail "a wildcard entry (high_*)" "a wildcard entry"
allow 'low high high_call'
expect fail "an entry needs two layers, a symbol and a reason" "an entry without a reason"
allow

write_low '#include "../high/high_private.h"' 'high_private()'
expect fail "  include low high/high_private.h  (high layer; from low/low.cpp)" "an upward private include"

write_low '#include "velmora/high_api.h"' 'high_inline()'
expect fail "  include low include/velmora/high_api.h  (high layer; from low/low.cpp)" "an upward shared header"
allow 'include low include/velmora/high_api.h the trial include'
expect pass "1 headers included upward" "an upward include the allow-list names"
allow 'include low include/velmora/high_api.h the trial include' 'ceiling includes 0'
expect fail "1 headers included upward, more than the ceiling of 0" "an upward include past the ceiling"
allow

write_low '' 1
printf 'low_api.h low\n' >"$TREE/scripts/layers-headers.txt"
expect fail "include/velmora/high_api.h has no layer" "a shared header without a layer"

exit "$failed"
