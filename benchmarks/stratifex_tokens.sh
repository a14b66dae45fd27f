#!/usr/bin/env bash
# Measures stratifex on one huge token: a main file whose one element carries an attribute value
# of SIZE_MIB MiB, against the peer, a main file whose one element holds a text of the same size.
# The parser gets a text in pieces but must see an attribute whole; it used to rescan the value
# from its start for every 4 KiB of input (16 MiB took 33 s).
#
#   benchmarks/stratifex_tokens.sh [BUILD_DIR]      BUILD_DIR defaults to build-bench in the source tree
#
# Environment: RUNS (rounds, in each of which every file is processed once; median reported;
# default 5), SIZE_MIB (default 100), STRATIFEX (a stratifex binary to measure instead of building
# one), BASELINE (another stratifex binary, e.g. one built before a change, measured in the same
# rounds; one built before the one-piece parsing needs SIZE_MIB=8 or so to end in minutes).
# Goal: the attribute within 2x of the text.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build-bench}")
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-100}

# configure_bench_build, measure and median
source "$here/measure.sh"

if [[ -z "${STRATIFEX:-}" ]]; then
    configure_bench_build "$build"
    cmake --build "$build" --target stratifex >/dev/null
fi
stratifex=$(realpath "${STRATIFEX:-$build/utils/stratifex/stratifex}")
baseline=${BASELINE:+$(realpath "$BASELINE")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

value() {
    head -c $((size_mib << 20)) /dev/zero | tr '\0' x
}
{ printf '<morvel><a v="'; value; printf '"/></morvel>'; } >"$work/attribute.xml"
{ printf '<morvel><a>'; value; printf '</a></morvel>'; } >"$work/text.xml"

programs=(stratifex ${baseline:+baseline})
binary() {
    if [[ $1 == baseline ]]; then echo "$baseline"; else echo "$stratifex"; fi
}

# A run that failed or lost the value would measure the wrong thing.
for program in "${programs[@]}"; do
    for kind in attribute text; do
        "$(binary "$program")" "$work/$kind.xml" >"$work/out.xml" 2>"$work/stderr" \
            || { echo "$program failed on the $kind:" >&2; head -n 5 "$work/stderr" >&2; exit 1; }
        if (($(stat -c %s "$work/out.xml") < (size_mib << 20))); then
            echo "$program wrote less than the $kind" >&2
            exit 1
        fi
    done
done
rm -f "$work/out.xml"

# The arms take turns, so that a burst of load on a busy machine falls on all of them.
for program in "${programs[@]}"; do
    for kind in attribute text; do : >"$work/runs-$program-$kind"; done
done
for ((i = 0; i < runs; ++i)); do
    for program in "${programs[@]}"; do
        for kind in attribute text; do
            m=$(measure "$(binary "$program")" "$work/$kind.xml")
            echo "$m" >>"$work/runs-$program-$kind"
        done
    done
done

echo "$size_mib MiB token, median of $runs runs (by wall time); times in seconds, peak RSS in MiB"
for program in "${programs[@]}"; do
    for kind in attribute text; do
        echo "$program $kind $(median "$work/runs-$program-$kind")"
    done
done | awk '
    {
        wall[$1, $2] = $3; rss[$1, $2] = $4; cpu[$1, $2] = $5
        if (!($1 in seen)) { seen[$1] = 1; prog[n++] = $1 }
    }
    END {
        printf "%-10s %-10s %8s %8s %8s\n", "program", "token", "wall", "cpu", "RSS"
        for (i = 0; i < n; ++i) {
            p = prog[i]
            for (k = 0; k < 2; ++k) {
                kind = k == 0 ? "attribute" : "text"
                printf "%-10s %-10s %8.3f %8.2f %8.1f\n", p, kind, wall[p, kind], cpu[p, kind], rss[p, kind] / 1024
            }
            printf "%s: attribute / text: wall %.2fx, cpu %.2fx\n", p,
                wall[p, "attribute"] / wall[p, "text"], cpu[p, "attribute"] / cpu[p, "text"]
        }
    }'
