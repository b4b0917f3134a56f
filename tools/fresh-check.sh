#!/usr/bin/env bash
# Runs a command in a clean clone of this project inside a fresh, minimal
# Debian root, the way a newcomer on a new machine would.
#
# Usage: tools/fresh-check.sh [OPTION...] RELEASE 'COMMAND'
#   RELEASE        bookworm (Debian 12) or trixie (Debian 13)
#   COMMAND        run by bash in the clone's top folder, e.g. 'tools/test.sh'
#   --user         run COMMAND as the user "newcomer", who may use sudo
#                  without a password (sudo is installed for this)
#   --user-nosudo  run COMMAND as "newcomer", with no sudo on the machine
#   --add FILE     copy FILE into the clone's top folder first (e.g. a .deb)
#   --keep         keep the run's changes afterwards and print where they are
#
# The first run of a release makes a minimal root with debootstrap
# (--variant=minbase) and keeps it as the base under
# ${POVERKA_FRESH_CACHE:-/var/cache/poverka-fresh}/RELEASE; delete that folder
# to make it again. Each run mounts a scratch overlay on the base, so what one
# run installs never reaches the base or the next run. The clone is of the
# committed HEAD of this repository (uncommitted changes are not in it), made
# in /root or the user's home once the overlay is mounted, so its folders keep
# the base's modes (/root is 0700, as on a new machine); a line of the output
# shows them.
#
# Everything happens in a private mount and PID namespace: /proc, /sys, /dev
# and the overlay are unmounted, and every process left inside is killed, when
# COMMAND ends, fails or is interrupted. The host's packages are never touched;
# only debootstrap itself is installed on the host if it is missing.
# Needs root (uses sudo if not root). The exit status is COMMAND's.
set -euo pipefail

usage() {
    sed -n '4,11p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

args=("$@")
as_user=""
keep=no
added=()
while (($#)); do
    case $1 in
    --user) as_user=sudo ;;
    --user-nosudo) as_user=nosudo ;;
    --keep) keep=yes ;;
    --add)
        (($# >= 2)) && [ -f "$2" ] || { echo "fresh-check: --add needs a file" >&2; exit 2; }
        added+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
        shift
        ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) break ;;
    esac
    shift
done
(($# == 2)) || usage
release=$1
command=$2
case $release in
bookworm | trixie) ;;
*) echo "fresh-check: RELEASE is bookworm or trixie, not '$release'" >&2; exit 2 ;;
esac

if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "fresh-check: needs root (debootstrap, mounts, chroot)" >&2; exit 2; }
    exec sudo -- "$0" "${args[@]}"
fi
for tool in unshare chroot git; do
    command -v "$tool" >/dev/null || { echo "fresh-check: $tool is missing on this machine" >&2; exit 2; }
done

repo=$(cd "$(dirname "$0")/.." && pwd)
head=$(git -C "$repo" rev-parse HEAD)
cache=${POVERKA_FRESH_CACHE:-/var/cache/poverka-fresh}
base=$cache/$release

