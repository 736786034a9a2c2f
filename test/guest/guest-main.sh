#!/bin/busybox sh
# Second stage of the guest tier, PID 1 inside the host's read-only file system: mounts what the
# tests need (one cgroup2 tree with the controllers enabled, proc, sys, devtmpfs, tmpfs on /run and
# /tmp, bpffs), then the source tree, the build directory and the results directory at the host's
# own paths (after the tmpfs mounts, so a tree below /tmp or /run stays visible), runs the planned
# test executables as root and writes their logs and exit codes to the results directory, then
# powers the guest off. The host reads "summary" there; a guest that never writes it has failed.
BB=/bin/busybox
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root TERM=dumb

off() {
  $BB sync
  $BB poweroff -f
}

fail() {
  echo "guest: $*"
  echo "setup-failed: $*" >"$OUT/summary"
  off
}

$BB mount -t proc proc /proc || fail "mount proc"
for word in $($BB cat /proc/cmdline); do
  case "$word" in
    corvalod_out=*) OUT=${word#corvalod_out=} ;;
    corvalod_src=*) SRC=${word#corvalod_src=} ;;
    corvalod_build=*) BUILD=${word#corvalod_build=} ;;
  esac
done
[ -n "$OUT" ] && [ -n "$SRC" ] && [ -n "$BUILD" ] ||
  { echo "guest: corvalod_out=, corvalod_src= or corvalod_build= missing"; off; }

$BB mount -t sysfs -o nosuid,nodev,noexec sysfs /sys || fail "mount sysfs"
$BB mount -t devtmpfs -o nosuid devtmpfs /dev || fail "mount devtmpfs"
$BB mkdir -p /dev/pts /dev/shm
$BB mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts || fail "mount devpts"
$BB mount -t tmpfs -o nosuid,nodev tmpfs /dev/shm || fail "mount /dev/shm"
$BB mount -t tmpfs -o nosuid,nodev,mode=0755 tmpfs /run || fail "mount /run"
$BB mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs /tmp || fail "mount /tmp"
$BB mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs /var/tmp || fail "mount /var/tmp"
# The shares go over whatever the tmpfs mounts hid; the mount points below a tmpfs are made there.
# The second stage keeps reading this script through its open descriptor once its path is covered.
share() {
  $BB mkdir -p "$3" && $BB mount -t 9p -o "trans=virtio,version=9p2000.L,$2,msize=524288" "$1" "$3" || {
    echo "guest: cannot mount the 9p share $1 at $3"
    off
  }
}
share source ro "$SRC"
share build ro "$BUILD"
share results rw "$OUT"
$BB mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup || fail "mount cgroup2"
$BB mount -t bpf -o mode=0700 bpf /sys/fs/bpf || fail "mount bpffs"
$BB mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
$BB mkdir -p /run/lock /run/netns /run/guest
$BB hostname corvalod-guest
$BB ip link set lo up

# The guest kernel's modules live in the unpacked package, not under the host's /lib/modules:
# the kernel's own module requests go through a wrapper that points modprobe there.
. "$OUT/guest.env" || fail "read $OUT/guest.env"
echo "$MODULES_ROOT" >/run/guest/modules-root
echo "$TIER_DIR/modprobe.sh" >/proc/sys/kernel/modprobe
for m in $PRELOAD_MODULES; do
  /sbin/modprobe -d "$MODULES_ROOT" "$m" || echo "guest: cannot load module $m (going on)"
done

# Like a systemd host: every controller the kernel offers is enabled for the root's children.
ctl=""
for c in $($BB cat /sys/fs/cgroup/cgroup.controllers); do ctl="$ctl +$c"; done
echo "$ctl" >/sys/fs/cgroup/cgroup.subtree_control || fail "enable controllers:$ctl"

echo "guest: kernel $($BB uname -r), cmdline: $($BB cat /proc/cmdline)"
echo "guest: cgroup mounts:"
$BB grep -E ' cgroup2? ' /proc/mounts | $BB sed 's/^/guest:   /'
echo "guest: root subtree_control: $($BB cat /sys/fs/cgroup/cgroup.subtree_control)"
echo "guest: $($BB nproc) CPUs, $($BB grep MemTotal /proc/meminfo)"

# The plan: one line per test, "name<TAB>executable<TAB>timeout seconds<TAB>gtest filter". Each
# line runs REPEAT times in one process (guest.env), within REPEAT times its limit.
set -o pipefail
: >"$OUT/results"
REPEAT=${REPEAT:-1}
while IFS="	" read -r name exe limit filter; do
  [ -n "$name" ] || continue
  echo "guest: === $name: $exe --gtest_filter=$filter --gtest_repeat=$REPEAT"
  start=$($BB date +%s)
  # The output goes through a fifo to a tee started first, so that whatever the test leaves
  # running (a child of a test killed at its limit keeps the output open) is killed here, by
  # being newer than the tee, and cannot keep the line from ending. A test at its limit has the
  # state and kernel stacks of its processes printed before it is killed.
  $BB rm -f /run/guest-line
  $BB mkfifo /run/guest-line || fail "mkfifo /run/guest-line"
  $BB tee "$OUT/$name.log" </run/guest-line &
  teepid=$!
  before=" $$ $teepid "
  for p in /proc/[0-9]*; do before="$before${p#/proc/} "; done
  (cd /tmp && exec "$exe" --gtest_filter="$filter" --gtest_color=no --gtest_repeat="$REPEAT" \
      --gtest_output="xml:$OUT/$name.xml") </dev/null >/run/guest-line 2>&1 &
  testpid=$!
  (
    dog=$($BB sh -c 'echo $PPID')
    $BB sleep "$((limit * REPEAT))"
    echo "guest: $name passed its limit of $((limit * REPEAT)) s; its processes:"
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      case "$before" in *" $p "*) continue ;; esac
      [ -e "/proc/$p/exe" ] || continue
      [ "$p" != "$dog" ] || continue
      echo "guest: pid $p: $($BB tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
      for t in /proc/$p/task/*; do
        echo "guest:   task ${t##*/} $($BB grep -E '^State' "$t/status" 2>/dev/null) wchan $($BB cat "$t/wchan" 2>/dev/null)"
        $BB sed 's/^/guest:     /' "$t/stack" 2>/dev/null
      done
    done
    kill -KILL "$testpid"
  ) &
  dogpid=$!
  wait "$testpid"
  rc=$?
  kill -KILL "$dogpid" 2>/dev/null
  wait "$dogpid" 2>/dev/null
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    case "$before" in *" $p "*) continue ;; esac
    # Kernel threads have no executable and take no signal; the watchdog's sleep goes quietly.
    [ -e "/proc/$p/exe" ] || continue
    what=$($BB tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
    kill -KILL "$p" 2>/dev/null || continue
    case "$what" in "$BB sleep $((limit * REPEAT)) ") ;; *) echo "guest: killed $p ($what), left by $name" ;; esac
  done
  wait "$teepid"
  $BB rm -f /run/guest-line
  end=$($BB date +%s)
  echo "guest: === $name: exit $rc in $((end - start)) s"
  echo "$name $rc $((end - start))" >>"$OUT/results"
  $BB sync
done <"$OUT/plan"
echo "done" >"$OUT/summary"
off
