#!/usr/bin/env bash
# The fixes we would send to libzmq, checked in the form upstream takes
# them: the patches of this folder's series applied with git am to a
# snapshot of libzmq's master, built with CMake as upstream's CI builds
# it by default (draft API off), master's whole suite run with ctest, and
# each test the series adds run on the same snapshot without the fixes,
# where it must fail. The files the series touches must also be as
# master's .clang-format formats them.
#
#   bash third_party/libzmq/upstream/check.sh
#
#   PELORIN_JOBS     build and test parallelism (default 4)
#   PELORIN_VENDOR   the folder holding the snapshot (default: ../shared/vendor,
#                    beside the checkout)
#   CLANG_FORMAT     the clang-format to use (default: clang-format)
#
# Exits 77 when the snapshot is not there, non-zero when anything else is
# off. Nothing is written inside the checkout: the trees and builds live
# in a temporary folder.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../../.." && pwd)
SNAPSHOT=${PELORIN_VENDOR:-$REPO/../shared/vendor}/libzmq-master-6b708e4a.tar.gz
JOBS=${PELORIN_JOBS:-4}
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}

log() { echo "== $*" >&2; }

if [ ! -f "$SNAPSHOT" ]; then
  echo "libzmq master snapshot absent ($(basename "$SNAPSHOT") in" \
    "${PELORIN_VENDOR:-../shared/vendor}): the upstream series is not checked" >&2
  exit 77
fi
for tool in git cmake "$CLANG_FORMAT"; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# The patches in the series file's order: one name a line, # for comments.
patches=()
while read -r name; do
  patches+=("$HERE/$name")
