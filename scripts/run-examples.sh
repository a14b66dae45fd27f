#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs on the bundled examples.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -DBUILD_TESTING=OFF

echo "== stratifex examples/config.xml (override directories conf.d and config.d, include file)"
PELLUND_REPLICA=replica-01 ./build/utils/stratifex/stratifex examples/config.xml
echo

echo "== glyfix < examples/broken-utf8.txt (invalid UTF-8 becomes U+FFFD)"
./build/utils/glyfix/glyfix < examples/broken-utf8.txt
echo
