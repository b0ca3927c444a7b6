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

# Run as root, the tests make the accounts and groups below when missing and remove the rest of
# what they make; a test that is killed may leave an account's home folder or sudoers rule, or
# the administrator copies' folders. Runs at once share all of these, so the runs as root list
# themselves in one registry: the first records which of them were there, and the last to end
# removes those that were not. Only these names: an account someone else makes meanwhile stays.
# What a killed run left, the next last run removes. Xvfb, Qt and the program (its hand-over
# folder in the account's cache) make folders that the runs of one account share; a run that
# did not find them removes them when they are empty. An ordinary account's run makes no
# accounts, and removes none.
PATH=$PATH:/usr/sbin:/sbin
registry=/run/hm-test-runs
home=$(getent passwd "$(id -u)" | cut -d: -f6)
shared_folders="/tmp/.X11-unix /tmp/runtime-$(id -un) $home/.cache/hollowmere $home/.cache"
# What the tests make (grep tests/ for useradd and groupadd): hmtest with its own group, hmneighbour
# in hmteam, hmsmbuser and hmelev with their own groups; hmelev's home and sudoers rule, the
# runtime folder its programs make, and the administrator copies' folder.
test_accounts="hmtest hmneighbour hmsmbuser hmelev"
test_groups="hmtest hmteam hmsmbuser hmelev"
test_paths="/home/hmelev /etc/sudoers.d/hm-elevation-test /tmp/runtime-hmelev $(getent passwd root | cut -d: -f6)/.cache/hollowmere"
# One line per thing: its kind and its name.
shared_state() {
  local name
  if [ "$(id -u)" -eq 0 ]; then
    for name in $test_accounts; do
      if getent passwd "$name" >/dev/null; then echo "account $name"; fi
    done
    for name in $test_groups; do
      if getent group "$name" >/dev/null; then echo "group $name"; fi
    done
    for name in $test_paths; do
      if [ -e "$name" ] || [ -L "$name" ]; then echo "path $name"; fi
    done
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

# Peak resident memory in MiB of the heaviest compile or link of each tree, measured with
# /usr/bin/time on every step, plus a quarter: compiling MainWindowJobTest.cpp (574), linking
# a window test under the sanitizers (895), compiling FileSort.cpp with clang (237).
declare -A peak_mib=([build]=720 [build-asan]=1120 [build-fuzz]=300)

# MiB this run may still use: what the kernel can give, and below each limit of the cgroups it
# runs in (v1 or v2) what they have left, their page cache counted as free as MemAvailable does.
available_mib() {
  local mib id controllers path root dir limit used cache
  mib=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  while IFS=: read -r id controllers path; do
    if [ "$id" = 0 ]; then
      root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
      set -- memory.max memory.current active_file inactive_file
    elif [[ ,$controllers, == *,memory,* ]]; then
      root=$(awk '$3 == "cgroup" && $4 ~ /(^|,)memory(,|$)/ { print $2; exit }' /proc/self/mounts)
      set -- memory.limit_in_bytes memory.usage_in_bytes total_active_file total_inactive_file
    else
      continue
    fi
    [ -n "$root" ] || continue
    dir=$root${path%/}
    while [ "${#dir}" -ge "${#root}" ]; do
      limit=$(cat "$dir/$1" 2>/dev/null) || limit=max
      if [ "$limit" != max ] && [ "$limit" -lt $((1 << 50)) ]; then
        used=$(cat "$dir/$2")
        cache=$(awk -v a="$3" -v i="$4" '$1 == a || $1 == i { n += $2 } END { printf "%d\n", n }' "$dir/memory.stat")
        limit=$(( (limit - used + cache) >> 20 ))
        [ "$limit" -ge "$mib" ] || mib=$limit
      fi
      [ "$dir" != "$root" ] || break
      dir=${dir%/*}
    done
  done < /proc/self/cgroup
  echo "$mib"
}

# Each build's output goes to its own log.
build_trees() {
  local b failed=0
  declare -A building
  for b in "$@"; do
    cmake --build "$b" -- -j "${fit[$b]}" > "$b/ci-build.log" 2>&1 &
    building[$b]=$!
  done
  for b in "$@"; do
    if wait "${building[$b]}"; then
      echo "-- $b: built"
    else
      echo "-- $b: FAILED"; tail -n 60 "$b/ci-build.log"; failed=1
    fi
  done
  return "$failed"
}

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
# Runs at once build one after another: each build may take every core, and each measures the
# memory left beside the others' tests. The folder of the runs' folders is the lock, so the lock
# leaves nothing behind.
exec 8<"${run%/*}"
flock -n 8 || { echo "-- waiting for the builds of another run"; flock 8; }
# The three builds run at once: together they keep every core busy through each one's slow
# tail (code generators, the last links). Ninja shares no job limit between them, so each
# gets as many compilers as fit in memory beside the others', at most one per core; no load
# limit, which on a machine others load lets one compiler run at a time. Where too few of
# each fit to fill the cores, they build one after another, each with what fits.
declare -A fit
mib=$(available_mib) together=0
for b in "${builds[@]}"; do together=$((together + peak_mib[$b])); done
each=$((mib / together))
[ "$each" -le "$jobs" ] || each=$jobs
if [ $((each * ${#builds[@]})) -ge "$jobs" ]; then
  for b in "${builds[@]}"; do fit[$b]=$each; done
  echo "-- $mib MiB free: $each compilers each"
  build_trees "${builds[@]}"
else
  failed=0
  for b in "${builds[@]}"; do
    mib=$(available_mib)
    fit[$b]=$((mib / peak_mib[$b]))
    [ "${fit[$b]}" -le "$jobs" ] || fit[$b]=$jobs
    [ "${fit[$b]}" -ge 1 ] || fit[$b]=1
    echo "-- $mib MiB free: $b alone, ${fit[$b]} compilers"
    build_trees "$b" || failed=1
  done
  [ "$failed" -eq 0 ]
fi
exec 8<&-
[ -z "${HM_BUILD_ONLY:-}" ] || exit 0

# ctest names the skipped tests only; their reasons are in its log. One line per skipped test:
# the GoogleTest skip message.
print_skips() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[^:]*: /, "", name); why = ""; reason = 0; next }
    / Skipped$/ && name != "" { reason = 1; next }
    /^\[  SKIPPED \]/ { reason = 0; next }
    reason && NF { why = why (why == "" ? "" : " ") $0; next }
    /^Skip regular expression found/ { print "   skipped " name ": " (why == "" ? "no reason given" : why) }
  ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
}
run_ctest() {
  local tree=$1 status=0
  shift
  (cd "$tree" && ctest --output-on-failure -j "$jobs" "$@") || status=$?
  print_skips "$tree"
  return "$status"
}

echo "== tests of the full build"
run_ctest build --timeout 900

echo "== every suite under AddressSanitizer + UndefinedBehaviorSanitizer"
supp=$PWD/tests/sanitizer
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:suppressions=$supp/ubsan.supp \
  run_ctest build-asan --timeout 1200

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
  # A fuzzer that ended by a signal printed nothing about it; count the kernel's OOM kills
  # meanwhile to tell.
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' /proc/vmstat; }
  ooms=$(oom_kills)
  passed=0 failed=0
  for name in $(printf '%s\n' "${!pids[@]}" | sort); do
    log=build-fuzz/$name.log status=0
    wait "${pids[$name]}" || status=$?
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1)) verdict=passed
    else
      failed=$((failed + 1))
      if [ "$status" -gt 128 ]; then
        verdict="FAILED: killed by SIG$(kill -l $((status - 128)))"
        [ "$(oom_kills)" = "$ooms" ] || verdict+=" (out-of-memory kills on the machine meanwhile: $(($(oom_kills) - ooms)))"
      else
        verdict="FAILED: exit code $status"
        # libFuzzer and the sanitizers end their report with what they found.
        summary=$(grep -m1 '^SUMMARY: ' "$log" || true)
        [ -z "$summary" ] || verdict+=", $summary"
      fi
      done_line=$(grep -m1 '^Done [0-9]* runs' "$log" || true)
      [ -z "$done_line" ] || verdict+="; it had finished fuzzing: $done_line"
    fi
    echo "-- $name, ${seconds}s: $verdict"
    tail -n 3 "$log"
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
fi
