// fake-firecracker: a stand-in for the Firecracker VMM, for tests on a machine without KVM.
//
//   fake-firecracker --api-sock PATH --id SANDBOX_ID     ("--api-sock=PATH", "--id=ID" too)
//
// It serves the VMM's HTTP API on PATH and answers 204 to each configuration request whose body
// the VMM's API accepts (its fields, their types and allowed values, the required ones present,
// and the extensions this daemon's VMM build has), 400 with a JSON "fault_message" to anything
// else: an unknown field, value, method or path, a missing kernel, initrd or drive file (relative paths from the working
// directory), a host device that is no TAP, a virtiofsd socket that does not accept, InstanceStart
// before the boot source and machine configuration, configuration after it. A virtiofsd that
// writes a line with the directory it serves when the VMM connects tells the guest agent where
// the virtio-fs sources are.
//
// After InstanceStart it listens on the vsock socket and bridges "CONNECT 52" to the fake guest
// agent (guest_agent.h), which runs the workload as a child in this process's group writing to
// this process's output. PATCH /vm "Paused" holds every agent answer until "Resumed". Shutdown
// ends the workload and the VMM exits 0. A snapshot is created only while paused: "vmstate" (this
// fake's own JSON: machine, drives, network, share), for "Full" a sparse memory file of the
// machine's size, for "SoftDirty" and "Incremental" a memory file that already has that size
// ("Incremental" only in a VMM loaded from a snapshot), and the virtio-fs state only with a share.
// A snapshot loads only into a VMM not yet configured: "vmstate" and the memory size are checked,
// a "SharedFile" back-end file is created, the network, vsock and virtio-fs overrides are taken,
// and the guest agent comes up with the recorded workload started again.
// Signals keep their default actions: SIGTERM ends it with 143. Knobs and the request log:
// knobs.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/util/strings.h"
#include "internal/util/unix_conn.h"
#include "test/fakes/firecracker/guest_agent.h"
#include "test/fakes/firecracker/knobs.h"

namespace corvalod::fakes::firecracker {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// ---- request checks ----
//
// Each body is checked against the fields of its type in the VMM's public API, as Firecracker
// deserialises it: a field it does not know is refused, each field has its documented type and,
// where the API lists them, its allowed values or range; fields that are required must be there.
// Fields the API documents but the daemon never sends are accepted as the VMM would. Beyond the
// public API the build this daemon needs has a few extensions (the virtio-fs device, more snapshot
// types and memory back-ends, deferred sync), checked the same way.

enum class Kind { kString, kBool, kInt, kObject, kArray };

struct Field {
  const char* name;
  Kind kind;
  bool required = false;
  std::vector<std::string> allowed = {};  // strings: the values allowed; empty: any
  int64_t min = INT64_MIN, max = INT64_MAX;  // integers
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kString: return "a string";
    case Kind::kBool: return "a boolean";
    case Kind::kInt: return "an integer";
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
  }
  return "";
}

bool kindMatches(const Json& v, Kind k) {
  switch (k) {
    case Kind::kString: return v.is_string();
    case Kind::kBool: return v.is_boolean();
    case Kind::kInt: return v.is_number_integer();
    case Kind::kObject: return v.is_object();
    case Kind::kArray: return v.is_array();
  }
  return false;
}

// Empty when `body` is an object whose fields all are among `fields` and pass their checks.
std::string checkFields(const Json& body, std::initializer_list<Field> fields) {
  if (!body.is_object()) return "the body is not a JSON object";
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool known = false;
    for (const auto& f : fields) known = known || it.key() == f.name;
    if (!known) return "unknown field `" + it.key() + "`";
  }
  for (const auto& f : fields) {
    if (!body.contains(f.name)) {
      if (f.required) return std::string("missing field `") + f.name + "`";
      continue;
    }
    const Json& v = body[f.name];
    if (!kindMatches(v, f.kind)) {
      return std::string("invalid type of field `") + f.name + "`: expected " + kindName(f.kind);
    }
    if (f.kind == Kind::kString && !f.allowed.empty() &&
        std::find(f.allowed.begin(), f.allowed.end(), v.get<std::string>()) == f.allowed.end()) {
      return std::string("unknown variant ") + v.dump() + " of field `" + f.name + "`";
    }
    if (f.kind == Kind::kInt) {
      const bool in_range = v.is_number_unsigned()
                                ? v.get<uint64_t>() <= uint64_t(f.max) && (f.min <= 0 || v.get<uint64_t>() >= uint64_t(f.min))
                                : v.get<int64_t>() >= f.min && v.get<int64_t>() <= f.max;
      if (!in_range) return std::string("field `") + f.name + "` is out of range: " + v.dump();
    }
  }
  return "";
}

