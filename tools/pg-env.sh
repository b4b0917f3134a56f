#!/usr/bin/env bash
# A private PostgreSQL server for the lab-server tests and benchmarks. It lives
# entirely in the folder DIR leads to: its cluster (DIR/data), its socket
# folder (DIR/sock) and its log (DIR/log), and it listens on that socket only,
# so it never touches the machine's own clusters and nothing outside can reach
# it. As root the server runs as postgres, which must reach that folder; a
# build folder may lie where postgres cannot enter (a clone in root's home,
# mode 0700), so each start makes a new folder under /tmp and makes DIR a link
# to it (the previous start's folder goes then).
#
#   tools/pg-env.sh start DIR            a fresh cluster (any old one under DIR
#                                        is stopped and removed), started
#   tools/pg-env.sh resume DIR           starts the cluster already under DIR
#                                        again, same socket and port (a server
#                                        restart in the middle of a test)
#   tools/pg-env.sh stop DIR             stops the server started in DIR
#   tools/pg-env.sh env DIR              prints the exports of start
#   tools/pg-env.sh run DIR COMMAND...   runs COMMAND if a server can run here
#
# start and resume print "export PGHOST=... PGPORT=... PGUSER=... PGDATABASE=...".
# The superuser is "postgres", with trust on the private socket: the folder is
# the server user's own, mode 0700.
#
# As root the server runs as the unprivileged user postgres (the server refuses
# root); any other user runs it as themselves. Without the Debian package
# postgresql, start and run say so and exit 77, which the tests count as skipped.
set -euo pipefail

usage() {
    echo "usage: $0 start|resume|stop|env DIR | run DIR COMMAND..." >&2
    exit 2
}
(($# >= 2)) || usage
cmd=$1
[ "$cmd" = run ] || (($# == 2)) || usage
given=$2
shift 2
# The physical folder: the server user may not pass through DIR's parents.
dir=
[ -d "$given" ] && dir=$(cd "$given" && pwd -P)

# The newest server of the package: 15 on Debian 12, 17 on Debian 13.
bindir=
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5,5n); do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && bindir=$d
done

need_server() {
    if [ -z "$bindir" ]; then
        echo "SKIPPED: the lab-server tests need PostgreSQL's server programs" \
            "(/usr/lib/postgresql/<version>/bin/initdb): install the package postgresql" \
            "(tools/deps.sh test)." >&2
        exit 77
    fi
    if [ "$(id -u)" = 0 ] && ! id postgres >/dev/null 2>&1; then
        echo "SKIPPED: as root the server must run as the user postgres, which does not exist" >&2
        exit 77
    fi
}

# Runs a server program as the user that owns the cluster.
as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

use_folder() {
    dir=$1
    data="$dir/data"
    sock="$dir/sock"
    portfile="$dir/port"
}
use_folder "$dir"

# Replaces DIR, a link left by an earlier start or a folder of an earlier
# version of this script, by a link to a new folder under /tmp (not TMPDIR,
# which may be private to root).
new_folder() {
    if [ -L "$given" ]; then
        local old
        old=$(readlink "$given")
        if [[ $old =~ ^/tmp/poverka-pg\.[A-Za-z0-9]+$ ]]; then rm -rf -- "$old"; fi
        rm -f -- "$given"
    elif [ -d "$given" ]; then
        rm -rf -- "${given:?}"/{data,sock,log,port}
        rmdir -- "$given" || { echo "$given is a folder of other files; not replaced" >&2; exit 1; }
    fi
    mkdir -p -- "$(dirname -- "$given")"
    use_folder "$(mktemp -d /tmp/poverka-pg.XXXXXX)"
    ln -s -- "$dir" "$given"
}

exports() {
    echo "export PGHOST=$sock PGPORT=$(cat "$portfile") PGUSER=postgres PGDATABASE=postgres"
}

running() {
    [ -n "$bindir" ] && [ -f "$data/postmaster.pid" ] && as_owner "$bindir/pg_ctl" status -D "$data" >/dev/null 2>&1
}

# A port whose socket name is free in the private folder; only the socket's
# name carries it, so no other server can collide with it.
pick_port() {
    local port=$((20000 + RANDOM % 20000))
    while [ -e "$sock/.s.PGSQL.$port" ]; do port=$((port + 1)); done
    echo "$port"
}

launch() {
    as_owner "$bindir/pg_ctl" start -w -t 60 -D "$data" -l "$dir/log/server.log" \
        -o "-k $sock -p $(cat "$portfile") -c listen_addresses=''" >/dev/null ||
        { echo "the server did not start; see $dir/log/server.log" >&2; return 1; }
}

start() {
    need_server
    [ -z "$dir" ] || stop_running
    new_folder
    mkdir -p "$data" "$sock" "$dir/log"
    chmod 700 "$data" "$sock"
    pick_port >"$portfile"
    # Others pass through to the socket; the cluster itself stays 0700.
    chmod 755 "$dir"
    if [ "$(id -u)" = 0 ]; then
        chown postgres: "$dir" "$data" "$sock" "$dir/log"
    fi
    as_owner "$bindir/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 \
        --locale=C.UTF-8 --no-sync >"$dir/log/initdb.log" 2>&1 ||
        { echo "initdb failed; see $dir/log/initdb.log" >&2; return 1; }
    launch
    exports
}

resume() {
    need_server
    [ -n "$dir" ] && [ -f "$data/PG_VERSION" ] || { echo "no cluster under $dir: start it first" >&2; return 1; }
    running || launch
    exports
}

# Stops only the cluster under DIR (pg_ctl names it by its folder); nothing
# to do when it is not running.
stop_running() {
    if [ -n "$dir" ] && running; then
        as_owner "$bindir/pg_ctl" stop -w -t 60 -D "$data" -m fast >/dev/null
    fi
}

case $cmd in
start) start ;;
resume) resume ;;
stop) stop_running ;;
env) exports ;;
run)
    (($#)) || usage
    need_server
    exec "$@"
    ;;
*) usage ;;
esac
