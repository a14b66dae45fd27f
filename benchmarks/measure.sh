# Shared by the program benchmarks; sourced. `measure` and `median` need `work` (a scratch
# directory) and `runs` (runs per measurement) set by the caller.

# Configures the Release build directory $1 with the benchmarks: a fresh one without tests, an
# existing one keeping its settings (and refused when it is not a Release build).
configure_bench_build() {
    local build=$1
    echo "== building into $build" >&2
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
    elif ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
        echo "$build is not a Release build" >&2
        exit 1
    else
        cmake -S "$repo" -B "$build" -DBUILD_BENCHMARKS=ON >/dev/null
    fi
}

# Prints "<wall seconds> <peak RSS KiB> <CPU seconds>" of one run of the command; its stdout is
# discarded. The wall time is taken here because time's %e has only 10 ms resolution.
measure() {
    local start end
    if [[ -x /usr/bin/time ]]; then
        start=$(date +%s%N)
        /usr/bin/time -f '%M %U %S' -o "$work/usage" "$@" >/dev/null 2>"$work/stderr" \
            || { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
        end=$(date +%s%N)
        tail -n 1 "$work/usage" | awk -v ns=$((end - start)) '{ printf "%.3f %d %.2f\n", ns / 1e9, $1, $2 + $3 }'
    else
        python3 - "$@" <<'EOF'
import os, subprocess, sys, time
start = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
wall = time.perf_counter() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"failed: {' '.join(sys.argv[1:])}")
print(f"{wall:.3f} {usage.ru_maxrss} {usage.ru_utime + usage.ru_stime:.2f}")
EOF
    fi
}

# Prints the median "<wall> <rss> <cpu>" of the runs in file $1 (by wall time).
median() {
    sort -n "$1" | sed -n "$(((runs + 1) / 2))p"
}
