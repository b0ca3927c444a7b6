#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the full build, every suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# The run's own folder holds its temporary folder and its runtime folder. The test accounts
# reach their tests' folders through it.
run=$(mktemp -d "${TMPDIR:-/tmp}/hm-test-run.XXXXXX")
chmod 755 "$run"
export TMPDIR=$run/tmp XDG_RUNTIME_DIR=$run/runtime
mkdir -m 755 "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The tests make the accounts and groups they need (named hm...) when missing and remove the
# rest of what they make; a test that is killed may leave an account's home folder or sudoers
# rule, or the administrator copies' folders. Xvfb makes its socket folder. At the end the run
# removes those that it made, the shared folders among them when empty, and its own folder.
hm_names() { getent "$1" | cut -d: -f1 | grep '^hm' || true; }
hm_paths() { ls -d /home/hm* /etc/sudoers.d/hm-* ~root/.cache/hollowmere 2>/dev/null || true; }
shared_folders="/tmp/.X11-unix /tmp/runtime-root $(echo ~root)/.cache"
accounts_before=$(hm_names passwd)
groups_before=$(hm_names group)
paths_before=$(hm_paths)
folders_before=$(ls -d $shared_folders 2>/dev/null || true)
clean_up() {
  for account in $(hm_names passwd); do
    grep -qxF "$account" <<<"$accounts_before" || userdel "$account" || echo "could not remove the account $account"
  done
  for group in $(hm_names group); do
    grep -qxF "$group" <<<"$groups_before" || groupdel "$group" || echo "could not remove the group $group"
  done
  for path in $(hm_paths); do
    grep -qxF "$path" <<<"$paths_before" || rm -rf --one-file-system "$path"
  done
  for folder in $shared_folders; do
    grep -qxF "$folder" <<<"$folders_before" || rmdir "$folder" 2>/dev/null || true
  done
  if grep -qF " $run/" /proc/self/mountinfo; then
    echo "kept $run: something is still mounted below it"
  else
    left=$(ls -A "$TMPDIR")
    [ -z "$left" ] || echo "the run left in its temporary folder: $left"
    rm -rf --one-file-system "$run"
  fi
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fuzz=false
ls tests/fuzz/*Fuzz.cpp >/dev/null 2>&1 && fuzz=true

# The three builds run at once: together they keep every core busy through each one's
# slow tail (code generators, the last links). Each one's output goes to its own log.
echo "== building: full, under the sanitizers$($fuzz && echo ", fuzz targets")"
# Line tables only (-g1): reports and debuggers keep file and line, the builds take a fifth less.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHM_TESTS=ON -DHM_BENCH=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHM_CORE_ONLY=OFF -DHM_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
builds=(build build-asan)
if $fuzz; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHM_FUZZ=ON >/dev/null
  builds+=(build-fuzz)
fi
declare -A building
for b in "${builds[@]}"; do
  # Each build may use every core it is given; no load limit, which on a machine others load
  # lets one compiler run at a time. The kernel shares the cores among the three.
  cmake --build "$b" -- -j "$jobs" > "$b/ci-build.log" 2>&1 &
  building[$b]=$!
done
failed=0
for b in "${builds[@]}"; do
  if wait "${building[$b]}"; then
    echo "-- $b: built"
  else
    echo "-- $b: FAILED"; tail -n 60 "$b/ci-build.log"; failed=1
  fi
done
[ "$failed" -eq 0 ]

echo "== tests of the full build"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== every suite under AddressSanitizer + UndefinedBehaviorSanitizer"
supp=$PWD/tests/sanitizer
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:suppressions=$supp/ubsan.supp \
  ctest --output-on-failure -j "$jobs" --timeout 1200)

if $fuzz; then
  echo "== fuzz targets (bounded time each)"
  seconds=${HM_FUZZ_SECONDS:-30}
  # Each fuzzer runs on one core: all of them at once take the time of one.
  declare -A pids
  for f in build-fuzz/tests/fuzz/*Fuzz; do
    name=$(basename "$f")
    corpus=build-fuzz/corpus/$name; mkdir -p "$corpus"
    seeds=tests/fuzz/seeds/$name; [ -d "$seeds" ] || seeds=""
    "$f" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 "$corpus" $seeds \
      > "build-fuzz/$name.log" 2>&1 &
    pids[$name]=$!
  done
  passed=0 failed=0
  for name in $(printf '%s\n' "${!pids[@]}" | sort); do
    if wait "${pids[$name]}"; then passed=$((passed + 1)); verdict=passed; else failed=$((failed + 1)); verdict=FAILED; fi
    echo "-- $name, ${seconds}s: $verdict"
    tail -n 3 "build-fuzz/$name.log"
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
fi
