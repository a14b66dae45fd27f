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
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# The thread pool, the coordination session and the facade over it; ctest adds the server they need.
threaded_targets=(libcommon_test thread_test taskstats_fallback_test
    zookeeper_session_fake_test zookeeper_session_test zookeeper_session_fault_test
    zookeeper_facade_test zookeeper_facade_server_test)
echo "== tsan build"
cmake -S . -B build-test-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DSANITIZE=thread >/dev/null
cmake --build build-test-tsan --target "${threaded_targets[@]}"
echo "== tsan tests"
ctest --test-dir build-test-tsan --output-on-failure -j "$jobs" \
    -R '^(libcommon_test|thread_test.*|taskstats_fallback_.*|zookeeper_session_.*|zookeeper_facade_.*)$'
