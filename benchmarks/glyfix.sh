#!/usr/bin/env bash
# Measures glyfix against cat (the floor: the same bytes read and written, nothing checked) and two
# peers that also repair UTF-8, `iconv -c -f UTF-8 -t UTF-8` and Python's incremental decoder with
# errors='replace', on generated files: pure ASCII, valid multilingual text, the same text with
# 0.1% of its bytes corrupted, and random bytes (benchmarks/gen_utf8.py).
#
#   benchmarks/glyfix.sh [BUILD_DIR]      BUILD_DIR defaults to build-bench in the source tree
#
# Environment: RUNS (rounds, in each of which every program runs once; the median is reported;
# default 5), SIZE_MIB (size of each file; default 256), KINDS (default "ascii multilingual
# corrupted random"), GLYFIX (a glyfix binary to measure instead of building one, e.g. a
# candidate fix), BASELINE (another glyfix binary, e.g. the one before a change, measured in the
# same rounds; its output must be identical to glyfix's on every file), TMPDIR (where the files
# go; one file is on disk at a time).
# Every program reads the file on standard input and writes to /dev/null.
# Goals: glyfix within 1.2x of cat on ASCII, 2x on multilingual text, 4x on random bytes, at least
# 5x faster than each peer on every file, and the same peak RSS whatever the input.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build-bench}")
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
kinds=${KINDS:-ascii multilingual corrupted random}

if [[ -z ${GLYFIX:-} ]]; then
    echo "== building into $build" >&2
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target glyfix >/dev/null
fi
glyfix=$(realpath "${GLYFIX:-$build/utils/glyfix/glyfix}")
baseline=${BASELINE:+$(realpath "$BASELINE")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file at a time is on disk.
avail_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((avail_kib < (size_mib + 64) * 1024)); then
    echo "not enough space in $work for a file of $size_mib MiB" >&2
    exit 1
fi

# The interpreter itself: a version manager's shim would add its start-up to every run.
python=$(python3 -c 'import sys; print(sys.executable)')
# Reads in 1 MiB pieces, like glyfix; the decoder carries split sequences across pieces.
python_peer='
import codecs, sys
decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
read, write = sys.stdin.buffer.read, sys.stdout.buffer.write
while piece := read(1 << 20):
    write(decoder.decode(piece).encode())
write(decoder.decode(b"", True).encode())
'

programs=(cat glyfix iconv python)
if [[ -n $baseline ]]; then
    programs+=(baseline)
fi

# Sets `cmd` (the caller's local array) to the command line of the program named $1, and
# `max_status` to the highest exit status that is not a failure: iconv exits 1 when the input
# ends inside a sequence, even with -c.
command_of() {
    max_status=0
    case $1 in
        glyfix) cmd=("$glyfix") ;;
        baseline) cmd=("$baseline") ;;
        cat) cmd=(cat) ;;
        iconv) cmd=(iconv -c -f UTF-8 -t UTF-8) max_status=1 ;;
        python) cmd=("$python" -c "$python_peer") ;;
    esac
}

# Runs the program named $1 with the file $2 on standard input.
run() {
    local -a cmd
    local max_status
    command_of "$1"
    "${cmd[@]}" <"$2"
}

# Prints "<wall seconds> <peak RSS KiB>" of one run of the peer on the input; its stdout is
# discarded. The wall time is taken here because time's %e has only 10 ms resolution.
measure() {
    local input=$2 start end status rss max_status
    local -a cmd
    command_of "$1"
    if [[ -x /usr/bin/time ]]; then
        start=$(date +%s%N)
        status=0
        /usr/bin/time -f '%M' -o "$work/rss" "${cmd[@]}" <"$input" >/dev/null 2>"$work/stderr" || status=$?
        end=$(date +%s%N)
        if ((status > max_status)); then
            echo "failed ($status): ${cmd[*]} <$input" >&2
            cat "$work/stderr" >&2
            exit 1
        fi
        rss=$(tail -n 1 "$work/rss")
        awk -v ns=$((end - start)) -v rss="$rss" 'BEGIN { printf "%.3f %d\n", ns / 1e9, rss }'
    else
        # wait4's peak would count the Python process that the program was forked from, so the
        # peak is read from /proc while the program runs (growth in its last moment is missed).
        python3 - "$max_status" "$input" "${cmd[@]}" <<'EOF'
import os, re, subprocess, sys, threading, time
max_status, input, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
peak = 0
done = threading.Event()
def watch(pid):
    global peak
    while not done.is_set():
        try:
            with open(f"/proc/{pid}/status") as status:
                found = re.search(r"^VmHWM:\s+(\d+)", status.read(), re.M)
            if found:
                peak = max(peak, int(found.group(1)))
        except OSError:
            pass
        time.sleep(0.001)
start = time.perf_counter()
with open(input, "rb") as stdin:
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL)
watcher = threading.Thread(target=watch, args=(proc.pid,))
watcher.start()
_, status, usage = os.wait4(proc.pid, 0)
wall = time.perf_counter() - start
done.set()
watcher.join()
code = os.waitstatus_to_exitcode(status)
if not 0 <= code <= max_status:
    sys.exit(f"failed ({code}): {' '.join(cmd)} <{input}")
