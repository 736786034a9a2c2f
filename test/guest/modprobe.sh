#!/bin/busybox sh
# The guest kernel's module helper (/proc/sys/kernel/modprobe): modprobe against the modules of the
# unpacked kernel package, whose directory guest-main.sh records.
exec /sbin/modprobe -d "$(/bin/busybox cat /run/guest/modules-root)" "$@"
