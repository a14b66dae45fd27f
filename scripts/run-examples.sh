#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs on the bundled examples. It builds in a
# folder of its own, build-examples, without tests, so that it never changes a build folder that
# the README's commands use.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build-examples -DBUILD_TESTING=OFF
bin=build-examples/utils

# Shows a ramulet session as it looks on a terminal: each prompt ":3 " followed by the line typed
# at it (the lines of the file $1), so that the prompts of commands that print nothing do not run
# together; the shell's output comes on standard input.
transcript() {
    awk -v prompt=':3 ' '
        FNR == NR { typed[++n] = $0; next }
        {
            line = $0
            while (substr(line, 1, length(prompt)) == prompt) {
                line = substr(line, length(prompt) + 1)
                print prompt (k < n ? typed[++k] : "(end of input)")
            }
            if (line != "")
                print line
        }' "$1" -
}

echo "== stratifex examples/config.xml (override directories conf.d and config.d, include file)"
PELLUND_REPLICA=replica-01 "$bin/stratifex/stratifex" examples/config.xml
echo

echo "== glyfix < examples/broken-utf8.txt (invalid UTF-8 becomes U+FFFD)"
"$bin/glyfix/glyfix" < examples/broken-utf8.txt
echo

# ramulet needs a ZooKeeper server: a private one on 127.0.0.1, stopped however this script ends.
work=$(mktemp -d)
zk_dir=$work/zk
mkdir "$zk_dir"
trap './tests/zookeeper/zk-server.sh stop "$zk_dir" || true; rm -rf "$work"' EXIT
port=$(./tests/zookeeper/zk-server.sh start "$zk_dir")

echo "== ramulet 127.0.0.1:$port < examples/ramulet-session.txt (a ZooKeeper server started for it)"
echo "-- \":3 \" is the prompt; the session's log line and errors come from standard error. The second"
echo "   \"set\" asks for version 0 after the first made it 1: its \"Bad version\" error is shown on purpose."
"$bin/ramulet/ramulet" "127.0.0.1:$port" < examples/ramulet-session.txt 2>&1 | transcript examples/ramulet-session.txt
echo

echo "== a second session: the ephemeral node /demo/worker went with the first; rmr removes the rest"
second=$work/second-session.txt
printf 'ls /demo\nrmr /demo\nexists /demo\n' >"$second"
"$bin/ramulet/ramulet" "127.0.0.1:$port" < "$second" 2>&1 | transcript "$second"
echo

echo "== done: stratifex, glyfix and ramulet ran on the examples; the ZooKeeper server started for ramulet is stopped"