# The Debian mirror the host's apt uses (deb822 or one-line sources), and its
# security archive; deb.debian.org when the host names none.
host_uris() {
    {
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *//p' | tr ' ' '\n'
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\).*/\2/p'
    } | grep -E '^https?://' || true
}
mirror=$(host_uris | grep -E '/debian/?$' | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(host_uris | grep -E '/debian-security/?$' | head -n1)
security=${security:-http://deb.debian.org/debian-security}

make_base() {
    if ! command -v debootstrap >/dev/null; then
        echo "fresh-check: installing debootstrap on this machine" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap >&2
    fi
    local tmp=$base.partial
    rm -rf "$tmp"
    mkdir -p "$cache"
    echo "fresh-check: making the $release base with debootstrap from $mirror (a few minutes, once)" >&2
    debootstrap --variant=minbase "$release" "$tmp" "$mirror" >&2
    cat >"$tmp/etc/apt/sources.list" <<EOF
deb ${mirror%/} $release main
deb ${mirror%/} $release-updates main
deb ${security%/} $release-security main
EOF
    rm -rf "$tmp"/var/cache/apt/archives/*.deb "$tmp"/var/lib/apt/lists/*
    mv "$tmp" "$base"
}

# One maker of a base at a time; other runs wait for it.
mkdir -p "$cache"
exec 9>"$cache/.lock-$release"
flock 9
[ -d "$base" ] || make_base
flock -u 9

run=$(mktemp -d "${TMPDIR:-/var/tmp}/poverka-fresh-$release.XXXXXX")
cleanup() {
    if [ "$keep" = yes ]; then
        echo "fresh-check: kept $run/upper (the run's changes over $base)" >&2
    else
        rm -rf "$run"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$run"/{upper,work,root,added}
((${#added[@]} == 0)) || cp "${added[@]}" "$run/added/"
echo "fresh-check: $release, clone of $(git -C "$repo" log -1 --format='%h %s' "$head")" >&2

# The inner part runs as PID 1 of a new PID namespace in a private mount
# namespace: when it ends, the kernel kills whatever it left running and drops
# every mount made here.
inner=$(cat <<'INNER'
set -euo pipefail
root=$RUN/root
mount -t overlay overlay -o "lowerdir=$BASE,upperdir=$RUN/upper,workdir=$RUN/work" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666,mode=0620
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mkdir -p "$root/run/lock"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The host's name resolves inside too (sudo looks it up).
printf '127.0.0.1 localhost\n127.0.1.1 %s\n::1 localhost\n' "$(hostname)" >"$root/etc/hosts"
# No service starts inside the root when a package is installed.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM="${TERM:-dumb}" "$@"; }
home=/root
if [ -n "$AS_USER" ]; then
    if [ "$AS_USER" = sudo ]; then
        in_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
        in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo >/dev/null
        echo 'newcomer ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/newcomer"
        chmod 440 "$root/etc/sudoers.d/newcomer"
        in_root rm -rf /var/lib/apt/lists/partial
    fi
    in_root useradd --create-home --shell /bin/bash newcomer
    home=/home/newcomer
fi
# The clone is made with the host's git, so the fresh root needs none; it is
# made through the mounted overlay, so the folders above it keep the base's
# modes (made in the upper layer first, they would take this umask's).
git clone -q --no-hardlinks "$REPO" "$root$home/poverka"
git -C "$root$home/poverka" checkout -q --detach "$HEAD"
find "$RUN/added" -mindepth 1 -maxdepth 1 -exec cp -t "$root$home/poverka/" {} +
[ -z "$AS_USER" ] || in_root chown -R newcomer:newcomer "$home/poverka"
folders=(/)
[ -z "${home%/*}" ] || folders+=("${home%/*}")
folders+=("$home")
echo "fresh-check: the clone is $home/poverka, under (mode, owner):" \
    "$(in_root stat -c '%n %a %U' "${folders[@]}" | paste -sd';' | sed 's/;/; /g')" >&2
if [ -n "$AS_USER" ]; then
    exec chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/newcomer USER=newcomer \
        LOGNAME=newcomer TERM="${TERM:-dumb}" \
        setpriv --reuid=newcomer --regid=newcomer --init-groups \
        bash -c 'cd "$HOME/poverka" && eval "$1"' fresh-check "$COMMAND"
fi
exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root USER=root LOGNAME=root TERM="${TERM:-dumb}" \
    bash -c 'cd /root/poverka && eval "$1"' fresh-check "$COMMAND"
INNER
)

start=$(date +%s)
status=0
RUN=$run BASE=$base AS_USER=$as_user COMMAND=$command REPO=$repo HEAD=$head \
    unshare --pid --fork --kill-child --mount --propagation private bash -c "$inner" || status=$?
end=$(date +%s)
echo "fresh-check: $release: '$command' exited with status $status after $((end - start)) s" >&2
exit $status
