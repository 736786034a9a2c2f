#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need. Idempotent and non-interactive.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the compiler cache scripts/test.sh keeps on the machine, and the faster linker it uses
  ccache lld
  # libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev prometheus-cpp-dev
  liblmdb-dev libmnl-dev libarchive-dev libssl-dev uuid-dev zlib1g-dev libzstd-dev
  libcpp-httplib-dev libgoogle-perftools-dev libidn2-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  # access control deletes connection-tracking flows over netlink
  libnetfilter-conntrack-dev
  # tests: libldns encodes DNS messages and checks what the access-control DNS proxy sends
  libldns-dev
  # bench/dns_proxy_bench: dnsperf against the DNS proxy and against dnsmasq
  dnsperf dnsmasq-base
  # the eBPF datapath: clang and llvm compile it for the BPF target, libbpf loads it
  clang llvm libbpf-dev libelf-dev
  # the fuzz tier (test/fuzz): libFuzzer and the sanitizer runtimes of clang 16, whose <expected>
  # support clang 14 lacks
  clang-16 libclang-rt-16-dev
  # peers and test tools
  iproute2 iptables ipset conntrack erofs-utils xfsprogs e2fsprogs util-linux kmod procps busybox-static runc runsc
  # the Kata runtime is tested against the machine's shim v2 peer, the runc shim
  containerd
  # the image registry client's tests: a real registry, image tools, a proxy, htpasswd
  docker-registry umoci skopeo tinyproxy apache2-utils curl openssl
  # layer archive fixtures are written with Python's tarfile
  python3
  # the NAT throughput benchmark (bench/nat_bench)
  iperf3
  # the guest tier (test/guest): qemu with TCG boots Debian's kernel package, unpacked by dpkg-deb
  qemu-system-x86 dpkg gzip
)

missing=()
# grep reads all of dpkg-query's output (no -q), so that under pipefail a grep that ended first
# can never make dpkg-query's SIGPIPE count as a missing package.
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
