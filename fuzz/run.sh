#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time.  Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Every target first replays its stored crash inputs (fuzz/regressions/<t>/),
# then fuzzes from its seed corpus (fuzz/corpus/<t>/, never modified; new
# inputs go to a scratch directory).  Any crash, sanitizer report, leak,
# timeout (10 s per input) or out-of-memory (2 GiB) fails the run, and the
# input that caused it is kept in fuzz/regressions/<t>/ so that it is
# replayed from then on, here and by the ordinary test suite.
#
# Environment: ULVAR_FUZZ_BUILD (build directory, default <repo>/build-fuzz),
# ULVAR_FUZZ_JOBS (build parallelism, default 2), CLANG_VERSION (default 14).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
secs=${1:-60}
[ $# -gt 0 ] && shift
build=${ULVAR_FUZZ_BUILD:-$root/build-fuzz}
jobs=${ULVAR_FUZZ_JOBS:-2}
ver=${CLANG_VERSION:-14}

case $secs in
    ''|*[!0-9]*) echo "usage: $0 [seconds per target] [target ...]" >&2; exit 1 ;;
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

failed=""
for t in $targets; do
    bin="$build/fuzz_$t"
    reg="$here/regressions/$t"
    mkdir -p "$reg"
    log="$build/fuzz_$t.log"
    start=$(date +%s)

    stored=$(find "$reg" -type f | sort)
    if [ -n "$stored" ]; then
        # shellcheck disable=SC2086
        if ! "$bin" -runs=1 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 $stored \
            >"$log.replay" 2>&1; then
            echo "fuzz: $t: a stored regression input fails again (see $log.replay)" >&2
            grep -E 'ERROR|SUMMARY|Running' "$log.replay" | tail -5 >&2
            failed="$failed $t"
            continue
        fi
    fi

    scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-fuzz-$t-XXXXXX")
    before=$(ls "$reg" | wc -l)
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$reg/" \
        "$scratch" "$here/corpus/$t" >"$log" 2>&1
    rc=$?
    rm -rf "$scratch"
    after=$(ls "$reg" | wc -l)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$rc" -ne 0 ] || [ "$after" -ne "$before" ]; then
        echo "fuzz: $t: FAILED (status $rc); new input(s) kept in $reg (log: $log)" >&2
        grep -E 'ERROR|SUMMARY|fuzz check' "$log" | head -5 >&2
        failed="$failed $t"
    else
        echo "fuzz: $t: ok, ${runs:-?} runs in $(( $(date +%s) - start )) s"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz: failed:$failed" >&2
    exit 1
fi
echo "fuzz: all targets passed"
