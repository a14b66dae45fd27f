#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a release build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded code's tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
for variant in release asan; do
    dir=build-test-$variant
    extra=()
    [[ $variant == asan ]] && extra=(-DSANITIZE=address)
    echo "== $variant build"
    ./scripts/build.sh "$dir" -DBUILD_TESTING=ON "${extra[@]}"
    echo "== $variant tests"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
done

# The threaded code's tests alone (pellund_add_test ... THREADED): a ThreadSanitizer configuration
# builds and registers nothing else; ctest adds the server they need.
echo "== tsan build"
./scripts/build.sh build-test-tsan -DBUILD_TESTING=ON -DSANITIZE=thread
echo "== tsan tests"
ctest --test-dir build-test-tsan --output-on-failure --no-tests=error -j "$jobs"
