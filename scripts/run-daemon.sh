#!/usr/bin/env bash
# Installs the build dependencies, builds the daemon and starts it on the shipped default
# configuration, with everything it makes under one directory of the checkout:
#
#   run/config/config.toml   the configuration (copied from deploy/config.toml on first start)
#   run/corvalod.sock        the API socket
#   run/state/               rootDir, storeDir, the filestore and the image root
#   run/log/corvalod.log     the log file
#   run/corvalod.pid         the daemon's process ID while it runs
#
# Usage: scripts/run-daemon.sh [start|stop|status] [extra daemon flags...]
#   start (default)  build and start the daemon in the background
#   stop             send SIGTERM and wait for the orderly shutdown
#   status           tell whether the daemon runs
# RUN_DIR and BUILD_DIR override the two directories, JOBS the build parallelism. The daemon runs
# as root (it manages cgroups, network devices and firewall rules); sudo is used when the caller
# is not root.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUN_DIR=${RUN_DIR:-$REPO/run}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
PID_FILE=$RUN_DIR/corvalod.pid
SOCKET=$RUN_DIR/corvalod.sock

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

running_pid() {
  if [ -f "$PID_FILE" ]; then
    local pid
    pid=$(cat "$PID_FILE")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  fi
  return 1
}

cmd=${1:-start}
case "$cmd" in
  start | stop | status) [ $# -gt 0 ] && shift ;;
  -*) cmd=start ;;
  *)
    echo "usage: $0 [start|stop|status] [daemon flags...]" >&2
    exit 2
    ;;
esac

case "$cmd" in
  status)
    if pid=$(running_pid); then
      echo "corvalod runs (pid $pid), socket $SOCKET"
    else
      echo "corvalod is not running"
      exit 1
    fi
    ;;
  stop)
    if ! pid=$(running_pid); then
      echo "corvalod is not running"
      exit 0
    fi
    $SUDO kill -TERM "$pid"
    # The shutdown deletes every sandbox first, which can take a while.
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "corvalod (pid $pid) is still shutting down; see $RUN_DIR/log/corvalod.log" >&2
      exit 1
    fi
    rm -f "$PID_FILE"
    echo "corvalod stopped"
    ;;
  start)
    if pid=$(running_pid); then
      echo "corvalod already runs (pid $pid)"
      exit 0
    fi
    if [ "${#SOCKET}" -gt 106 ]; then
      echo "socket path $SOCKET is longer than 106 bytes; set RUN_DIR to a shorter directory" >&2
      exit 1
    fi
    "$REPO/scripts/install-deps.sh"
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$BUILD_DIR" -j "${JOBS:-$(nproc)}" corvalod corvalodctl runc-shim stdio-relay

    mkdir -p "$RUN_DIR/config" "$RUN_DIR/state" "$RUN_DIR/log"
    if [ ! -f "$RUN_DIR/config/config.toml" ]; then
      # The run directory replaces the shipped prefix; escape what sed would read as special.
      replacement=$(printf '%s' "$RUN_DIR/state" | sed -e 's/[\\&|]/\\&/g')
      shim=$(printf '%s' "$BUILD_DIR/internal/runcshim/runc-shim" | sed -e 's/[\\&|]/\\&/g')
      relay=$(printf '%s' "$BUILD_DIR/internal/stdiorelay/stdio-relay" | sed -e 's/[\\&|]/\\&/g')
      sed -e "s|/var/lib/corvalod|$replacement|g" \
        -e "s|/usr/local/bin/runc-shim|$shim|g" \
        -e "s|/usr/local/bin/stdio-relay|$relay|g" "$REPO/deploy/config.toml" \
        >"$RUN_DIR/config/config.toml"
    fi
    # The lazy-image daemons' templates and (empty) credentials files that the configuration names.
    mkdir -p "$RUN_DIR/state/image-config"
    for f in "$REPO"/deploy/image/*.json; do
      [ -f "$RUN_DIR/state/image-config/$(basename "$f")" ] || install -m 0600 "$f" "$RUN_DIR/state/image-config/"
    done

    $SUDO "$BUILD_DIR/cmd/corvalod/corvalod" \
      -root "$RUN_DIR/config" \
      -socket "$SOCKET" \
      -log-file "$RUN_DIR/log/corvalod.log" \
      "$@" >>"$RUN_DIR/log/corvalod.out" 2>&1 &
    pid=$!
    # Under sudo $! is sudo's own process, which passes SIGTERM on to the daemon.
    echo "$pid" >"$PID_FILE"
    for _ in $(seq 1 100); do
      [ -S "$SOCKET" ] && break
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "corvalod did not start; see $RUN_DIR/log/corvalod.log and $RUN_DIR/log/corvalod.out" >&2
        rm -f "$PID_FILE"
        exit 1
      fi
      sleep 0.1
    done
    echo "corvalod runs (pid $pid): socket $SOCKET, state $RUN_DIR/state, log $RUN_DIR/log/corvalod.log"
    echo "client: $BUILD_DIR/cmd/corvalodctl/corvalodctl --socket $SOCKET --help"
    echo "stop it with: $0 stop"
    ;;
esac
