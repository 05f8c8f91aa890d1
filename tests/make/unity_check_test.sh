#!/usr/bin/env bash
# The unity-batch check on scratch batches of two files: a private helper, a static function,
# a macro or a using-directive of one file that reaches the other fails the check, naming
# both files; names that only look alike (members, qualified calls, text in strings and
# comments, literal namespaces, a macro undefined again) pass.
set -u
check=${1:?usage: unity_check_test.sh <check-unity-batches>}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/k4-unity-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# One case: its name, what it must give (clash or clean), the words the failure must name, the
# two files of the batch, and the batch's name (numbered as CMake numbers them unless a target
# names its batches).
run_case() {
  local name=$1 want=$2 words=$3 a=$4 b=$5 batch=${6:-0}
  local build="$scratch/$name/build" dir="$scratch/$name/build/t.dir/Unity"
  mkdir -p "$dir"
  printf '%s\n' "$a" >"$scratch/$name/a.cpp"
  printf '%s\n' "$b" >"$scratch/$name/b.cpp"
  printf '#include "%s"\n#include "%s"\n' "$scratch/$name/a.cpp" "$scratch/$name/b.cpp" >"$dir/unity_${batch}_cxx.cxx"
  echo "t.dir/Unity/unity_${batch}_cxx.cxx.o: t.dir/Unity/unity_${batch}_cxx.cxx" >"$build/t.dir/build.make"
  local out rc=0
  out=$("$check" "$build" 2>&1) || rc=$?
  if [ "$want" = clash ]; then
    [ "$rc" = 1 ] || fail "$name: the check let a clash through (exit $rc): $out"
    for w in a.cpp b.cpp $words; do
      case "$out" in *"$w"*) ;; *) fail "$name: the failure does not name $w: $out" ;; esac
    done
  else
    [ "$rc" = 0 ] || fail "$name: the check refused a clean batch (exit $rc): $out"
  fi
}

run_case overload clash '`pick`' \
  'namespace k4 { namespace { int pick(int v) { return v; } } }' \
  'namespace k4 { namespace { long pick(long v) { return v + 1; } } long use() { return pick(2L); } }'
run_case named-batch clash '`pick`' \
  'namespace k4 { namespace { int pick(int v) { return v; } } }' \
  'namespace k4 { long pick(long v); long use() { return pick(2L); } }' \
  run_files
run_case static-function clash '`ready`' \
  'static bool ready(const char* s) { return s != nullptr; }' \
  '#include "ready.h"
bool go() { return ready(std::string("x")); }'
run_case template-call clash '`widen`' \
  'namespace { template <class T> T widen(T v) { return v; } }' \
  'double f() { return widen<double>(1); }'
run_case macro clash 'CHECKED' \
  '#define CHECKED(x) (x)
int a() { return CHECKED(1); }' \
  'int CHECKED = 3;'
run_case directive clash 'using namespace k4::detail' \
  'namespace k4 { using namespace k4::detail; }' \
  'namespace k4 { int g() { return size(1); } }'
run_case look-alikes clean '' \
  'namespace k4 { namespace {
int pick(int v) { return v; }  // a helper of its own
struct Box { int pick(int v) const { return v; } };
}
int first() { return pick(1) + Box{}.pick(2); } }' \
  'namespace k4 { namespace { int pick_b(int v) { return v; } }
struct Other { int pick(int); };
int second(Other& o, Other* p) {
  const char* s = "pick(3)"; // pick(4)
  const char* r = R"x(pick(5))x";
  /* pick(6) */
  return o.pick(1) + p->pick(2) + other::pick(3) + pick_b(4) + (s != r);
} }'
run_case member-of-a-private-class clean '' \
  'namespace { struct Probe { int helper() const { return 1; } }; }' \
  'int helper(); int use() { return helper(); }'
run_case same-directive-and-literals clean '' \
  'using namespace std::chrono_literals;
namespace k4 { using namespace k4::test; }' \
  'using namespace std::string_literals;
namespace k4 { using namespace k4::test; }'
run_case undefined-macro clean '' \
  '#define LOCAL_TWICE(x) ((x) * 2)
int twice(int v) { return LOCAL_TWICE(v); }
#undef LOCAL_TWICE' \
  'int LOCAL_TWICE = 0;'

# A batch a later configure no longer builds is not read.
stale="$scratch/stale/build/t.dir/Unity"
mkdir -p "$stale"
printf 'namespace { int pick(int v) { return v; } }\n' >"$scratch/stale/a.cpp"
printf 'long pick(long v); long u() { return pick(1L); }\n' >"$scratch/stale/b.cpp"
printf '#include "%s"\n#include "%s"\n' "$scratch/stale/a.cpp" "$scratch/stale/b.cpp" >"$stale/unity_1_cxx.cxx"
printf '#include "%s"\n#include "%s"\n' "$scratch/stale/b.cpp" "$scratch/stale/b.cpp" >"$stale/unity_0_cxx.cxx"
echo "t.dir/Unity/unity_0_cxx.cxx.o: t.dir/Unity/unity_0_cxx.cxx" >"$scratch/stale/build/t.dir/build.make"
"$check" "$scratch/stale/build" >/dev/null 2>&1 || fail "stale: a batch file no build rule names was checked"

if [ "$failures" -gt 0 ]; then echo "$failures case(s) failed"; exit 1; fi
echo "unity check: all cases passed"
