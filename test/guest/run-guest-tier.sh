#!/usr/bin/env bash
# The guest tier: boots Debian 12's own kernel (linux-image-amd64, unpacked into a cache directory,
# never installed) under qemu with TCG and "cgroup_no_v1=all", so that the cgroup v2 code runs on a
# kernel with the unified hierarchy alone, and runs the tests of test/guest/plan.txt inside it as
# root over read-only 9p shares of the host's file system, the source tree and the build directory
# (any directory, also below /tmp or /run, which the guest covers with tmpfs). Logs and results
# come back through a writable 9p share; the tier fails when a test fails, when the guest cannot start, or when it
# does not report within the time limit (the log's tail is printed then).
#
#   test/guest/run-guest-tier.sh [BUILD_DIR]
#
# Environment:
#   CORVALOD_GUEST_SKIP=1      developers' opt-out for quick runs (refused when CI is set)
#   CORVALOD_GUEST_CACHE       kernel cache directory (default /var/cache/corvalod-guest)
#   CORVALOD_GUEST_CPUS        guest CPUs (default 2, as on a 2-core CI machine)
#   CORVALOD_GUEST_MEM_MB      guest memory (default 2048)
#   CORVALOD_GUEST_TIMEOUT     seconds before a guest is killed (default 2400)
#   CORVALOD_GUEST_FILTER      extended regex on plan names: run only the matching lines
#   CORVALOD_GUEST_REPEAT      runs each selected line's tests N times in one go (gtest's
#                              --gtest_repeat; default 1), to hunt a flake under emulation; a line's
#                              own limit grows N-fold, CORVALOD_GUEST_TIMEOUT does not
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
tier_dir="$repo/test/guest"
build=$(realpath "${1:-build}")
started=$(date +%s)

say() { echo "guest-tier: $*"; }
die() {
  say "FAILED: $*"
  say "took $(($(date +%s) - started)) s"
  exit 1
}

if [ -n "${CORVALOD_GUEST_SKIP:-}" ]; then
  if [ -n "${CI:-}" ]; then
    die "CORVALOD_GUEST_SKIP is set, but the guest tier is never skipped in CI"
  fi
  say "SKIPPED on request (CORVALOD_GUEST_SKIP is set): cgroup v2 paths not tested"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || die "must run as root (the guest shares the host's file system as root)"

qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 is not installed (scripts/install-deps.sh)"
# grep reads the whole list: with -q it may end before busybox has written all of it, and under
# pipefail busybox's SIGPIPE would then read as a missing busybox.
/bin/busybox --list 2>/dev/null | grep -x switch_root >/dev/null || die "/bin/busybox (busybox-static) is missing"
command -v depmod >/dev/null || die "depmod (kmod) is missing"

# --- the kernel ----------------------------------------------------------------------------------
cache=${CORVALOD_GUEST_CACHE:-/var/cache/corvalod-guest}
mkdir -p "$cache" || die "cannot create the kernel cache $cache"
resolve_kernel() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}
pkg=$(resolve_kernel) || true
if [ -z "$pkg" ]; then
  # A machine whose package lists were never fetched knows no kernel package yet.
  apt-get -o DPkg::Lock::Timeout=300 update -q >/dev/null 2>&1 || true
  pkg=$(resolve_kernel) || true
