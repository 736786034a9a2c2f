#!/bin/busybox sh
# First stage of the guest tier, PID 1 in the initramfs: loads the 9p transport, mounts the host's
# file system read-only, then hands over to the second stage (guest-main.sh) inside it, which
# mounts the source tree, the build directory and the results directory.
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
  echo "guest-init: $*"
  echo "guest-init: powering off"
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# Kernel parameters without a dot that the kernel does not know reach init as words of
# /proc/cmdline; read them from there rather than trusting the environment.
for word in $(cat /proc/cmdline); do
  case "$word" in
    corvalod_stage2=*) STAGE2=${word#corvalod_stage2=} ;;
  esac
done
[ -n "$STAGE2" ] || fail "corvalod_stage2= missing from the kernel command line"

for m in virtio_pci 9pnet_virtio 9p; do
  modprobe "$m" || fail "cannot load module $m"
done

mkdir -p /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288,cache=loose hostroot /newroot ||
  fail "cannot mount the host's file system (9p tag hostroot)"
umount /proc /sys /dev 2>/dev/null
exec switch_root /newroot /bin/busybox sh "$STAGE2"