bool isMAC(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Kills every other process of this process's group: the workload and whatever it started, as a
// powered-off guest would lose them.
void killGroupButSelf() {
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    if (::getpgid(pid) == group) ::kill(pid, SIGKILL);
  }
  ::closedir(d);
}

struct Answer {
  int status = 204;
  std::string body;
};

Answer fault(const std::string& message) {
  return {400, Json{{"fault_message", message}}.dump()};
}

class FakeVMM {
 public:
  explicit FakeVMM(std::string id) : id_(std::move(id)) {}

  Answer Handle(const std::string& method, const std::string& path, const std::string& text) {
    Json body;
    try {
      body = text.empty() ? Json() : Json::parse(text);
    } catch (const Json::exception& e) {
      return fault(std::string("invalid JSON body: ") + e.what());
    }
    std::lock_guard lock(mu_);
    const std::string route = method + " " + path;
    if (method == "PUT" && path == "/boot-source") return bootSource(body);
    if (method == "PUT" && path == "/machine-config") return machineConfig(body);
    if (method == "PUT" && path == "/fs/root") return fsRoot(body);
    if (method == "PUT" && path.starts_with("/drives/")) return drive(path.substr(8), body);
    if (method == "PUT" && path == "/network-interfaces/eth0") return network(body);
    if (method == "PUT" && path == "/vsock") return vsock(body);
    if (method == "PUT" && path == "/actions") return action(body);
    if (method == "PATCH" && path == "/vm") return vmState(body);
    if (method == "PUT" && path == "/snapshot/create") return snapshotCreate(body);
    if (method == "PUT" && path == "/snapshot/load") return snapshotLoad(body);
    return fault("invalid request: " + route);
  }

 private:
  Answer notAfterStart() { return fault("the microVM is running: configuration is closed"); }

