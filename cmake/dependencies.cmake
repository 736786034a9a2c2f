# Third-party dependencies, all from Debian 12 packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# A program linked statically (CORVALOD_STATIC on its target: the runc shim) takes the library's
# archive instead.
find_library(UUID_STATIC_LIBRARY NAMES libuuid.a)
if(UUID_STATIC_LIBRARY)
  get_target_property(CORVALOD_UUID_LIBS PkgConfig::UUID INTERFACE_LINK_LIBRARIES)
  set_target_properties(PkgConfig::UUID PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVALOD_STATIC>>,${UUID_STATIC_LIBRARY},${CORVALOD_UUID_LIBS}>")
endif()
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# Tests write layer archives with libarchive, an implementation independent of our tar reader.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Tests read and write DNS messages with libldns as an independent implementation.
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# Access control deletes connection-tracking flows over netlink.
pkg_check_modules(NFCT REQUIRED IMPORTED_TARGET libnetfilter_conntrack)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
find_package(CURL REQUIRED)
find_package(zstd CONFIG REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
# The eBPF programs are compiled for the BPF target at build time and embedded in the daemon.
find_program(CORVALOD_BPF_CLANG NAMES clang clang-14 REQUIRED)
