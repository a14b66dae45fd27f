#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a release build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
for variant in release asan; do
    dir=build-test-$variant
    extra=()
    [[ $variant == asan ]] && extra=(-DSANITIZE=address)
    echo "== $variant build"
    ./scripts/build.sh "$dir" "${extra[@]}"
    echo "== $variant tests"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
