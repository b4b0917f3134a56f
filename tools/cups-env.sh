#!/usr/bin/env bash
# A private CUPS scheduler for the print tests. It lives entirely in its own
# folder, which DIR leads to: its own configuration, spool, logs, cache and
# state, listening on a Unix socket, so it never touches /etc/cups or the
# machine's own scheduler.
#
#   tools/cups-env.sh start DIR            the default queue "PDF" writing
#                                          DIR/out/print.pdf (file: device), and
#                                          a second queue "Second" to choose
#                                          in the dialog
#   tools/cups-env.sh start-noqueue DIR    the same scheduler with no queue
#   tools/cups-env.sh stop DIR             stops the scheduler started in DIR
#   tools/cups-env.sh env DIR              prints "export CUPS_SERVER=..."
#   tools/cups-env.sh run DIR COMMAND...   runs COMMAND (a print test) if
#                                          this user can have a scheduler
#
# Only root can run the scheduler: start and run say so and exit 77, which
# the print tests count as skipped, for any other user.
#
# The spool keeps every job's document as the program sent it
# (DIR/spool/d<job>-001) and DIR/log/page_log records one line per page:
#   <queue> <job id> <copies> <page> <job name>
# cupsd will not run filters as root, so the filters run as lp, which must
# reach the spool and the configuration. A build folder may lie where lp cannot
# enter (a clone in root's home, mode 0700), so each start makes a new folder
# under /tmp, hands it to lp, and makes DIR a link to it (the previous start's
# folder goes then).
set -euo pipefail

usage() {
    echo "usage: $0 start|start-noqueue|stop|env DIR | run DIR COMMAND..." >&2
    exit 2
}
(($# >= 2)) || usage
cmd=$1
[ "$cmd" = run ] || (($# == 2)) || usage
given=$2
shift 2

need_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIPPED: the print tests need root: cupsd runs its filters as the user lp," \
            "which only root can arrange. Run them as root (e.g. in tools/fresh-check.sh)." >&2
        exit 77
    fi
}
# The folder DIR leads to; the files' names follow it.
use_folder() {
    dir=$1
    sock="$dir/cups.sock"
    pidfile="$dir/cupsd.pid"
}
if [ -d "$given" ]; then use_folder "$(cd "$given" && pwd -P)"; else use_folder "$given"; fi

# Replaces DIR, a link left by an earlier start or a plain folder, by a link
# to a new folder under /tmp (not TMPDIR, which may be private to root).
new_folder() {
    if [ -L "$given" ]; then
        local old
        old=$(readlink "$given")
        if [[ $old =~ ^/tmp/poverka-cups\.[A-Za-z0-9]+$ ]]; then rm -rf -- "$old"; fi
        rm -f -- "$given"
    elif [ -d "$given" ]; then
        # Only an empty folder, or one an earlier version of this script made.
        if [ -f "$given/etc/cups-files.conf" ]; then
            rm -rf -- "${given:?}"/{etc,spool,log,cache,state,out,cups.sock,cupsd.pid}
        fi
        rmdir -- "$given" || { echo "$given is a folder of other files; not replaced" >&2; exit 1; }
    fi
    mkdir -p -- "$(dirname -- "$given")"
    use_folder "$(mktemp -d /tmp/poverka-cups.XXXXXX)"
    ln -s -- "$dir" "$given"
}

write_config() {
    mkdir -p "$dir"/{etc/ppd,etc/ssl,spool/tmp,log,cache,state/certs,out}
    cat >"$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/state/printcap
User lp
Group lp
SystemGroup root
FileDevice Yes
Sandboxing Relaxed
EOF
    cat >"$dir/etc/cupsd.conf" <<EOF
Listen $sock
LogLevel info
PreserveJobFiles Yes
PreserveJobHistory Yes
PageLogFormat %p %j %{copies} %P %{job-name}
Browsing No
WebInterface No
DefaultAuthType None
DefaultEncryption Never
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
EOF
    # A plain PDF printer with the unprintable border of a typical laser
    # printer (18 pt on every side), so the printable area starts inside
    # the page and its top-left corner can be checked.
    cat >"$dir/etc/pdf-printer.ppd" <<'EOF'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TESTPDF.PPD"
*Manufacturer: "Test"
*Product: "(Test PDF Printer)"
*ModelName: "Test PDF Printer"
*ShortNickName: "Test PDF Printer"
*NickName: "Test PDF Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/vnd.cups-pdf application/pdf 0 -"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImageableArea null>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]/ImageableArea null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImageableArea null>>setpagedevice"
*PageRegion Letter/US Letter: "<</PageSize[612 792]/ImageableArea null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 18 577 824"
*ImageableArea Letter/US Letter: "18 18 594 774"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
EOF
    chown -R lp:lp "$dir"
    chmod -R u+rwX,g+rwX "$dir"
    # cupsd wants its configuration owned by root, the rest is lp's.
    chown root:lp "$dir/etc" "$dir/etc/cups-files.conf" "$dir/etc/cupsd.conf"
    chmod 755 "$dir"
}

wait_for_socket() {
    for _ in $(seq 1 100); do
        if [ -S "$sock" ] && lpstat -h "$sock" -r >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "cupsd did not come up; see $dir/log/error_log" >&2
    return 1
}

start() {
    local with_queue=$1
    need_root
    stop_running
    new_folder
    write_config
    # -f keeps cupsd in the foreground of its own background process, so its
    # pid is known and it is stopped by that pid only.
    setsid cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
        >>"$dir/log/cupsd.out" 2>&1 </dev/null &
    echo $! >"$pidfile"
    wait_for_socket
    is_our_cupsd "$(cat "$pidfile")" || { echo "the scheduler's pid is not cupsd's" >&2; return 1; }
    if [ "$with_queue" = yes ]; then
        lpadmin -h "$sock" -p PDF -E -v "file://$dir/out/print.pdf" \
            -P "$dir/etc/pdf-printer.ppd" 2>/dev/null
        lpadmin -h "$sock" -p Second -E -v "file://$dir/out/second.pdf" \
            -P "$dir/etc/pdf-printer.ppd" 2>/dev/null
        lpadmin -h "$sock" -d PDF
    fi
    echo "export CUPS_SERVER=$sock"
}

# Whether PID is a running cupsd (not a zombie, not another program that got
# the number after the scheduler ended).
is_our_cupsd() {
    local exe
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    [ "$(basename "${exe% (deleted)}")" = cupsd ]
}

wait_gone() {
    local pid=$1 tenths=$2
    for _ in $(seq 1 "$tenths"); do
        is_our_cupsd "$pid" || return 0
        sleep 0.1
    done
    return 1
}

# Stops the scheduler whose pid start wrote, and only if that pid is still a
# cupsd; the pidfile goes once the process is gone, so a failed stop can be
# repeated.
stop_running() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    if [[ $pid =~ ^[0-9]+$ ]] && is_our_cupsd "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        if ! wait_gone "$pid" 50; then
            echo "cupsd $pid did not stop on TERM within 5 s; sending KILL" >&2
            kill -KILL "$pid" 2>/dev/null || true
            wait_gone "$pid" 50 || { echo "cupsd $pid is still running; $pidfile kept" >&2; return 1; }
        fi
    fi
    rm -f "$pidfile"
}

case $cmd in
start) start yes ;;
start-noqueue) start no ;;
stop) stop_running ;;
env) echo "export CUPS_SERVER=$sock" ;;
run)
    (($#)) || usage
    need_root
    exec "$@"
    ;;
*) usage ;;
esac