done < <(sed -e 's/#.*//' "$HERE/series" | awk 'NF { print $1 }')
[ ${#patches[@]} -gt 0 ] || { echo "the series is empty" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/libzmq-upstream.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
started=$SECONDS
problems=()

# The same identity and date for every commit, so that git am gives the
# same tree whoever runs it.
export GIT_COMMITTER_NAME=check GIT_COMMITTER_EMAIL=check@localhost
export GIT_COMMITTER_DATE="2000-01-01T00:00:00Z"

unpack() {
  mkdir -p "$1"
  tar -xzf "$SNAPSHOT" -C "$1" --strip-components=1
  git -C "$1" init -q
  git -C "$1" add -A
  git -C "$1" -c user.name=check -c user.email=check@localhost commit -q -m snapshot
}

configure_and_build() {
  local src=$1 build=$2 log_file=$3
  shift 3
  cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_DRAFTS=OFF -DBUILD_TESTS=ON -DWITH_DOCS=OFF >"$log_file" 2>&1 &&
    timeout 1200 cmake --build "$build" -j "$JOBS" "$@" >>"$log_file" 2>&1 ||
    { tail -40 "$log_file" >&2; return 1; }
}

log "applying ${#patches[@]} patches to master $(basename "$SNAPSHOT" .tar.gz | sed 's/.*-//')"
unpack "$WORK/mended"
git -C "$WORK/mended" am -q "${patches[@]}" || { echo "the series does not apply" >&2; exit 1; }

# What every patch must carry: a Problem/Solution message, an SPDX header
# on each file it adds, and each test it adds registered for CMake and
# autotools alike.
new_tests=()
for patch in "${patches[@]}"; do
  name=$(basename "$patch")
  grep -q '^Subject: \[PATCH[^]]*\] Problem: ' "$patch" || problems+=("$name: no Problem: subject")
  grep -q '^Solution: ' "$patch" || problems+=("$name: no Solution: paragraph")
  while read -r file; do
    [ "$(head -n 1 "$WORK/mended/$file")" = "/* SPDX-License-Identifier: MPL-2.0 */" ] ||
      problems+=("$file: no MPL-2.0 SPDX header")
    case "$file" in
      tests/test_*.cpp)
        test=$(basename "$file" .cpp)
        new_tests+=("$test")
        grep -qE "^[[:space:]]+$test\)?$" "$WORK/mended/tests/CMakeLists.txt" ||
          problems+=("$test: not in tests/CMakeLists.txt")
        grep -q "^tests_${test}_SOURCES = tests/$test.cpp$" "$WORK/mended/Makefile.am" &&
          grep -qE "^[[:space:]]tests/$test( \\\\)?$" "$WORK/mended/Makefile.am" ||
          problems+=("$test: not in Makefile.am")
        ;;
    esac
  done < <(sed -n 's/^ create mode [0-7]* //p' "$patch")
done
[ ${#new_tests[@]} -gt 0 ] || problems+=("the series adds no test")

log "clang-format ($("$CLANG_FORMAT" --version | sed 's/.*version //'), master's .clang-format)"
mapfile -t touched < <(git -C "$WORK/mended" diff --name-only --diff-filter=AM HEAD~${#patches[@]} HEAD -- '*.cpp' '*.hpp' '*.h')
if ! (cd "$WORK/mended" && "$CLANG_FORMAT" --dry-run -Werror "${touched[@]}"); then
  problems+=("clang-format: the files above are not formatted as master's .clang-format asks")
fi

log "building the mended master (draft API off, $JOBS jobs)"
configure_and_build "$WORK/mended" "$WORK/build-mended" "$WORK/build-mended.log" ||
  { echo "the mended master does not build" >&2; exit 1; }

# A few of master's tests bind fixed ports (tcp://127.0.0.1:5555 and the
# next ones): they run one at a time, holding the lock that our own tests
# on port 5555 take, and the rest of the suite runs in parallel.
mapfile -t fixed_port < <(grep -lE 'ENDPOINT_[0-9]|127\.0\.0\.1:55[0-9][0-9]' "$WORK/mended"/tests/test_*.cpp |
  xargs -n 1 basename | sed 's/\.cpp$//')
fixed_regex="^($(IFS='|'; echo "${fixed_port[*]:-none}"))\$"
log "running master's suite with ctest (${#fixed_port[@]} tests on fixed ports one at a time)"
run_ctest() {
  local out=$1 status=0
  shift
  (cd "$WORK/build-mended" && timeout 1500 "$@" --timeout 300 --output-on-failure) >"$out" 2>&1 || status=$?
  grep -E 'tests passed|Skipped\)|\((Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run)\)' "$out" >&2 || true
  if [ "$status" = 75 ]; then
    problems+=("port 5555 stayed in use by another run holding /tmp/pelorin-5555.lock for 600 s")
  elif [ "$status" != 0 ]; then
    tail -60 "$out" >&2
    problems+=("master's suite with the series applied (ctest exit $status)")
  fi
}
run_ctest "$WORK/ctest-parallel.log" ctest -j "$JOBS" -E "$fixed_regex"
run_ctest "$WORK/ctest-fixed.log" flock -w 600 -E 75 /tmp/pelorin-5555.lock ctest -j 1 -R "$fixed_regex"
cat "$WORK/ctest-parallel.log" "$WORK/ctest-fixed.log" >"$WORK/ctest.log"
# "N% tests passed, F tests failed out of T", once per run.
read -r failed total < <(sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/p' "$WORK/ctest.log" |
  awk '{ f += $1; t += $2 } END { print f + 0, t + 0 }')
suite="$((total - failed)) of $total passed ($(grep -c '(Skipped)$' "$WORK/ctest.log" || true) of them skipped themselves)"
[ "$total" -gt 0 ] || problems+=("ctest ran no test")
for test in "${new_tests[@]}"; do
  grep -qE "Test +#[0-9]+: $test \.+ +Passed" "$WORK/ctest.log" ||
    problems+=("$test did not pass in the mended tree")
done

# The same snapshot with only the tests and their CMake registration: the
# fixes left out, each test must fail.
log "building the series' tests on master without the fixes"
unpack "$WORK/master"
for patch in "${patches[@]}"; do
  git -C "$WORK/master" apply --include='tests/*' "$patch" ||
    { echo "$(basename "$patch"): its tests do not apply alone" >&2; exit 1; }
done
configure_and_build "$WORK/master" "$WORK/build-master" "$WORK/build-master.log" --target "${new_tests[@]}" ||
  { echo "the series' tests do not build on master" >&2; exit 1; }
unmended=()
for test in "${new_tests[@]}"; do
  [ -x "$WORK/build-master/bin/$test" ] || { problems+=("$test was not built on master"); continue; }
  # In a shell of its own, whose word on a test that aborts goes to the
  # test's log with the rest of what it said.
  status=$(bash -c 'cd "$1" && timeout 300 "bin/$2" >"$3" 2>&1; echo $?' _ \
    "$WORK/build-master" "$test" "$WORK/$test.master.log" 2>>"$WORK/$test.master.log")
  if [ "$status" = 0 ]; then
    problems+=("$test passes on master without its fix: it does not show the fault")
    unmended+=("$test: passes")
  else
    # Unity's failed assertion, or libzmq's own assert before an abort.
    reason=$(grep -m 1 -E ':FAIL|\([^()]*\.(cpp|hpp):[0-9]+\)$' "$WORK/$test.master.log" |
      sed -E 's|/[^ ()]*/||g' || true)
    unmended+=("$test: fails (exit $status) ${reason:-}")
  fi
done

echo "libzmq master $(basename "$SNAPSHOT" .tar.gz | sed 's/.*-//') with ${#patches[@]} patches:"
echo "  suite: $suite"
echo "  clang-format $("$CLANG_FORMAT" --version | sed 's/.*version //'): ${#touched[@]} files touched by the series checked"
echo "  the series' tests on master without the fixes:"
printf '    %s\n' "${unmended[@]}"
echo "  time: $((SECONDS - started)) s"
if [ ${#problems[@]} -gt 0 ]; then
  echo "upstream series check failed:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "upstream series check passed"
