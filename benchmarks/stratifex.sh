#!/usr/bin/env bash
# Measures stratifex against the parse-and-write floor (xml_roundtrip: the same files parsed and
# written, nothing merged) on generated configurations at scale 1 and 2.
#
#   benchmarks/stratifex.sh [BUILD_DIR]      BUILD_DIR defaults to build-bench in the source tree
#
# Environment: RUNS (runs per measurement, median reported; default 5), SCALES (default "1 2"),
# STRATIFEX (a stratifex binary to measure instead of building one, e.g. a candidate fix).
# Goals: stratifex within 2x of the floor; scale 2 within about 2x of scale 1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build-bench}")
runs=${RUNS:-5}
scales=${SCALES:-1 2}

echo "== building into $build" >&2
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target stratifex xml_roundtrip >/dev/null
stratifex=$(realpath "${STRATIFEX:-$build/utils/stratifex/stratifex}")
roundtrip=$build/benchmarks/xml_roundtrip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "<wall seconds> <peak RSS KiB>" of one run of the command; its stdout is discarded.
# The wall time is taken here because time's %e has only 10 ms resolution.
measure() {
    local start end rss
    if [[ -x /usr/bin/time ]]; then
        start=$(date +%s%N)
        /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" \
            || { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
        end=$(date +%s%N)
        rss=$(tail -n 1 "$work/rss")
        awk -v ns=$((end - start)) -v rss="$rss" 'BEGIN { printf "%.3f %d\n", ns / 1e9, rss }'
    else
        python3 - "$@" <<'EOF'
import os, subprocess, sys, time
start = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
wall = time.perf_counter() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"failed: {' '.join(sys.argv[1:])}")
print(f"{wall:.3f} {usage.ru_maxrss}")
EOF
    fi
}

# Prints the median "<wall> <rss>" of $runs runs (by wall time).
median() {
    local i
    for ((i = 0; i < runs; ++i)); do measure "$@"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

results=$work/results
: >"$results"
for scale in $scales; do
    dir=$work/scale$scale
    python3 "$here/gen_config.py" "$dir" "$scale"
    overrides=("$dir"/config.d/*.xml)

    # A run that merged nothing or warned would measure the wrong thing.
    "$stratifex" "$dir/config.xml" >"$work/out.xml" 2>"$work/stderr"
    if [[ -s "$work/stderr" ]]; then
        echo "stratifex wrote to stderr at scale $scale:" >&2
        head -n 5 "$work/stderr" >&2
        exit 1
    fi
    listed=$(grep -c "^       $dir/" "$work/out.xml" || true)
    if ((listed != ${#overrides[@]} + 2)); then
        echo "stratifex used $listed files at scale $scale, expected $((${#overrides[@]} + 2))" >&2
        exit 1
    fi
    echo "scale $scale: output $(stat -c %s "$work/out.xml") bytes" >&2

    # Assignments, so that a failed run stops the script.
    m=$(median "$stratifex" "$dir/config.xml")
    echo "$scale stratifex $m" >>"$results"
    m=$(median "$roundtrip" "$dir/config.xml" "${overrides[@]}" "$dir/includes.xml")
    echo "$scale floor $m" >>"$results"
    rm -rf "$dir"
done

echo "median of $runs runs; wall in seconds, peak RSS in MiB"
awk '
    { wall[$1, $2] = $3; rss[$1, $2] = $4; if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 } }
    END {
        printf "%-6s %10s %10s %8s %10s %10s\n", "scale", "stratifex", "floor", "ratio", "RSS strat", "RSS floor"
        for (i = 0; i < n; ++i) {
            s = order[i]
            printf "%-6s %10.3f %10.3f %8.2f %10.1f %10.1f\n", s, wall[s, "stratifex"], wall[s, "floor"],
                wall[s, "stratifex"] / wall[s, "floor"], rss[s, "stratifex"] / 1024, rss[s, "floor"] / 1024
        }
        if (n >= 2) {
            a = order[0]; b = order[n - 1]
            printf "growth scale %s/%s: stratifex %.2fx, floor %.2fx (time); RSS %.2fx, %.2fx\n", b, a,
                wall[b, "stratifex"] / wall[a, "stratifex"], wall[b, "floor"] / wall[a, "floor"],
                rss[b, "stratifex"] / rss[a, "stratifex"], rss[b, "floor"] / rss[a, "floor"]
        }
    }' "$results"
