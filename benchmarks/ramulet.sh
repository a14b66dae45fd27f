#!/usr/bin/env bash
# Measures a one-shot ramulet (start, open a session, one get, close, exit) against the same done
# by a C program through ZooKeeper's own C client (benchmarks/zookeeper_c_get.c), on one private
# ZooKeeper server on 127.0.0.1 that this script starts and stops. A third program, the floor
# (benchmarks/poco_load_floor.cpp), only starts and ends with the shared libraries that ramulet
# loads: what loading them costs.
#
#   benchmarks/ramulet.sh [BUILD_DIR]      BUILD_DIR defaults to build-bench in the source tree
#
# Needs ZooKeeper's C client: scripts/install-deps.sh --benchmarks.
# Environment: RUNS (rounds, in each of which both programs run once, in alternating order; the
# median is reported; default 41), RAMULET (a ramulet binary to measure instead of the built one),
# BASELINE (another ramulet binary, e.g. one built before a change, measured in the same rounds).
# Goal: ramulet within 1.3x of the C program's wall time.
# Wall time is taken around a spawn and wait of the program, CPU time (user + system) from the
# same wait: on a busy machine it is the steadier figure. Peak RSS comes from GNU time in a
# separate run of each program per round, which would otherwise add its own fork to the time.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build-bench}")
runs=${RUNS:-41}

# configure_bench_build
source "$here/measure.sh"
configure_bench_build "$build"
if ! cmake --build "$build" --target ramulet zookeeper_c_get poco_load_floor >/dev/null; then
    echo "cannot build zookeeper_c_get: run scripts/install-deps.sh --benchmarks first" >&2
    exit 1
fi
ramulet=$(realpath "${RAMULET:-$build/utils/ramulet/ramulet}")
baseline=${BASELINE:+$(realpath "$BASELINE")}
c_get=$build/benchmarks/zookeeper_c_get
floor=$build/benchmarks/poco_load_floor

work=$(mktemp -d)
trap '"$repo/tests/zookeeper/zk-server.sh" stop "$work/zk" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/zk"
port=$("$repo/tests/zookeeper/zk-server.sh" start "$work/zk")
hosts=127.0.0.1:$port
node=/ramulet_benchmark

# The node to read; a check that both programs read it, which also warms the server up.
printf 'create %s 0123456789 p\n' "$node" | "$ramulet" "$hosts" >/dev/null 2>&1
expected="Data: 0123456789"
[[ $("$c_get" "$hosts" "$node") == "$expected" ]] || { echo "zookeeper_c_get did not read $node" >&2; exit 1; }
for binary in "$ramulet" ${baseline:+"$baseline"}; do
    out=$(echo "get $node" | "$binary" "$hosts" 2>/dev/null)
    [[ $out == *"$expected"* ]] || { echo "$binary did not read $node" >&2; exit 1; }
done

python3 - "$runs" "$hosts" "$node" "$c_get" "$floor" "$ramulet" "$baseline" <<'EOF'
import os, statistics, subprocess, sys, time

runs, hosts, node, c_get, floor, ramulet, baseline = sys.argv[1:]
runs = int(runs)
arms = {
    "C client": ([c_get, hosts, node], None),
    "floor: ramulet's libraries loaded": ([floor], None),
    "ramulet": ([ramulet, hosts], f"get {node}\n"),
}
if baseline:
    arms["baseline"] = ([baseline, hosts], f"get {node}\n")

def run(argv, text, time_it):
    """(wall seconds, CPU seconds) of one run, or its peak RSS in KiB when not timed (through GNU time)."""
    if not time_it:
        argv = ["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout", "--quiet"] + argv
    read_end, write_end = os.pipe()
    if text:
        os.write(write_end, text.encode())
    os.close(write_end)
    null = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    if time_it:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status, usage = os.wait4(pid, 0)
        result = (time.perf_counter() - start, usage.ru_utime + usage.ru_stime)
    else:
        done = subprocess.run(argv, stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        status = done.returncode
        result = int(done.stdout.split()[-1])
    os.close(read_end)
    os.close(null)
    if (os.waitstatus_to_exitcode(status) if time_it else status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return result

walls = {name: [] for name in arms}
cpus = {name: [] for name in arms}
peaks = {name: [] for name in arms}
names = list(arms)
for round in range(runs):
    # Alternating order, so that neither program always runs right after the other.
    for name in (names if round % 2 == 0 else names[::-1]):
        argv, text = arms[name]
        wall, cpu = run(argv, text, True)
        walls[name].append(wall)
        cpus[name].append(cpu)
        peaks[name].append(run(argv, text, False))

c = statistics.median(walls["C client"])
c_cpu = statistics.median(cpus["C client"])
print(f"one session, one get of a 10-byte node, close; median of {runs} rounds on 127.0.0.1")
print("| program | wall ms (median) | min | max | wall / C client | CPU ms (median) | CPU / C client | peak RSS MiB |")
print("|---|---|---|---|---|---|---|---|")
for name in names:
    w, u = walls[name], cpus[name]
    print(f"| {name} | {statistics.median(w) * 1000:.1f} | {min(w) * 1000:.1f} | {max(w) * 1000:.1f} | "
          f"{statistics.median(w) / c:.2f} | {statistics.median(u) * 1000:.1f} | {statistics.median(u) / c_cpu:.2f} | "
          f"{statistics.median(peaks[name]) / 1024:.1f} |")
EOF
