// fake-firecracker: a stand-in for the Firecracker VMM, for tests on a machine without KVM.
//
//   fake-firecracker --api-sock PATH --id SANDBOX_ID     ("--api-sock=PATH", "--id=ID" too)
//
// It serves the VMM's HTTP API on PATH and answers 204 to each configuration request that carries
// exactly the keys the daemon sends, 400 with a JSON "fault_message" to anything else: an unknown
// key, method or path, a missing kernel, initrd or drive file (relative paths from the working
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

enum class Kind { kString, kBool, kUInt, kObject, kArray };

struct Key {
  const char* name;
  Kind kind;
  bool required = true;
  std::optional<Json> fixed;  // the only value allowed
};

bool kindMatches(const Json& v, Kind k) {
  switch (k) {
    case Kind::kString: return v.is_string();
    case Kind::kBool: return v.is_boolean();
    case Kind::kUInt: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case Kind::kObject: return v.is_object();
    case Kind::kArray: return v.is_array();
  }
  return false;
}

// Empty when `body` is an object with exactly these keys of these kinds.
std::string checkKeys(const Json& body, std::initializer_list<Key> keys) {
  if (!body.is_object()) return "the body is not a JSON object";
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool known = false;
    for (const auto& k : keys) known = known || it.key() == k.name;
    if (!known) return "unknown field `" + it.key() + "`";
  }
  for (const auto& k : keys) {
    if (!body.contains(k.name)) {
      if (k.required) return std::string("missing field `") + k.name + "`";
      continue;
    }
    const Json& v = body[k.name];
    if (!kindMatches(v, k.kind)) return std::string("invalid type of field `") + k.name + "`";
    if (k.fixed && v != *k.fixed) {
      return std::string("unsupported value of field `") + k.name + "`: " + v.dump();
    }
  }
  return "";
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
    if (auto e = checkKeys(b, {{"kernel_image_path", Kind::kString},
                               {"initrd_path", Kind::kString},
                               {"boot_args", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    for (const char* k : {"kernel_image_path", "initrd_path"}) {
      if (!fileExists(b[k])) return fault(std::string(k) + " " + b[k].get<std::string>() + " is not a file");
    }
    boot_source_ = true;
    return {};
  }

  Answer machineConfig(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkKeys(b, {{"vcpu_count", Kind::kUInt},
                               {"mem_size_mib", Kind::kUInt},
                               {"smt", Kind::kBool, true, Json(false)},
                               {"track_dirty_pages", Kind::kBool, true, Json(true)}});
        !e.empty()) {
      return fault(e);
    }
    machine_config_ = true;
    vcpus_ = b["vcpu_count"].get<uint64_t>();
    mem_mib_ = b["mem_size_mib"].get<uint64_t>();
    return {};
  }

  Answer fsRoot(const Json& b) {
    if (started_) return notAfterStart();
    if (auto e = checkKeys(b, {{"fs_id", Kind::kString, true, Json("root")},
                               {"socket_path", Kind::kString},
                               {"tag", Kind::kString, true, Json("sandboxfs")}});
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
    if (auto e = checkKeys(b, {{"drive_id", Kind::kString},
                               {"path_on_host", Kind::kString},
                               {"is_root_device", Kind::kBool, true, Json(false)},
                               {"is_read_only", Kind::kBool},
                               {"io_engine", Kind::kString, false},
                               {"cache_type", Kind::kString, false}});
        !e.empty()) {
      return fault(e);
    }
    if (b["drive_id"] != id) return fault("drive_id does not match the path: " + id);
    // The public engines and cache types, and the two direct-I/O engines of the build the
    // runtime requires; nothing else.
    if (b.contains("io_engine")) {
      const std::string engine = b["io_engine"];
      if (engine != "Sync" && engine != "Async" && engine != "SyncDirect" && engine != "AsyncDirect") {
        return fault("invalid io_engine " + engine);
      }
    }
    if (b.contains("cache_type") && b["cache_type"] != "Unsafe" && b["cache_type"] != "Writeback") {
      return fault("invalid cache_type " + b["cache_type"].get<std::string>());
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
    if (auto e = checkKeys(b, {{"iface_id", Kind::kString, true, Json("eth0")},
                               {"host_dev_name", Kind::kString},
                               {"guest_mac", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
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
    if (auto e = checkKeys(b, {{"guest_cid", Kind::kUInt, true, Json(3)}, {"uds_path", Kind::kString}});
        !e.empty()) {
      return fault(e);
    }
    vsock_path_ = b["uds_path"];
    return {};
  }

  Answer action(const Json& b) {
    if (auto e = checkKeys(b, {{"action_type", Kind::kString, true, Json("InstanceStart")}});
        !e.empty()) {
      return fault(e);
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
    if (auto e = checkKeys(b, {{"state", Kind::kString}}); !e.empty()) return fault(e);
    if (!started_) return fault("the microVM is not running");
    const std::string state = b["state"];
    if (state != "Paused" && state != "Resumed") return fault("invalid state " + state);
    agent_->SetPaused(state == "Paused");
    paused_ = state == "Paused";
    return {};
  }

  Answer snapshotCreate(const Json& b) {
    if (auto e = checkKeys(b, {{"snapshot_type", Kind::kString},
                               {"snapshot_path", Kind::kString},
                               {"mem_file_path", Kind::kString},
                               {"deferred_sync", Kind::kBool, true, Json(true)},
                               {"fs_state_path", Kind::kString, false}});
        !e.empty()) {
      return fault(e);
    }
    const std::string type = b["snapshot_type"];
    if (type != "Full" && type != "SoftDirty" && type != "Incremental") {
      return fault("invalid snapshot_type " + type);
    }
    if (!started_) return fault("the microVM is not running");
    if (!paused_) return fault("a snapshot is taken only of a paused microVM");
    if (b.contains("fs_state_path") != has_fs_) {
      return fault(has_fs_ ? "fs_state_path is required with a virtio-fs device"
                           : "fs_state_path without a virtio-fs device");
    }
    if (type == "Incremental" && !loaded_) return fault("Incremental needs a microVM loaded from a snapshot");
    const std::string mem = b["mem_file_path"];
    const off_t size = off_t(mem_mib_) << 20;
    if (type == "Full") {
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
    if (auto e = checkKeys(b, {{"snapshot_path", Kind::kString},
                               {"mem_backend", Kind::kObject},
                               {"track_dirty_pages", Kind::kBool, true, Json(true)},
                               {"resume_vm", Kind::kBool, true, Json(true)},
                               {"network_overrides", Kind::kArray},
                               {"vsock_override", Kind::kObject},
                               {"fs_override", Kind::kObject, false}});
        !e.empty()) {
      return fault(e);
    }
    const Json& mem = b["mem_backend"];
    const bool shared = mem.is_object() && mem.value("backend_type", "") == "SharedFile";
    std::string e = shared ? checkKeys(mem, {{"backend_type", Kind::kString},
                                             {"backend_path", Kind::kString},
                                             {"source_path", Kind::kString}})
                           : checkKeys(mem, {{"backend_type", Kind::kString, true, Json("File")},
                                             {"backend_path", Kind::kString}});
    if (!e.empty()) return fault("mem_backend: " + e);
    if (b["network_overrides"].size() != 1) return fault("network_overrides: want one interface");
    e = checkKeys(b["network_overrides"][0], {{"iface_id", Kind::kString, true, Json("eth0")},
                                              {"host_dev_name", Kind::kString}});
    if (!e.empty()) return fault("network_overrides: " + e);
    e = checkKeys(b["vsock_override"], {{"uds_path", Kind::kString}});
    if (!e.empty()) return fault("vsock_override: " + e);
    if (b.contains("fs_override")) {
      e = checkKeys(b["fs_override"], {{"fs_id", Kind::kString, true, Json("root")},
                                       {"socket_path", Kind::kString},
                                       {"state_path", Kind::kString}});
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
    const std::string dev = b["network_overrides"][0]["host_dev_name"];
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
    vsock_path_ = b["vsock_override"]["uds_path"];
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
