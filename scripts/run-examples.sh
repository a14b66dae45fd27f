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

# ramulet needs a ZooKeeper server: a private one on 127.0.0.1, stopped however this script ends.
zk_dir=$(mktemp -d)
trap './tests/zookeeper/zk-server.sh stop "$zk_dir" || true; rm -rf "$zk_dir"' EXIT
port=$(./tests/zookeeper/zk-server.sh start "$zk_dir")

echo "== ramulet 127.0.0.1:$port < examples/ramulet-session.txt (a ZooKeeper server started for it)"
sed 's/^/   > /' examples/ramulet-session.txt
echo "-- its output (\":3 \" is the prompt, errors and the session's log on standard error):"
./build/utils/ramulet/ramulet "127.0.0.1:$port" < examples/ramulet-session.txt 2>&1
echo
echo "== a second session: the ephemeral node /demo/worker went with the first; rmr removes the rest"
printf 'ls /demo\nrmr /demo\nexists /demo\n' | ./build/utils/ramulet/ramulet "127.0.0.1:$port" 2>&1
echo
