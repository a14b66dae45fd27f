#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; installs only what is missing,
# so running it again is cheap and harmless.
#   install-deps.sh --benchmarks   also installs what only the benchmarks need
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libpoco-dev libexpat1-dev libjemalloc-dev libdouble-conversion-dev libboost-dev libpcg-cpp-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    util-linux tzdata
    zookeeper
)

# Only for the benchmarks (BUILD_BENCHMARKS=ON), never for the build or the tests: ZooKeeper's own
# C client, which the session benchmark compares against.
benchmark_packages=(
    libzookeeper-mt-dev
)
[[ ${1:-} == --benchmarks ]] && packages+=("${benchmark_packages[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
    sudo=""
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "install-deps.sh: missing packages: ${missing[*]}" >&2
            echo "installing them needs root, and sudo is not installed; as root, run:" >&2
            echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
            exit 1
        fi
        sudo="sudo"
    fi
    # The package manager's own output (hundreds of lines, the packages' install warnings among
    # them) goes to a log, shown only when the installation fails.
    log=$(cd "$(dirname "$0")/.." && pwd)/install-deps.log
    echo "installing ${#missing[@]} missing packages (${missing[*]}); the package manager's output goes to $log"
    export DEBIAN_FRONTEND=noninteractive
    if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "install-deps.sh: installing the packages failed; the package manager's output is above and in $log" >&2
        exit 1
    fi
fi