print(f"{wall:.3f} {peak or usage.ru_maxrss}")
EOF
    fi
}

# Prints the median "<wall> <rss>" of the runs in file $1 (by wall time).
median() {
    sort -n "$1" | sed -n "$(((runs + 1) / 2))p"
}

results=$work/results
: >"$results"
for kind in $kinds; do
    input=$work/$kind.bin
    echo "== $kind: generating $size_mib MiB" >&2
    python3 "$here/gen_utf8.py" "$kind" "$input" "$size_mib"

    # A check that each program does its job on this file; it also brings the file into the page
    # cache. Valid text must come out unchanged from every repairer; glyfix's repair must be valid.
    # Checksums rather than cmp, which would stop reading at the first difference.
    sum=$(cksum <"$input")
    case $kind in
        ascii | multilingual)
            for name in glyfix iconv python; do
                if [[ $(run "$name" "$input" | cksum) != "$sum" ]]; then
                    echo "$name changed the valid $kind file" >&2
                    exit 1
                fi
            done
            ;;
        *)
            if [[ $(run glyfix "$input" | cksum) == "$sum" ]]; then
                echo "glyfix left the $kind file unchanged" >&2
                exit 1
            fi
            if ! run glyfix "$input" | iconv -f UTF-8 -t UTF-8 >/dev/null; then
                echo "glyfix wrote invalid UTF-8 for the $kind file" >&2
                exit 1
            fi
            ;;
    esac

    if [[ -n $baseline && $(run glyfix "$input" | cksum) != $(run baseline "$input" | cksum) ]]; then
        echo "glyfix and the baseline $baseline give different output for the $kind file" >&2
        exit 1
    fi

    # In rounds, so that a change in the machine's load falls on every program alike.
    for name in "${programs[@]}"; do : >"$work/runs.$name"; done
    for ((round = 1; round <= runs; ++round)); do
        echo "   round $round of $runs" >&2
        for name in "${programs[@]}"; do
            # An assignment, so that a failed run stops the script.
            m=$(measure "$name" "$input")
            echo "$m" >>"$work/runs.$name"
        done
    done
    for name in "${programs[@]}"; do
        echo "$kind $name $(median "$work/runs.$name")" >>"$results"
    done
    rm -f "$input"
done

echo "files of $size_mib MiB, median of $runs runs; wall in seconds, ratio to cat, peak RSS in MiB"
awk -v mib="$size_mib" -v baseline="$baseline" '
    {
        wall[$1, $2] = $3; rss[$1, $2] = $4
        if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 }
    }
    END {
        printf "%-13s %7s %7s %7s %7s | %7s %7s %7s | %6s %6s %6s %6s\n", "file", "cat", "glyfix",
            "iconv", "python", "glyfix", "iconv", "python", "cat", "glyfix", "iconv", "python"
        printf "%-13s %31s | %23s | %27s\n", "", "wall (s)", "ratio to cat", "peak RSS (MiB)"
        goal["ascii"] = 1.2; goal["multilingual"] = 2; goal["random"] = 4
        for (i = 0; i < n; ++i) {
            f = order[i]; c = wall[f, "cat"]
            printf "%-13s %7.3f %7.3f %7.3f %7.3f | %7.2f %7.2f %7.2f | %6.1f %6.1f %6.1f %6.1f\n", f,
                c, wall[f, "glyfix"], wall[f, "iconv"], wall[f, "python"],
                wall[f, "glyfix"] / c, wall[f, "iconv"] / c, wall[f, "python"] / c,
                rss[f, "cat"] / 1024, rss[f, "glyfix"] / 1024, rss[f, "iconv"] / 1024, rss[f, "python"] / 1024
        }
        print ""
        for (i = 0; i < n; ++i) {
            f = order[i]; g = wall[f, "glyfix"]; c = wall[f, "cat"]
            peer = wall[f, "iconv"] < wall[f, "python"] ? "iconv" : "python"
            line = sprintf("%-13s glyfix %6.0f MiB/s, %.1fx faster than %s (the faster peer)", f,
                mib / g, wall[f, peer] / g, peer)
            if (wall[f, peer] / g < 5) line = line " [goal 5x missed]"
            if (f in goal) {
                line = line sprintf("; %.2fx cat, goal %.1fx", g / c, goal[f])
                if (g / c > goal[f]) line = line " [missed]"
            }
            print line
        }
        low = high = rss[order[0], "glyfix"]
        for (i = 1; i < n; ++i) {
            r = rss[order[i], "glyfix"]
            if (r < low) low = r
            if (r > high) high = r
        }
        printf "glyfix peak RSS %.1f to %.1f MiB over the files\n", low / 1024, high / 1024
        if ((order[0], "baseline") in wall) {
            print ""
            print "the baseline " baseline " in the same rounds (identical output on every file):"
            for (i = 0; i < n; ++i) {
                f = order[i]; b = wall[f, "baseline"]; g = wall[f, "glyfix"]; c = wall[f, "cat"]
                printf "%-13s baseline %7.3f s, %.2fx cat; glyfix %7.3f s, %.2fx cat; %.2fx the baseline\n", f,
                    b, b / c, g, g / c, g / b
            }
        }
    }' "$results"
