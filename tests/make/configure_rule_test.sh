#!/usr/bin/env bash
# The Makefile's configure rule: a configure that failed is run again by the next call, with
# CMake's own error shown; one that worked is not run again; asking for the tests configures
# once more with them. The project here is a scratch one whose configure fails while its
# "dependency" (a file) is missing, the way a package that is not installed makes ours fail.
set -u
makefile=${1:?usage: configure_rule_test.sh <Makefile>}
unset MAKEFLAGS MFLAGS MAKELEVEL
scratch=$(mktemp -d "${TMPDIR:-/tmp}/k4-configure-rule.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$makefile" "$scratch/Makefile"
cat >"$scratch/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES NONE)
file(APPEND ${CMAKE_BINARY_DIR}/configure-runs "x")
option(K4_TESTS "" OFF)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/dependency)
  message(FATAL_ERROR "scratch: the dependency is not installed")
endif()
CMAKE

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
runs() { cat "$scratch/build/configure-runs" 2>/dev/null | wc -c; }

# step  what to do first            make target       exit   configure runs after  output must show
steps=(
  "fails-first   -                  configure         fail   1   scratch: the dependency is not installed"
  "retried       -                  configure         fail   2   scratch: the dependency is not installed"
  "build-retried -                  build             fail   3   CMake Error at CMakeLists.txt"
  "now-passes    touch-dependency   configure         ok     4   -"
  "kept          -                  configure         ok     4   -"
  "builds        -                  build             ok     4   -"
  "tests-asked   -                  configure-tests   ok     5   -"
  "tests-kept    -                  configure-tests   ok     5   -"
  "run-keeps     -                  configure         ok     5   -"
)
for row in "${steps[@]}"; do
  read -r name before target want want_runs shows <<<"$row"
  [ "$before" = touch-dependency ] && touch "$scratch/dependency"
  out=$(make -C "$scratch" --no-print-directory "$target" 2>&1); rc=$?
  if [ "$want" = ok ] && [ $rc != 0 ]; then fail "$name: make $target exited $rc: $out"; fi
  if [ "$want" = fail ] && [ $rc = 0 ]; then fail "$name: make $target succeeded while configure cannot"; fi
  [ "$(runs)" = "$want_runs" ] || fail "$name: configure ran $(runs) times in all, expected $want_runs"
  if [ "$shows" != - ] && ! grep -qF -- "$shows" <<<"$out"; then fail "$name: the output does not show \"$shows\": $out"; fi
  if [ "$want" = ok ] && grep -q "No rule to make target" <<<"$out"; then fail "$name: $out"; fi
done
grep -q '^K4_TESTS:BOOL=ON$' "$scratch/build/CMakeCache.txt" || fail "configure-tests left K4_TESTS off"

if [ $failures = 0 ]; then echo "configure rule: ${#steps[@]} passed, 0 failed"; exit 0; fi
exit 1
