#!/usr/bin/env bash
# The whole check of a landing, as CI runs it (./velmora ci, from .ci/run):
#
#   1. setup            the build's packages, and clang with libFuzzer
#   2. build            ./velmora build with warnings as errors
#   3. layer check      scripts/check-layers.sh on that build's objects: no
#                       layer uses a higher one's symbols but the hand-offs
#                       of scripts/layers-allow.txt
#   4. tests            ./velmora test: every test of that build, then a
#                       check that they left no shared object, file in the
#                       tree or process behind (scripts/leftovers.sh)
#   5. sanitizer build  build-san (-DVELMORA_SANITIZE=ON, compiled at -O1,
#                       warnings as errors), made at the same time as
#                       stages 2 to 4 at a lower priority: the build and
#                       tests before it are the longer way to stage 6
#   6. sanitizer tests  every test again under the address, leak and
#                       undefined-behaviour sanitizers, with the invariant
#                       checks on, and the same check
#   7. fuzz build       the fuzz targets of fuzz/ (build-fuzz), made during
#                       stages 4 to 6
#   8. fuzz runs        each target for VELMORA_FUZZ_SECONDS (default 20)
#                       from its seed corpus
#
# VELMORA_JOBS (default: the number of cores) caps each build's compiles and
# the tests run side by side. Any failure ends the run with a non-zero status after the stage's output;
# the stages' durations are printed at the end either way.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_BUILD_DIR:-$ROOT/build}"
SAN="${VELMORA_SAN_BUILD_DIR:-$ROOT/build-san}"
FUZZ="${VELMORA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${VELMORA_FUZZ_SECONDS:-20}"
LOGS="$(mktemp -d "${TMPDIR:-/tmp}/velmora-ci.XXXXXX")"
JOBS="${VELMORA_JOBS:-$(nproc)}" # each build's compiles and the tests' processes
export VELMORA_JOBS="$JOBS"

say() { printf '\nci: %s\n' "$*"; }

names=()
times=()
results=()
record() { names+=("$1"); times+=("$2"); results+=("$3"); }
fmt() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

summary() {
  local rc=$?
  set +e
  # A failed stage stops the builds still running beside it.
  for p in "${background[@]:-}"; do [ -n "$p" ] && kill -- "-$p" 2>/dev/null; done
  printf '\nci: stage durations\n'
  for i in "${!names[@]}"; do
    printf '  %-18s %8s  %s\n' "${names[$i]}" "$(fmt "${times[$i]}")" "${results[$i]}"
  done
  printf '  %-18s %8s  %s\n' "total" "$(fmt $(($(date +%s) - ci_start)))" "$([ $rc -eq 0 ] && echo passed || echo FAILED)"
  rm -rf "$LOGS"
  exit $rc
}
ci_start=$(date +%s)
background=()
set -m # each background stage is a process group of its own
trap summary EXIT

# stage NAME COMMAND...: runs a stage in the foreground.
stage() {
  local name="$1" t0 rc=0
  shift
  say "stage $name"
  t0=$(date +%s)
  "$@" || rc=$?
  record "$name" $(($(date +%s) - t0)) "$([ $rc -eq 0 ] && echo passed || echo FAILED)"
  if [ $rc -ne 0 ]; then
    printf 'ci: stage %s failed (status %d)\n' "$name" "$rc" >&2
    exit $rc
  fi
}

# A background stage writes its log and, when done, its duration and status.
background_stage() {
  local name="$1" t0 rc=0
  shift
  t0=$(date +%s)
  "$@" >"$LOGS/$name.log" 2>&1 || rc=$?
  echo "$(($(date +%s) - t0)) $rc" >"$LOGS/$name.done"
  return $rc
}

# Waits for a background stage and reports it like a foreground one.
join_stage() {
  local name="$1" pid="$2" t rc
  say "stage $name (running since an earlier stage)"
  wait "$pid" || true
  read -r t rc <"$LOGS/$name.done" || { t=0; rc=1; }
  record "$name" "$t" "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)"
  if [ "$rc" -ne 0 ]; then
    tail -n 200 "$LOGS/$name.log" >&2
    printf 'ci: stage %s failed (status %d)\n' "$name" "$rc" >&2
    exit "$rc"
  fi
  tail -n 3 "$LOGS/$name.log"
}

sanitizer_build() {
  # The benchmarks are timed in the engine build only: the sanitizer build
  # leaves them out.
  cmake -S "$ROOT" -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
    -DVELMORA_WERROR=ON -DVELMORA_BENCH=OFF >/dev/null
  # The sanitizer tests start after the engine build and its tests, the
  # longer way there: this build yields the processors to them and takes
  # what they leave.
  nice -n 10 cmake --build "$SAN" -j "$JOBS"
}

# The tests listed in sanitizer_known_failures.txt (each with the defect
# that keeps it out) are left out of the sanitizer run only.
sanitizer_tests() {
  cd "$SAN"
  local skip
  skip=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$ROOT/scripts/sanitizer_known_failures.txt" |
    paste -sd'|')
  if [ -n "$skip" ]; then
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E "^($skip)\$"
  else
    ctest --output-on-failure -j "$JOBS" --timeout 600
  fi
}

export VELMORA_WERROR=1
export VELMORA_BUILD_DIR="$BUILD"

stage setup env VELMORA_EXTRA_PACKAGES="clang libclang-rt-14-dev" "$ROOT/velmora" setup

# The sanitizer build shares the machine with stages 2 to 4.
background_stage "sanitizer build" sanitizer_build &
san_pid=$!
background+=("$san_pid")

stage build "$ROOT/velmora" build
stage "layer check" "$ROOT/scripts/check-layers.sh" "$BUILD"

# The fuzz targets link the engine build's archives: they build during the
# tests.
background_stage "fuzz build" "$ROOT/scripts/fuzz.sh" --build-only "$BUILD" "$FUZZ" &
fuzz_pid=$!
background+=("$fuzz_pid")

# tests_leaving_nothing NAME BUILD COMMAND...: a test stage that must leave
# nothing behind.
tests_leaving_nothing() {
  local name="$1" build="$2" rc=0
  shift 2
  "$ROOT/scripts/leftovers.sh" snapshot "$LOGS/$name.before" "$build"
  "$@" || rc=$?
  if ! "$ROOT/scripts/leftovers.sh" check "$LOGS/$name.before" "$build"; then
    [ "$rc" -ne 0 ] || rc=1
  fi
  return "$rc"
}

stage tests tests_leaving_nothing tests "$BUILD" "$ROOT/velmora" test
join_stage "sanitizer build" "$san_pid"
stage "sanitizer tests" tests_leaving_nothing sanitizer "$SAN" sanitizer_tests
join_stage "fuzz build" "$fuzz_pid"
background=()
stage "fuzz runs" "$ROOT/scripts/fuzz.sh" --run-only "$BUILD" "$FUZZ" "$SECONDS_PER_TARGET"
say "every stage passed"