fi
[ -n "$pkg" ] || die "cannot resolve linux-image-amd64 to a kernel package (apt-cache depends linux-image-amd64)"
ver=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
[ -n "$ver" ] && [ "$ver" != "(none)" ] || die "no candidate version of $pkg"
kdir="$cache/$pkg-$ver"
if [ ! -f "$kdir/.complete" ]; then
  say "fetching $pkg $ver into $kdir"
  rm -rf "$kdir" "$kdir.tmp"
  mkdir -p "$kdir.tmp/deb"
  chmod 0777 "$kdir.tmp/deb"
  (cd "$kdir.tmp/deb" && apt-get download -q "$pkg=$ver" >"$kdir.tmp/download.log" 2>&1) || {
    cat "$kdir.tmp/download.log"
    die "cannot download $pkg $ver"
  }
  deb=$(ls "$kdir.tmp"/deb/*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || die "apt-get download of $pkg left no package"
  dpkg-deb -x "$deb" "$kdir.tmp/root" || die "cannot unpack $deb"
  rm -rf "$kdir.tmp/deb"
  mv "$kdir.tmp" "$kdir"
  touch "$kdir/.complete"
fi
kroot="$kdir/root"
kver=$(ls "$kroot/lib/modules" 2>/dev/null | head -1)
vmlinuz="$kroot/boot/vmlinuz-$kver"
[ -n "$kver" ] && [ -f "$vmlinuz" ] || die "the unpacked kernel in $kdir has no vmlinuz or modules; remove it and rerun"
[ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver" || die "depmod of $kver failed"

# --- the run directory: initramfs, plan, results ----------------------------------------------------
# The paths travel on the kernel command line, which splits at white space.
for p in "$repo" "$build"; do
  [[ $p != *[[:space:]]* ]] || die "the guest tier cannot share a path with white space: $p"
done
run="$build/guest-tier"
rm -rf "$run"
mkdir -p "$run/initramfs" "$run/out"
out="$run/out"

ird="$run/initramfs"
mkdir -p "$ird"/{bin,dev,proc,sys,newroot,lib/modules/"$kver"}
cp /bin/busybox "$ird/bin/busybox"
cp "$tier_dir/initramfs-init.sh" "$ird/init"
chmod 0755 "$ird/init"
mknod -m 600 "$ird/dev/console" c 5 1
moddep="$kroot/lib/modules/$kver/modules.dep"
for m in virtio_pci 9pnet_virtio 9p; do
  line=$(grep -E "(^|/)$m\.ko(\.[a-z]+)?:" "$moddep") || die "module $m is not in $kver"
  for f in ${line/:/}; do
    mkdir -p "$ird/lib/modules/$kver/$(dirname "$f")"
    cp "$kroot/lib/modules/$kver/$f" "$ird/lib/modules/$kver/$f"
  done
done
cp "$moddep" "$ird/lib/modules/$kver/modules.dep"
(cd "$ird" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$run/initramfs.cpio.gz") ||
  die "cannot pack the initramfs"

# Plan: name, absolute executable, limit, filter; each executable must exist. A plan line names
# a test as <folder>/<NAME of its corvalod_test>; its tests are in the executable of its folder's
# group (<build>/test-groups.tsv), which holds the other tests of that folder and tier too, so
# the line's filter must select the test's own suites.
groups="$build/test-groups.tsv"
[ -f "$groups" ] || die "$groups is missing (configure the build with cmake first)"
: >"$out/plan"
while IFS=$'\t' read -r name exe limit filter; do
  case "$name" in ''|'#'*) continue ;; esac
  if [ -n "${CORVALOD_GUEST_FILTER:-}" ] && ! [[ $name =~ $CORVALOD_GUEST_FILTER ]]; then continue; fi
  group=$(awk -F'\t' -v t="$exe" '$1 == t {print $2; exit}' "$groups")
  if [ -n "$group" ]; then
    case "${filter:-*}" in
      '*'|-*) die "plan line $name: $exe shares $group with other tests; give it a filter of its own suites, not '${filter:-*}'" ;;
    esac
    exe=$group
  fi
  [ -x "$build/$exe" ] || die "test executable $build/$exe is missing (build it first)"
  printf '%s\t%s\t%s\t%s\n' "$name" "$build/$exe" "$limit" "${filter:-*}" >>"$out/plan"
done <"$tier_dir/plan.txt"
[ -s "$out/plan" ] || die "the plan is empty"
repeat=${CORVALOD_GUEST_REPEAT:-1}
[[ $repeat =~ ^[1-9][0-9]*$ ]] || die "CORVALOD_GUEST_REPEAT must be a positive number, not '$repeat'"
cat >"$out/guest.env" <<EOF
MODULES_ROOT=$kroot
TIER_DIR=$tier_dir
REPEAT=$repeat
PRELOAD_MODULES="veth bridge tun overlay erofs loop fuse br_netfilter nf_tables nft_compat nft_chain_nat nf_nat xt_MASQUERADE xt_nat xt_conntrack xt_comment xt_set ip_set ip_set_hash_ip ip_set_hash_net sch_ingress cls_bpf act_bpf"
EOF

# --- the guest ---------------------------------------------------------------------------------------
cpus=${CORVALOD_GUEST_CPUS:-2}
mem=${CORVALOD_GUEST_MEM_MB:-2048}
limit=${CORVALOD_GUEST_TIMEOUT:-2400}
log="$run/console.log"
cmdline="console=ttyS0 cgroup_no_v1=all panic=-1 oops=panic quiet loglevel=4 rdinit=/init"
cmdline+=" corvalod_out=$out corvalod_src=$repo corvalod_build=$build corvalod_stage2=$tier_dir/guest-main.sh"
say "booting $kver ($cpus CPUs, $mem MiB, TCG, limit ${limit}s, each line ${repeat}x): $cmdline"
set +e
timeout -s KILL "$limit" "$qemu" \
  -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m "$mem" \
  -display none -no-reboot -nodefaults -serial stdio \
  -kernel "$vmlinuz" -initrd "$run/initramfs.cpio.gz" -append "$cmdline" \
  -fsdev local,id=hostroot,path=/,security_model=passthrough,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=source,path="$repo",security_model=passthrough,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=source,mount_tag=source \
  -fsdev local,id=build,path="$build",security_model=passthrough,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=build,mount_tag=build \
  -fsdev local,id=results,path="$out",security_model=passthrough,multidevs=remap \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  </dev/null >"$log" 2>&1 &
qpid=$!
tail -n +1 -f "$log" --pid="$qpid" 2>/dev/null | sed -u 's/^/guest| /' &
tpid=$!
wait "$qpid"
qrc=$?
wait "$tpid" 2>/dev/null
set -e

elapsed=$(($(date +%s) - started))
tail_log() {
  say "last lines of the console log ($log):"
  tail -n 60 "$log" | sed 's/^/guest| /'
}
if [ "$qrc" -eq 137 ]; then
  tail_log
  die "the guest did not finish within ${limit}s and was killed"
fi
if [ ! -f "$out/summary" ]; then
  tail_log
  die "the guest never reported (qemu exit status $qrc)"
fi
if [ "$(cat "$out/summary")" != "done" ]; then
  tail_log
  die "guest set-up failed: $(cat "$out/summary")"
fi

grep -q 'cgroup_no_v1=all' "$log" || die "the guest's command line lacks cgroup_no_v1=all"
failed=0
ran=0
while IFS=$'\t' read -r name exe _ filter; do
  res=$(awk -v n="$name" '$1 == n {print $2, $3}' "$out/results")
  if [ -z "$res" ]; then
    say "$name: no result (the guest stopped before it)"
    failed=1
    continue
  fi
  read -r rc secs <<<"$res"
  ran=$((ran + 1))
  if [ "$rc" -ne 0 ]; then
    say "$name: FAILED (exit $rc, ${secs}s); log $out/$name.log"
    # The assertions that failed, and the end of the log, here at the end of the tier's output.
    grep -A10 -E ': Failure$|^\[  FAILED  \]' "$out/$name.log" | head -n 120 | sed 's/^/guest-tier:   /' || true
    say "$name: last lines of its log:"
    tail -n 30 "$out/$name.log" | sed 's/^/guest-tier:   /'
    failed=1
  else
    # A filter that matches nothing, or a test that skips itself in the guest, did not run what
    # the tier is for.
    if ! grep -qE '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$out/$name.log"; then
      say "$name: FAILED: no test ran (the filter ${filter:-*} matches none in $exe)"
      failed=1
      continue
    fi
    if grep -q '^\[  SKIPPED \]' "$out/$name.log"; then
      say "$name: FAILED: tests skipped inside the guest:"
      grep '^\[  SKIPPED \]' "$out/$name.log" | sed 's/^/guest-tier:   /'
      failed=1
      continue
    fi
    passed=$(grep -cE '^\[  PASSED  \]' "$out/$name.log")
    if [ "$passed" -ne "$repeat" ]; then
      say "$name: FAILED: $passed of $repeat repeats passed"
      failed=1
      continue
    fi
    say "$name: ok (${secs}s, ${repeat}x) $(grep -E '^\[  PASSED  \]' "$out/$name.log" | tail -n 1)"
  fi
done <"$out/plan"
if [ "$failed" -ne 0 ]; then
  die "tests failed in the guest"
fi
say "all $ran test executables passed on $kver with cgroup v2 alone in ${elapsed}s"
