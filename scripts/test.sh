#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the full build, every suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# A run is named by its pid and that process's start time, so a pid used again is not taken
# for it.
started() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; set -- ${stat##*) }; echo "${20}"; }
alive() { local start; start=$(started "${1%:*}") && [ "$start" = "${1#*:}" ]; }
mounted_below() { awk -v d="$1" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; }
me=$$:$(started $$)

# The run's own folder holds its temporary folder and its runtime folder, and names the run.
# The test accounts reach their tests' folders through it. The folders of earlier runs that
# were killed go first, unless something is still mounted below them.
for old in "${TMPDIR:-/tmp}"/hm-test-run.*; do
  { [ -O "$old" ] || [ "$(id -u)" -eq 0 ]; } && [ -f "$old/run" ] && ! alive "$(cat "$old/run")" || continue
  if mounted_below "$old"; then
    echo "kept $old of a run that ended: something is still mounted below it"
  else
    rm -rf --one-file-system "$old" || echo "could not remove $old of a run that ended"
  fi
done
run=$(mktemp -d "${TMPDIR:-/tmp}/hm-test-run.XXXXXX")
echo "$me" > "$run/run"
chmod 755 "$run"
export TMPDIR=$run/tmp XDG_RUNTIME_DIR=$run/runtime
mkdir -m 755 "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Run as root, the tests make the accounts and groups they need (named hm...) when missing and
# remove the rest of what they make; a test that is killed may leave an account's home folder
# or sudoers rule, or the administrator copies' folders. Runs at once share all of these, so
# the runs as root list themselves in one registry: the first records what was there, and the
# last to end removes what was not. What a killed run left, the next last run removes. Xvfb,
# Qt and the program (its hand-over folder in the account's cache) make folders that the runs
# of one account share; a run that did not find them removes them when they are empty. An
# ordinary account's run makes no accounts, and removes none.
PATH=$PATH:/usr/sbin:/sbin
registry=/run/hm-test-runs
home=$(getent passwd "$(id -u)" | cut -d: -f6)
shared_folders="/tmp/.X11-unix /tmp/runtime-$(id -un) $home/.cache/hollowmere $home/.cache"
# One line per thing: its kind and its name.
shared_state() {
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd | cut -d: -f1 | grep '^hm' | sed 's/^/account /' || true
    getent group | cut -d: -f1 | grep '^hm' | sed 's/^/group /' || true
    ls -d /home/hm* /etc/sudoers.d/hm-* ~root/.cache/hollowmere 2>/dev/null | sed 's/^/path /' || true
  fi
  ls -d $shared_folders 2>/dev/null | sort -r | sed 's/^/folder /' || true  # a folder before its parent
}
remove_what_was_not_there() {
  local kind name
  shared_state | while read -r kind name; do
    grep -qxF "$kind $name" <<<"$1" && continue
    case $kind in
      account) userdel "$name" || echo "could not remove the account $name" ;;
      # An account's own group may have gone with it.
      group) ! getent group "$name" >/dev/null || groupdel "$name" || echo "could not remove the group $name" ;;
      path) rm -rf --one-file-system "$name" || echo "could not remove $name" ;;
      folder) rmdir "$name" 2>/dev/null ;;
    esac
  done
}
# Takes the registry's lock on descriptor 9. The last run removes the registry with its lock
# file, so a run that waited on that file takes the lock again on the new one.
lock_registry() {
  while :; do
    mkdir -p -m 700 "$registry"
    exec 9>>"$registry/lock" 2>/dev/null || continue
    flock 9
    [ "$(stat -c %d:%i "$registry/lock" 2>/dev/null)" != "$(stat -L -c %d:%i /proc/self/fd/9)" ] || return 0
    exec 9>&-
  done
}
forget_ended_runs() {
  for entry in "$registry"/run.*; do
    if [ -e "$entry" ] && ! alive "${entry#"$registry"/run.}"; then rm -f "$entry"; fi
  done
}
if [ "$(id -u)" -eq 0 ]; then
  lock_registry
  forget_ended_runs
  [ -f "$registry/before" ] || shared_state > "$registry/before"
  touch "$registry/run.$me"
  exec 9>&-
else
  before=$(shared_state)
fi
# Every step is tried, also when one before failed.
clean_up() {
  set +e
  if [ "$(id -u)" -eq 0 ]; then
    lock_registry
    rm -f "$registry/run.$me"
    forget_ended_runs
    if [ -f "$registry/before" ] && ! ls "$registry"/run.* >/dev/null 2>&1; then
      remove_what_was_not_there "$(cat "$registry/before")"
      rm -f "$registry/before" "$registry/lock"
      rmdir "$registry" 2>/dev/null
    fi
    exec 9>&-
  else
    remove_what_was_not_there "$before"
  fi
  if mounted_below "$run"; then
    echo "kept $run: something is still mounted below it"
  else
    left=$(ls -A "$TMPDIR")
    [ -z "$left" ] || echo "the run left in its temporary folder: $left"
    rm -rf --one-file-system "$run" || echo "could not remove $run"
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