  Answer bootSource(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkFields(b, {{"kernel_image_path", Kind::kString, true},
                                 {"initrd_path", Kind::kString},
                                 {"boot_args", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    for (const char* k : {"kernel_image_path", "initrd_path"}) {
      if (b.contains(k) && !fileExists(b[k])) {
        return fault(std::string(k) + " " + b[k].get<std::string>() + " is not a file");
      }
    }
    boot_source_ = true;
    return {};
  }

  Answer machineConfig(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkFields(b, {{"vcpu_count", Kind::kInt, true, {}, 1, 32},
                                 {"mem_size_mib", Kind::kInt, true, {}, 1},
                                 {"smt", Kind::kBool},
                                 {"track_dirty_pages", Kind::kBool},
                                 {"cpu_template", Kind::kString, false,
                                  {"C3", "T2", "T2S", "T2CL", "T2A", "V1N1", "None"}},
                                 {"huge_pages", Kind::kString, false, {"None", "Transparent", "2M"}}});
        !e.empty()) {
      return fault(e);
    }
    if (b.value("smt", false) && b["vcpu_count"] != 1 && b["vcpu_count"].get<int64_t>() % 2 != 0) {
      return fault("with smt the vCPU count must be 1 or even");
    }
    if (b.value("huge_pages", "None") == "2M" && b["mem_size_mib"].get<int64_t>() % 2 != 0) {
      return fault("with 2M huge pages the memory size must be even");
    }
    machine_config_ = true;
    dirty_tracking_ = b.value("track_dirty_pages", false);
    vcpus_ = b["vcpu_count"].get<uint64_t>();
    mem_mib_ = b["mem_size_mib"].get<uint64_t>();
    return {};
  }

  Answer fsRoot(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkFields(b, {{"fs_id", Kind::kString, true, {"root"}},
                                 {"socket_path", Kind::kString, true},
                                 {"tag", Kind::kString, true, {"sandboxfs"}}});
        !e.empty()) {
      return fault(e);
    }
    return connectShare(b["socket_path"]);
  }

  Answer connectShare(const std::string& sock) {
    auto conn = util::UnixConn::Dial(util::Background(), sock, util::Clock::now() + 2s);
    if (!conn) return fault("virtiofsd socket " + sock + " does not accept: " + conn.error().Message());
    // A fake virtiofsd names its shared directory in one line; a real one says nothing.
    conn->SetDeadline(util::Clock::now() + 2s);
    std::string line;
    while (line.size() < 4096) {
      char c;
      auto n = conn->Read(&c, 1);
      if (!n || *n == 0) {
        line.clear();
        break;
      }
      if (c == '\n') break;
      line += c;
    }
    conn->SetDeadline(std::nullopt);
    share_dir_ = line;
    virtiofsd_ = std::move(*conn);  // held for the VM's life, as the device's connection
    has_fs_ = true;
    return {};
  }

  Answer drive(const std::string& id, const Json& b) {
    if (started_) return notAfterStart();
    // io_engine: the public Sync and Async, and the two direct-I/O engines of the build the
    // runtime requires (SyncDirect, AsyncDirect); cache_type: Unsafe or Writeback.
    if (auto e = checkFields(b, {{"drive_id", Kind::kString, true},
                                 {"partuuid", Kind::kString},
                                 {"is_root_device", Kind::kBool, true},
                                 {"cache_type", Kind::kString, false, {"Unsafe", "Writeback"}},
                                 {"is_read_only", Kind::kBool},
                                 {"path_on_host", Kind::kString},
                                 {"rate_limiter", Kind::kObject},
                                 {"io_engine", Kind::kString, false, {"Sync", "Async", "SyncDirect", "AsyncDirect"}},
                                 {"socket", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    if (b["drive_id"] != id) return fault("drive_id does not match the path: " + id);
    if (b.contains("socket")) return fault("vhost-user drives are not supported here");
    // A virtio-block drive needs its file and its read-only flag.
    if (!b.contains("path_on_host") || !b.contains("is_read_only")) {
      return fault("drive " + id + ": path_on_host and is_read_only are required for a block device");
    }
    const std::string host = b["path_on_host"];
    if (!fileExists(host)) return fault("drive " + id + ": " + host + " is not a file");
    AgentDrive d{id, b["is_read_only"].get<bool>()};
    for (auto& existing : drives_) {
      if (existing.id == id) {
        existing = d;
        return {};
      }
    }
    drives_.push_back(d);
    return {};
  }

  Answer network(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkFields(b, {{"iface_id", Kind::kString, true},
                                 {"host_dev_name", Kind::kString, true},
                                 {"guest_mac", Kind::kString},
                                 {"mtu", Kind::kInt, false, {}, 68, 65535},
                                 {"rx_rate_limiter", Kind::kObject},
                                 {"tx_rate_limiter", Kind::kObject}});
        !e.empty()) {
      return fault(e);
    }
    if (b["iface_id"] != "eth0") return fault("iface_id does not match the path: eth0");
    if (b.contains("guest_mac") && !isMAC(b["guest_mac"])) return fault("invalid guest_mac " + b["guest_mac"].dump());
    const std::string dev = b["host_dev_name"];
    struct stat st;
    if (dev.empty() || dev.find('/') != std::string::npos ||
        ::stat(("/sys/class/net/" + dev + "/tun_flags").c_str(), &st) != 0) {
      return fault("host device " + dev + " is not a TAP device");
    }
    tap_ = dev;
    return {};
  }

  Answer vsock(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkFields(b, {{"guest_cid", Kind::kInt, true, {}, 3, UINT32_MAX},
                                 {"uds_path", Kind::kString, true},
                                 {"vsock_id", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    vsock_path_ = b["uds_path"];
    return {};
  }

  Answer action(const Json& b) {
    if (auto e = checkFields(b, {{"action_type", Kind::kString, true,
                                  {"FlushMetrics", "InstanceStart", "SendCtrlAltDel"}}});
        !e.empty()) {
      return fault(e);
    }
    if (b["action_type"] == "FlushMetrics") return fault("the metrics system is not configured");
    if (b["action_type"] == "SendCtrlAltDel") {
      return started_ ? Answer{} : fault("the microVM is not running");
    }
    if (started_) return fault("the microVM is already running");
    if (!boot_source_ || !machine_config_) {
      return fault("InstanceStart needs the boot source and the machine configuration");
    }
    if (auto a = startAgent(); a.status != 204) return a;
    started_ = true;
    return {};
  }

  Answer startAgent() {
    AgentOptions opts{.id = id_, .drives = drives_, .has_fs_device = has_fs_,
                      .share_dir = share_dir_, .on_shutdown = [] { ::_exit(0); }};
    agent_ = std::make_unique<FakeGuestAgent>(std::move(opts));
    if (!vsock_path_.empty()) {
      const auto up_at = util::Clock::now() +
                         std::chrono::milliseconds(LoadKnobs(id_).agent_listen_delay_ms);
      auto bridge = VsockBridge::Start(vsock_path_, agent_.get(), id_,
                                       [up_at] { return util::Clock::now() >= up_at; });
      if (!bridge) return fault("vsock: " + bridge.error().Message());
      bridge_ = std::move(*bridge);
    }
    return {};
  }

  Answer vmState(const Json& b) {
    if (auto e = checkFields(b, {{"state", Kind::kString, true, {"Paused", "Resumed"}}}); !e.empty()) {
      return fault(e);
    }
    if (!started_) return fault("the microVM is not running");
    const std::string state = b["state"];
    agent_->SetPaused(state == "Paused");
    paused_ = state == "Paused";
    return {};
  }

  Answer snapshotCreate(const Json& b) {
    // snapshot_type: the public Full and Diff, and this build's SoftDirty and Incremental;
    // deferred_sync and fs_state_path are this build's too.
    if (auto e = checkFields(b, {{"snapshot_type", Kind::kString, false, {"Full", "Diff", "SoftDirty", "Incremental"}},
                                 {"snapshot_path", Kind::kString, true},
                                 {"mem_file_path", Kind::kString, true},
                                 {"version", Kind::kString},
                                 {"deferred_sync", Kind::kBool},
                                 {"fs_state_path", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    const std::string type = b.value("snapshot_type", "Full");
    if (type != "Full" && !dirty_tracking_) return fault(type + " snapshots need dirty page tracking");
    if (!started_) return fault("the microVM is not running");
    if (!paused_) return fault("a snapshot is taken only of a paused microVM");
    if (b.contains("fs_state_path") != has_fs_) {
      return fault(has_fs_ ? "fs_state_path is required with a virtio-fs device"
                           : "fs_state_path without a virtio-fs device");
    }
    if (type == "Incremental" && !loaded_) return fault("Incremental needs a microVM loaded from a snapshot");
    const std::string mem = b["mem_file_path"];
    const off_t size = off_t(mem_mib_) << 20;
    if (type == "Full" || type == "Diff") {
      const int fd = ::open(mem.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, size) != 0) {
        if (fd >= 0) ::close(fd);
        return fault("memory file " + mem + ": " + std::strerror(errno));
      }
      ::close(fd);
    } else {
      struct stat st;
      if (::stat(mem.c_str(), &st) != 0 || st.st_size != size) {
        return fault(type + " needs the memory file " + mem + " at the machine's size");
      }
    }
    Json drives = Json::array();
    for (const auto& d : drives_) drives.push_back({{"id", d.id}, {"read_only", d.read_only}});
    const Json state{{"machine", {{"vcpu_count", vcpus_}, {"mem_size_mib", mem_mib_}}},
                     {"drives", drives},
                     {"network", tap_},
                     {"vsock", vsock_path_},
                     {"share", has_fs_},
                     {"type", type},
                     {"workload", agent_->ConfigurePayload()}};
    if (!writeFile(b["snapshot_path"], state.dump())) return fault("cannot write the snapshot");
    if (has_fs_ && !writeFile(b["fs_state_path"], "virtio-fs state\n")) {
      return fault("cannot write the virtio-fs state");
    }
    return {};
  }

  static bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
  }

  Answer snapshotLoad(const Json& b) {
    // mem_backend: the public File and Uffd, and this build's SharedFile with its source_path;
    // fs_override is this build's too.
    if (auto e = checkFields(b, {{"snapshot_path", Kind::kString, true},
                                 {"mem_file_path", Kind::kString},
                                 {"mem_backend", Kind::kObject},
                                 {"enable_diff_snapshots", Kind::kBool},
                                 {"track_dirty_pages", Kind::kBool},
                                 {"resume_vm", Kind::kBool},
                                 {"network_overrides", Kind::kArray},
                                 {"vsock_override", Kind::kObject},
                                 {"clock_realtime", Kind::kBool},
                                 {"fs_override", Kind::kObject}});
        !e.empty()) {
      return fault(e);
    }
    if (b.contains("mem_file_path") == b.contains("mem_backend")) {
      return fault("exactly one of mem_backend and mem_file_path is required");
    }
    const Json mem = b.contains("mem_backend") ? b["mem_backend"]
                                               : Json{{"backend_type", "File"}, {"backend_path", b["mem_file_path"]}};
    std::string e = checkFields(mem, {{"backend_type", Kind::kString, true, {"File", "Uffd", "SharedFile"}},
                                      {"backend_path", Kind::kString, true},
                                      {"source_path", Kind::kString}});
    if (!e.empty()) return fault("mem_backend: " + e);
    if (mem["backend_type"] == "Uffd") return fault("mem_backend: the Uffd back-end is not supported here");
    const bool shared = mem["backend_type"] == "SharedFile";
    if (shared != mem.contains("source_path")) {
      return fault("mem_backend: source_path goes with the SharedFile back-end and only with it");
    }
    std::string tap_override, vsock_override;
    if (b.contains("network_overrides")) {
      for (const auto& o : b["network_overrides"]) {
        e = checkFields(o, {{"iface_id", Kind::kString, true}, {"host_dev_name", Kind::kString, true}});
        if (!e.empty()) return fault("network_overrides: " + e);
        if (o["iface_id"] != "eth0") return fault("network_overrides: no interface " + o["iface_id"].dump());
        tap_override = o["host_dev_name"];
      }
    }
    if (b.contains("vsock_override")) {
      e = checkFields(b["vsock_override"], {{"uds_path", Kind::kString, true}});
      if (!e.empty()) return fault("vsock_override: " + e);
      vsock_override = b["vsock_override"]["uds_path"];
    }
    if (b.contains("fs_override")) {
      e = checkFields(b["fs_override"], {{"fs_id", Kind::kString, true, {"root"}},
                                         {"socket_path", Kind::kString, true},
                                         {"state_path", Kind::kString, true}});
      if (!e.empty()) return fault("fs_override: " + e);
    }
    if (started_ || boot_source_ || machine_config_ || !drives_.empty()) {
      return fault("a snapshot loads only into a fresh microVM");
    }
    Json state;
    try {
      std::ifstream in(b["snapshot_path"].get<std::string>());
      std::stringstream ss;
      ss << in.rdbuf();
      state = Json::parse(ss.str());
      if (!state.is_object() || !state.contains("machine")) throw std::runtime_error("no machine");
    } catch (const std::exception&) {
      return fault("snapshot_path is not a snapshot of this VMM");
    }
    const uint64_t mib = state["machine"].value("mem_size_mib", uint64_t(0));
    const std::string source = shared ? mem["source_path"] : mem["backend_path"];
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || uint64_t(st.st_size) != mib << 20) {
      return fault("memory file " + source + " does not have the snapshot's size");
    }
    if (shared) {
      const std::string live = mem["backend_path"];
      const int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, off_t(mib << 20)) != 0) {
        if (fd >= 0) ::close(fd);
        return fault("backend_path " + live + ": " + std::strerror(errno));
      }
      ::close(fd);
    }
    const std::string dev = tap_override.empty() ? state.value("network", "") : tap_override;
    if (dev.empty() || dev.find('/') != std::string::npos ||
        ::stat(("/sys/class/net/" + dev + "/tun_flags").c_str(), &st) != 0) {
      return fault("host device " + dev + " is not a TAP device");
    }
    if (b.contains("fs_override") != state.value("share", false)) {
      return fault("the snapshot's virtio-fs device and fs_override disagree");
    }
    if (b.contains("fs_override")) {
      if (!fileExists(b["fs_override"]["state_path"])) return fault("fs_override: state_path is not a file");
      if (auto a = connectShare(b["fs_override"]["socket_path"]); a.status != 204) return a;
    }
    tap_ = dev;
    vsock_path_ = vsock_override.empty() ? state.value("vsock", "") : vsock_override;
    dirty_tracking_ = b.value("track_dirty_pages", b.value("enable_diff_snapshots", false));
    vcpus_ = state["machine"].value("vcpu_count", uint64_t(0));
    mem_mib_ = mib;
    for (const auto& d : state.value("drives", Json::array())) {
      drives_.push_back({d.value("id", ""), d.value("read_only", false)});
    }
    if (auto a = startAgent(); a.status != 204) return a;
    started_ = true;
    loaded_ = true;
    const std::string workload = state.value("workload", "");
    if (!workload.empty()) {
      if (auto err = agent_->Restart(workload)) return fault("resume the workload: " + err.Message());
    }
    // Without resume_vm the loaded microVM stays paused.
    paused_ = !b.value("resume_vm", false);
    agent_->SetPaused(paused_);
    return {};
  }

  const std::string id_;
  std::mutex mu_;  // serialises the configuration requests
  bool boot_source_ = false;
  bool machine_config_ = false;
  bool started_ = false;
  bool has_fs_ = false;
  bool paused_ = false;
  bool loaded_ = false;
  bool dirty_tracking_ = false;
  uint64_t vcpus_ = 0;
  uint64_t mem_mib_ = 0;
  std::string tap_;
  std::string share_dir_;
  util::UnixConn virtiofsd_;
  std::vector<AgentDrive> drives_;
  std::string vsock_path_;
  std::unique_ptr<FakeGuestAgent> agent_;
  std::unique_ptr<VsockBridge> bridge_;
};

int usage(const char* why) {
  std::fprintf(stderr, "fake-firecracker: %s\nusage: fake-firecracker --api-sock PATH --id ID\n", why);
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string api_sock, id;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string* target = nullptr;
    for (auto [flag, dest] : {std::pair{"--api-sock", &api_sock}, std::pair{"--id", &id}}) {
      const std::string f = flag;
      if (a == f || a == "-" + f.substr(2)) {
        if (i + 1 >= argc) return usage(("flag needs an argument: " + a).c_str());
        target = dest;
        *target = argv[++i];
      } else if (a.starts_with(f + "=")) {
        target = dest;
        *target = a.substr(f.size() + 1);
      }
    }
    if (target == nullptr) return usage(("unknown argument " + a).c_str());
  }
  if (api_sock.empty() || id.empty()) return usage("--api-sock and --id are required");

  // Default signal actions whatever the starter left, unless a knob says otherwise.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  const Knobs start_knobs = LoadKnobs(id);
  if (start_knobs.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  if (start_knobs.no_api_socket) {
    for (;;) ::pause();
  }

  FakeVMM vmm(id);
  std::mutex seen_mu;
  std::map<std::string, int> seen;  // guarded by seen_mu; requests per route, for "once" knobs
  httplib::Server server;
  // Every method and path comes here; the body has been read by then.
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string route = req.method + " " + req.path;
    nlohmann::ordered_json logged_body;
    try {
      logged_body = req.body.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
      logged_body = req.body;
    }
    AppendLog({{"id", id}, {"kind", "api"}, {"method", req.method}, {"path", req.path},
               {"body", logged_body}});
    const Knobs knobs = LoadKnobs(id);
    // PATCH /vm knobs may name the state: "PATCH /vm Resumed".
    std::string key = route;
    if (route == "PATCH /vm" && logged_body.is_object() && logged_body.contains("state") &&
        logged_body["state"].is_string() &&
        knobs.api.contains(route + " " + logged_body["state"].get<std::string>())) {
      key = route + " " + logged_body["state"].get<std::string>();
    }
    Behaviour b;
    if (auto it = knobs.api.find(key); it != knobs.api.end()) b = it->second;
    if (b.once) {
      std::lock_guard lock(seen_mu);
      if (seen[key]++ > 0) b.status.reset();
    }
    if (b.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
    while (!b.hold_until.empty() && ::access(b.hold_until.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (b.hang) {
      for (;;) ::pause();
    }
    Answer a = b.status ? Answer{*b.status, b.body} : vmm.Handle(req.method, req.path, req.body);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  };
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Post(".*", handler);
  server.Get(".*", handler);
  server.Delete(".*", handler);
  // The logger runs once the answer has been written, the moment to leave after it.
  server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    const Knobs knobs = LoadKnobs(id);
    if (!knobs.exit_after.empty() && knobs.exit_after == req.method + " " + req.path) {
      killGroupButSelf();
      ::_exit(knobs.exit_code);
    }
  });
  server.set_address_family(AF_UNIX);
  if (!server.bind_to_port(api_sock, 80)) {
    std::fprintf(stderr, "fake-firecracker: cannot listen on %s\n", api_sock.c_str());
    return 1;
  }
  server.listen_after_bind();
  return 1;
}

}  // namespace corvalod::fakes::firecracker

int main(int argc, char** argv) { return corvalod::fakes::firecracker::Main(argc, argv); }
