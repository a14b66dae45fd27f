#!/usr/bin/env bash
# Runs a private standalone ZooKeeper server on 127.0.0.1 for tests.
#   zk-server.sh start <dir>   start one with its data under <dir> (stopping one that an earlier,
#                              interrupted run left there); prints its port, and records it in
#                              <dir>/port and the server's PID in <dir>/pid
#   zk-server.sh stop <dir>    stop the server recorded in <dir>, and only that one
# The server's own output goes to <dir>/server.log.
set -euo pipefail

jar=/usr/share/java/zookeeper.jar
log_jars=/usr/share/java/slf4j-log4j12.jar:/usr/share/java/log4j-1.2.jar

die() { echo "zk-server.sh: $*" >&2; exit 1; }

# True when something on this machine listens on TCP port $1 (IPv4 or IPv6).
port_in_use() {
    local hex tables=()
    hex=$(printf ':%04X ' "$1")
    for table in /proc/net/tcp /proc/net/tcp6; do
        [[ -r $table ]] && tables+=("$table")
    done
    # Column 4 is the state; 0A is LISTEN.
    awk -v p="$hex" 'FNR > 1 && index($2 " ", p) && $4 == "0A" { found = 1 } END { exit !found }' "${tables[@]}"
}

# True while $1 is the PID of the server that runs from the directory $2.
is_our_server() {
    [[ -r /proc/$1/cmdline ]] && tr '\0' ' ' </proc/$1/cmdline | grep -qF -- "$2/zoo.cfg"
}

# Prints the answer of the four-letter word $2 on port $1, or nothing.
four_letter_word() {
    local answer=""
    if exec 3<>"/dev/tcp/127.0.0.1/$1"; then
        printf '%s' "$2" >&3
        answer=$(timeout 2 cat <&3 || true)
        exec 3<&-
    fi 2>/dev/null
    printf '%s' "$answer"
}

start() {
    local dir=$1
    [[ -r $jar ]] || die "$jar is missing: run scripts/install-deps.sh"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A server left by an interrupted run would hold the data directory.
    [[ -f $dir/pid ]] && stop "$dir"
    rm -rf "$dir/data" "$dir/pid" "$dir/port"
    mkdir -p "$dir/data"
    cat >"$dir/log4j.properties" <<PROPS
log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$dir/server.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %c{1}: %m%n
PROPS

    # A free port can be taken by someone else before the server binds it: then try another.
    local attempt port pid
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        port_in_use "$port" && continue
        cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=*
maxClientCnxns=0
preAllocSize=4096
CFG
        # Detached from the caller's terminal and pipes, so a test runner does not wait for it.
        setsid java -XX:+UseSerialGC -Xms32m -Xmx256m -Djava.net.preferIPv4Stack=true \
            -Dlog4j.configuration="file:$dir/log4j.properties" \
            -cp "$jar:$log_jars" org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" \
            </dev/null >>"$dir/server.out" 2>&1 &
        pid=$!
        echo "$pid" >"$dir/pid"

        # `ruok` answers before the server serves requests; `srvr` only once it does.
        local deadline=$((SECONDS + 30))
        while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null; do
            if four_letter_word "$port" srvr | grep -q '^Mode: standalone'; then
                echo "$port" >"$dir/port"
                echo "$port"
                return 0
            fi
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid"
            die "the server on port $port did not become ready within 30 s; see $dir/server.log"
        fi
        rm -f "$dir/pid"
        echo "zk-server.sh: the server on port $port exited; trying another port" >&2
    done
    die "no server could be started; see $dir/server.log"
}

stop() {
    local dir=$1
    [[ -d $dir ]] || die "no server directory $dir"
    dir=$(cd "$dir" && pwd)
    [[ -f $dir/pid ]] || { echo "zk-server.sh: no server recorded in $dir" >&2; return 0; }
    local pid
    pid=$(cat "$dir/pid")
    if is_our_server "$pid" "$dir"; then
        kill -TERM "$pid"
        local deadline=$((SECONDS + 10))
        while ((SECONDS < deadline)) && is_our_server "$pid" "$dir"; do
            sleep 0.1
        done
        is_our_server "$pid" "$dir" && die "the server (PID $pid) did not stop within 10 s of SIGTERM"
    fi
    rm -f "$dir/pid" "$dir/port"
}

case "${1:-}" in
    start | stop)
        [[ $# -eq 2 ]] || die "usage: $0 start|stop <dir>"
        "$1" "$2"
        ;;
    *) die "usage: $0 start|stop <dir>" ;;
esac
