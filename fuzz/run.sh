#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time, as many at once as the machine has cores.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Every target first replays its stored crash inputs (fuzz/regressions/<t>/),
# then fuzzes from its seed corpus (fuzz/corpus/<t>/, never modified; new
# inputs go to a scratch directory).  Any crash, sanitizer report, leak,
# timeout (10 s per input) or out-of-memory (2 GiB) fails the run, and the
# input that caused it is kept in fuzz/regressions/<t>/ so that it is
# replayed from then on, here and by the ordinary test suite.
#
# Environment: ULVAR_FUZZ_BUILD (build directory, default <repo>/build-fuzz),
# ULVAR_FUZZ_JOBS (build parallelism, default 2), ULVAR_FUZZ_PARALLEL
# (targets fuzzing at once, default the number of cores), CLANG_VERSION
# (default 14).  Each target's verdict is printed in target order, whatever
# order they finish in.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
secs=${1:-60}
[ $# -gt 0 ] && shift
build=${ULVAR_FUZZ_BUILD:-$root/build-fuzz}
jobs=${ULVAR_FUZZ_JOBS:-2}
ver=${CLANG_VERSION:-14}
# The cores this process may use (nproc honours an affinity mask such as
# taskset's; the count of cores online does not).
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
parallel=${ULVAR_FUZZ_PARALLEL:-$cores}

case $secs in
    ''|*[!0-9]*) echo "usage: $0 [seconds per target] [target ...]" >&2; exit 1 ;;
esac
case $parallel in
    ''|*[!0-9]*|0) parallel=1 ;;
esac

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER="clang-$ver" -DCMAKE_CXX_COMPILER="clang++-$ver" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; echo "fuzz: configure failed" >&2; exit 2; }
cmake --build "$build" -j"$jobs" >"$build.build.log" 2>&1 ||
    { tail -40 "$build.build.log" >&2; echo "fuzz: build failed" >&2; exit 2; }

if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(cd "$here" && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
fi

# One target: replay, then fuzz.  Its verdict line goes to $build/fuzz_$t.verdict,
# its status (0 passed, 1 failed) is the subshell's.
fuzz_one() {
    t=$1
    bin="$build/fuzz_$t"
    reg="$here/regressions/$t"
    mkdir -p "$reg"
    log="$build/fuzz_$t.log"
    out="$build/fuzz_$t.verdict"
    start=$(date +%s)

    stored=$(find "$reg" -type f | sort)
    if [ -n "$stored" ]; then
        # shellcheck disable=SC2086
        if ! "$bin" -runs=1 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 $stored \
            >"$log.replay" 2>&1; then
            {
                echo "fuzz: $t: a stored regression input fails again (see $log.replay)"
                grep -E 'ERROR|SUMMARY|Running' "$log.replay" | tail -5
            } >"$out"
            return 1
        fi
    fi

    scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-fuzz-$t-XXXXXX")
    before=$(ls "$reg" | wc -l)
    # A rescue needs an image of whole 4 KiB blocks holding a record.
    maxlen=4096; [ "$t" = rescue ] && maxlen=65536
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$reg/" \
        "$scratch" "$here/corpus/$t" >"$log" 2>&1
    rc=$?
    rm -rf "$scratch"
    after=$(ls "$reg" | wc -l)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$rc" -ne 0 ] || [ "$after" -ne "$before" ]; then
        {
            echo "fuzz: $t: FAILED (status $rc); new input(s) kept in $reg (log: $log)"
            grep -E 'ERROR|SUMMARY|fuzz check' "$log" | head -5
        } >"$out"
        return 1
    fi
    echo "fuzz: $t: ok, ${runs:-?} runs in $(( $(date +%s) - start )) s" >"$out"
    return 0
}

# Waits for the oldest target still running and reports it: ok lines to
# stdout, failures to stderr.  Every target fuzzes for the same time, so the
# oldest is the next to finish and waiting for it in turn costs nothing.
failed=""
running=""
reap() {
    # shellcheck disable=SC2086
    set -- $running
    done_t=$1 done_pid=$2
    shift 2
    running="$*"
    if wait "$done_pid"; then
        cat "$build/fuzz_$done_t.verdict"
    else
        cat "$build/fuzz_$done_t.verdict" >&2
        failed="$failed $done_t"
    fi
    rm -f "$build/fuzz_$done_t.verdict"
}

in_flight=0
for t in $targets; do
    if [ "$in_flight" -ge "$parallel" ]; then
        reap
        in_flight=$((in_flight - 1))
    fi
    rm -f "$build/fuzz_$t.verdict"
    fuzz_one "$t" &
    running="$running $t $!"
    in_flight=$((in_flight + 1))
done
while [ -n "$running" ]; do reap; done

if [ -n "$failed" ]; then
    echo "fuzz: failed:$failed" >&2
    exit 1
fi
echo "fuzz: all targets passed"
