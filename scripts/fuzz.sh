#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and runs each of them for a
# while from its seed corpus (fuzz/corpus/<target without _fuzz>).
#
#   scripts/fuzz.sh [--build-only | --run-only] ENGINE_BUILD FUZZ_BUILD [SECONDS]
#
# ENGINE_BUILD is a build folder of the main project (its static archives
# and test fixtures are linked); FUZZ_BUILD receives the targets; SECONDS
# (default 30) is each target's running time. New inputs found along the
# way go to FUZZ_BUILD/corpus/<target>, never into the source tree. A
# crash, a sanitizer report, a leak or a timeout ends with a non-zero status
# naming the target and the input that caused it (saved under
# FUZZ_BUILD/artifacts).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf 'fuzz: %s\n' "$*"; }
die() { printf 'fuzz: %s\n' "$*" >&2; exit 1; }

mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --run-only) mode=run; shift ;;
esac
[ $# -ge 2 ] || die "usage: $0 [--build-only | --run-only] ENGINE_BUILD FUZZ_BUILD [SECONDS]"
engine="$(cd "$1" && pwd)"
out="$2"
seconds="${3:-30}"

build_targets() {
  command -v clang++ >/dev/null || die "clang++ is not installed (Debian: clang libclang-rt-14-dev)"
  [ -f "$engine/libvelmora_static.a" ] || die "$engine holds no engine build (libvelmora_static.a is missing)"
  CXX=clang++ cmake -S "$ROOT/fuzz" -B "$out" -G Ninja -DVELMORA_BUILD="$engine" >/dev/null
  cmake --build "$out" -j "${VELMORA_JOBS:-$(nproc)}"
}

# Runs one target; its output goes to $out/logs/<target>.log.
run_target() {
  local name="$1" corpus="$ROOT/fuzz/corpus/${1%_fuzz}"
  [ -d "$corpus" ] || { echo "no seed corpus $corpus" >"$out/logs/$name.log"; return 1; }
  mkdir -p "$out/corpus/$name" "$out/artifacts"
  local supp="$ROOT/scripts/lsan.supp"
  # The XML document target records every allocation's stack in full
  # (about ten times slower than the frame-pointer walk, which stops at the
  # first frame of the XML library), so that the suppression of that
  # library's own loss in scripts/lsan.supp can see the library's frames.
  local unwind=""
  [ "$name" = xmldom_fuzz ] && unwind="fast_unwind_on_malloc=0:"
  # What a target makes under $TMPDIR lies in a folder of its own, removed
  # once the target has run, however it ended.
  local tmp status=0
  tmp="$(cd "$(mktemp -d "$out/tmp-$name.XXXXXX")" && pwd)"
  TMPDIR="$tmp" \
  ASAN_OPTIONS="${unwind}detect_leaks=1:halt_on_error=1:use_sigaltstack=0:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
  LSAN_OPTIONS="suppressions=$supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
    "$out/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
      "$out/corpus/$name" "$corpus" >"$out/logs/$name.log" 2>&1 || status=$?
  rm -rf "$tmp"
  return "$status"
}

run_targets() {
  local targets=() name
  for src in "$ROOT"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    [ -x "$out/$name" ] || die "$name was not built (see the build output above)"
    targets+=("$name")
  done
  [ ${#targets[@]} -gt 0 ] || die "no fuzz targets in $ROOT/fuzz"
  mkdir -p "$out/logs"
  rm -f "$out"/artifacts/*

  # Each target uses one core: as many side by side as the machine has
  # cores, one left to spare.
  local parallel=$(($(nproc) - 1))
  [ "$parallel" -ge 1 ] || parallel=1
  [ "$parallel" -le "${#targets[@]}" ] || parallel=${#targets[@]}
  say "running ${targets[*]} for ${seconds}s each ($parallel at a time)"
  local -A pid=() rc=()
  local running=()
  for name in "${targets[@]}"; do
    run_target "$name" & pid[$name]=$!
    running+=("$name")
    if [ ${#running[@]} -ge "$parallel" ]; then
      for n in "${running[@]}"; do wait "${pid[$n]}" && rc[$n]=0 || rc[$n]=$?; done
      running=()
    fi
  done
  for n in "${running[@]}"; do wait "${pid[$n]}" && rc[$n]=0 || rc[$n]=$?; done

  local failed=0
  for name in "${targets[@]}"; do
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$' || true)"
    if [ "${rc[$name]}" -eq 0 ]; then
      say "$name: passed (${runs:-?} inputs)"
      continue
    fi
    failed=1
    printf '\n==== fuzz target %s failed (status %s) ====\n' "$name" "${rc[$name]}" >&2
    cat "$out/logs/$name.log" >&2
    for a in "$out"/artifacts/"$name"-*; do
      [ -e "$a" ] || continue
      printf '\n---- the input: %s (first bytes) ----\n' "$a" >&2
      od -A d -t x1 "$a" | head -n 16 >&2
      printf 'rerun: %s %s\n' "$out/$name" "$a" >&2
    done
  done
  [ "$failed" -eq 0 ] || die "a fuzz target failed (see above)"
}

case "$mode" in
  build) build_targets ;;
  run) run_targets ;;
  all) build_targets && run_targets ;;
esac
