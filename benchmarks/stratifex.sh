#!/usr/bin/env bash
# Measures stratifex against the parse-and-write floor (xml_roundtrip: the same files parsed and
# written, nothing merged) on generated configurations at scale 1 and 2.
#
#   benchmarks/stratifex.sh [BUILD_DIR]      BUILD_DIR defaults to build-bench in the source tree
#
# Environment: RUNS (runs per measurement, median reported; default 5), SCALES (default "1 2";
# at most 4: from scale 5 on the distinct element names overflow the loader's name pool),
# STRATIFEX (a stratifex binary to measure instead of building one, e.g. a candidate fix),
# BASELINE (a second stratifex binary, e.g. one built before a change, measured in the same run
# on the same files; its output must be the same).
# Goals: stratifex within 2x of the floor; scale 2 within about 2x of scale 1.
# CPU time (user + system) is reported beside wall time: on a busy machine it is the steadier one.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build-bench}")
runs=${RUNS:-5}
scales=${SCALES:-1 2}

# configure_bench_build, measure and median
source "$here/measure.sh"
configure_bench_build "$build"
cmake --build "$build" --target stratifex xml_roundtrip >/dev/null
stratifex=$(realpath "${STRATIFEX:-$build/utils/stratifex/stratifex}")
baseline=${BASELINE:+$(realpath "$BASELINE")}
roundtrip=$build/benchmarks/xml_roundtrip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one stratifex binary once, checks that it merged every file and warned of nothing, and
# leaves its output in $work/out-<name>.xml.
check_run() {
    local name=$1 binary=$2 dir=$3 files=$4 listed
    if ! "$binary" "$dir/config.xml" >"$work/out-$name.xml" 2>"$work/stderr"; then
        echo "$name failed at scale $scale:" >&2
        head -n 5 "$work/stderr" >&2
        exit 1
    fi
    if [[ -s "$work/stderr" ]]; then
        echo "$name wrote to stderr at scale $scale:" >&2
        head -n 5 "$work/stderr" >&2
        exit 1
    fi
    listed=$(grep -c "^       $dir/" "$work/out-$name.xml" || true)
    if ((listed != files)); then
        echo "$name used $listed files at scale $scale, expected $files" >&2
        exit 1
    fi
}

results=$work/results
: >"$results"
for scale in $scales; do
    dir=$work/scale$scale
    python3 "$here/gen_config.py" "$dir" "$scale"
    overrides=("$dir"/config.d/*.xml)

    # A run that merged nothing or warned would measure the wrong thing.
    check_run stratifex "$stratifex" "$dir" $((${#overrides[@]} + 2))
    echo "scale $scale: output $(stat -c %s "$work/out-stratifex.xml") bytes" >&2
    if [[ -n "$baseline" ]]; then
        check_run baseline "$baseline" "$dir" $((${#overrides[@]} + 2))
        if ! cmp -s "$work/out-stratifex.xml" "$work/out-baseline.xml"; then
            echo "stratifex and the baseline differ in output at scale $scale" >&2
            exit 1
        fi
    fi

    # The programs take turns, so that a burst of load on a busy machine falls on all of them.
    # Assignments, so that a failed run stops the script.
    programs=(stratifex ${baseline:+baseline} floor)
    for program in "${programs[@]}"; do : >"$work/runs-$program"; done
    for ((i = 0; i < runs; ++i)); do
        m=$(measure "$stratifex" "$dir/config.xml")
        echo "$m" >>"$work/runs-stratifex"
        if [[ -n "$baseline" ]]; then
            m=$(measure "$baseline" "$dir/config.xml")
            echo "$m" >>"$work/runs-baseline"
        fi
        m=$(measure "$roundtrip" "$dir/config.xml" "${overrides[@]}" "$dir/includes.xml")
        echo "$m" >>"$work/runs-floor"
    done
    for program in "${programs[@]}"; do
        echo "$scale $program $(median "$work/runs-$program")" >>"$results"
    done
    rm -rf "$dir"
done

echo "median of $runs runs (by wall time); times in seconds, peak RSS in MiB; ratios against the floor"
awk '
    {
        wall[$1, $2] = $3; rss[$1, $2] = $4; cpu[$1, $2] = $5
        if (!($1 in seen_scale)) { seen_scale[$1] = 1; scale[ns++] = $1 }
        if (!($2 in seen_prog)) { seen_prog[$2] = 1; prog[np++] = $2 }
    }
    END {
        printf "%-6s %-10s %8s %8s %8s %8s %8s\n", "scale", "program", "wall", "x floor", "cpu", "x floor", "RSS"
        for (i = 0; i < ns; ++i) {
            s = scale[i]
            for (j = 0; j < np; ++j) {
                p = prog[j]
                printf "%-6s %-10s %8.3f %8.2f %8.2f %8.2f %8.1f\n", s, p, wall[s, p], wall[s, p] / wall[s, "floor"],
                    cpu[s, p], cpu[s, p] / cpu[s, "floor"], rss[s, p] / 1024
            }
        }
        if (ns >= 2) {
            a = scale[0]; b = scale[ns - 1]
            for (j = 0; j < np; ++j) {
                p = prog[j]
                printf "growth scale %s/%s, %-10s wall %.2fx, cpu %.2fx, RSS %.2fx\n", b, a, p,
                    wall[b, p] / wall[a, p], cpu[b, p] / cpu[a, p], rss[b, p] / rss[a, p]
            }
        }
    }' "$results"
