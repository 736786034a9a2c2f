/*
 * Finds the node's NVIDIA GPUs and leases them to sandboxes, one owner per GPU UUID. Construction
 * runs discovery, which fills devices_ and resources_, and then rebuilds leases_ from the
 * sandboxes' config.json files; if either step fails, the manager stays unhealthy and refuses
 * allocations. Acquire checks a request, records the leases and returns the spec changes,
 * including an annotation that restoreLeases can read after a restart. Release drops a sandbox's
 * leases. After construction, mu_ guards the shared state: readers share it, while Acquire and
 * Release hold it alone.
 */
#include "pkg/xpumanager/allocator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace corvalod::xpumanager {

namespace {

using errord::Error;

// Applies to the raw line without its newline: 65536 bytes pass, 65537 fail.
constexpr size_t kMaxInfoLine = 64 * 1024;
constexpr const char* kNVIDIATool = "nvidia-container-cli";

// Capitals are missing on purpose: normalizeNVIDIAModel lowers the text before it asks.
bool modelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// The writer, nvidiaSpecUpdates, and the reader, restoreLeases, both take the key from here; if
// they differed, leases would be lost at a restart.
std::string allocationAnnotationKey() {
  return config::AnnotationKey(kAllocationAnnotationName);
}

// Turns a model name into a lower-case token. " NVIDIA Tesla V100-SXM2 (16GB)" loses its prefix,
// becomes "tesla-v100-sxm2-16gb-" and ends as "tesla-v100-sxm2-16gb" after the trim.
std::string normalizeNVIDIAModel(std::string_view model) {
  std::string m = util::ToLower(util::TrimSpace(model));
  if (m.starts_with("nvidia ")) m = std::string(util::TrimSpace(std::string_view(m).substr(7)));
  std::string out;
  bool inRun = false;
  for (char c : m) {
    // A run of other characters gives one hyphen, so " (" adds a single one. Hyphens already in
    // the name are copied and do not count as part of a run: "a- b" becomes "a--b".
    if (modelChar(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  const size_t first = out.find_first_not_of("-._");
  // Nothing but punctuation was left. The empty result later makes parseNVIDIAInfo reject the
  // device as incomplete.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of("-._");
  return out.substr(first, last - first + 1);
}

// Reads "key: value" lines. A "Device Index" line opens a record that lasts until the next such
// line or the end of the output. Lines without a colon or with an unknown key are skipped, and so
// are UUID and model lines before the first index.
errord::Result<nvidiaInfo> parseNVIDIAInfo(std::string_view output) {
  nvidiaInfo info;
  std::set<uint32_t> seen;
  std::optional<Device> current;
  // Checks the open record and moves it into info.Devices; with no open record it does nothing,
  // which is the case at the first index line.
  auto close = [&]() -> Error {
    if (!current) return Error();
    Device d = std::move(*current);
    // Moving the value out does not empty the optional, so it is reset by hand; otherwise the same
    // record would be closed twice.
    current.reset();
    if (d.UUID.empty() || d.ProductModel.empty()) {
      return errord::Errorf("incomplete NVIDIA device record for index %d", d.ID);
    }
    if (!seen.insert(d.ID).second) return errord::Errorf("duplicate NVIDIA device index %d", d.ID);
    info.Devices.push_back(std::move(d));
    return Error();
  };
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view raw = output.substr(pos, end - pos);
    // On a last line without a newline this steps one past the end, which stops the loop.
    pos = end + 1;
    if (raw.size() > kMaxInfoLine) return Error::New("bufio.Scanner: token too long");
    std::string_view line = util::TrimSpace(raw);
    // Split at the first colon, so a value may contain more of them.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(util::TrimSpace(line.substr(0, colon)));
    const std::string value(util::TrimSpace(line.substr(colon + 1)));
    if (key == "Device Index") {
      if (auto err = close()) return err;
      uint32_t id = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      // The whole value must be digits: "1x" stops early, "-1" does not parse, and 4294967296 is
      // out of range for uint32_t.
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
        return errord::Errorf("parse NVIDIA device index %q: %w", value,
                              Error::New(ec == std::errc::result_out_of_range ? "value out of range"
                                                                              : "invalid syntax"));
      }
      current = Device{.ID = id};
    } else if (key == "GPU UUID") {
      if (current) current->UUID = value;
    } else if (key == "Model") {
      if (current) current->ProductModel = normalizeNVIDIAModel(value);
    } else if (key == "NVRM version") {
      info.DriverVersion = value;
    }
  }
  // No index line follows the last device, so its record is closed here.
  if (auto err = close()) return err;
  if (info.DriverVersion.empty()) return Error::New("NVIDIA discovery output has no NVRM version");
  if (info.Devices.empty()) return Error::New("NVIDIA discovery output has no GPU devices");
  return info;
}

// Compares whole trimmed lines, so 550.54 does not match 550.54.14 and headings do no harm. The
// version must not be empty, as a blank line would match it; parseNVIDIAInfo has already refused
// that case.
bool nvidiaDriverSupported(const std::string& version, std::string_view runscOutput) {
  for (const auto& line : util::Split(runscOutput, '\n')) {
    if (util::TrimSpace(line) == version) return true;
  }
  return false;
}

// Groups the device IDs by model. Devices 0 and 2 of model a and device 1 of model b give a with
// {0, 2}, then b with {1}. The ordered map keeps the models in the same order on each call.
std::vector<Resource> buildResources(const std::map<uint32_t, Device>& devices) {
  std::map<std::string, std::vector<uint32_t>> byModel;
  for (const auto& [id, d] : devices) byModel[d.ProductModel].push_back(id);
  std::vector<Resource> out;
  for (auto& [model, ids] : byModel) {
    std::sort(ids.begin(), ids.end());
    out.push_back(Resource{.Type = "gpu", .ProductModel = model, .DeviceIDs = ids});
  }
  return out;
}

runtime::SpecUpdates nvidiaSpecUpdates(const std::vector<std::string>& uuids,
                                       const std::string& recordJSON) {
  runtime::SpecUpdates u;
  std::vector<std::string> logical;
  // CUDA numbers the visible devices from zero, whatever their index on the host: two leased GPUs
  // with host indexes 2 and 5 are listed as 0,1.
  for (size_t i = 0; i < uuids.size(); ++i) logical.push_back(std::to_string(i));
  auto env = [&](const std::string& k, const std::string& v) {
    v1::KeyValue kv;
    kv.set_key(k);
    kv.set_value(v);
    u.Envs.push_back(std::move(kv));
  };
  env("NVIDIA_VISIBLE_DEVICES", util::JoinStrings(uuids, ","));
  env("NVIDIA_DRIVER_CAPABILITIES", "compute,utility");
  env("CUDA_VISIBLE_DEVICES", util::JoinStrings(logical, ","));
  // The first argument is the program's own name, as in argv; "prestart" is the actual command.
  u.Prestart.push_back(runtime::Hook{.path = "/usr/bin/nvidia-container-runtime-hook",
                                     .args = {"nvidia-container-runtime-hook", "prestart"}});
  u.Annotations[allocationAnnotationKey()] = recordJSON;
  u.RequiresHostWritableRootfs = true;
  return u;
}

// Runs a program and returns its output with an error that is empty on success. stderr is merged
// in, so callers must cope with extra lines; both parsers here skip lines they do not know.
std::pair<std::string, Error> runCommand(const util::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  util::Command cmd;
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stderr_to = util::Output::SameAsStdout();
  auto res = util::Run(ctx, cmd);
  if (!res.err) return {std::move(res.stdout_data), Error()};
  // Built before the return below moves stdout_data away, because the message quotes that output.
  Error err = errord::Errorf("%s %s: %w: %s", program, util::JoinStrings(args, " "), res.err,
                             std::string(util::TrimSpace(res.stdout_data)));
  return {std::move(res.stdout_data), err};
}

// Does not report failure to its caller: the cause is kept in reason_ and the object remains
// usable for queries. Discovery has to come first, since restoreLeases compares recorded IDs and
// UUIDs with devices_. No lock is taken because no other thread can know the object yet.
gpuManager::gpuManager(std::string runscBinary, std::string sandboxRoot, Hooks hooks)
    : runscBinary_(std::move(runscBinary)), sandboxRoot_(std::move(sandboxRoot)), hooks_(std::move(hooks)) {
  if (auto err = discoverNVIDIA()) {
    reason_ = err;
    healthy_ = false;
    logging::Infof("xpumanager: NVIDIA GPU support unavailable: %v", err);
    return;
  }
  if (auto err = restoreLeases()) {
    healthy_ = false;
    // Discovery had already filled the list. It is emptied so that no GPUs are offered while their
    // owners are uncertain.
    resources_.clear();
    reason_ = err;
    logging::Errorf("xpumanager: refusing GPU allocations after lease recovery failure: %v", err);
    return;
  }
  healthy_ = true;
  logging::Infof("xpumanager: discovered %d schedulable NVIDIA GPU(s)", devices_.size());
}

Error gpuManager::discoverNVIDIA() {
  if (runscBinary_.empty()) return Error::New("runsc runtime is not configured");
  auto tool = hooks_.lookPath(kNVIDIATool);
  if (!tool) return errord::Errorf("locate %s: %w", kNVIDIATool, tool.error());
  // One deadline covers both commands below, so a slow first one leaves less time for the second.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), nvidiaDiscoveryTimeout);
  // Calls the cancel function on every way out of the function, early returns included.
  struct canceller {
    util::CancelFunc f;
    ~canceller() { f(); }
  } release{cancel};
  auto [infoOut, infoErr] = hooks_.run(ctx, *tool, {"--load-kmods", "info"});
  if (infoErr) return errord::Errorf("discover NVIDIA devices: %w", infoErr);
  auto info = parseNVIDIAInfo(infoOut);
  if (!info) return info.error();
  auto [drivers, driversErr] = hooks_.run(ctx, runscBinary_, {"nvproxy", "list-supported-drivers"});
  if (driversErr) return errord::Errorf("list runsc nvproxy drivers: %w", driversErr);
  if (!nvidiaDriverSupported(info->DriverVersion, drivers)) {
    return errord::Errorf("NVIDIA driver %s is not supported by %s nvproxy", info->DriverVersion,
                          runscBinary_);
  }
  // Checked after the info command, which is asked to load the kernel modules and may bring these
  // nodes into being.
  for (const char* node : {"/dev/nvidiactl", "/dev/nvidia-uvm"}) {
    if (auto err = hooks_.stat(node)) {
      return errord::Errorf("required NVIDIA device %s is unavailable: %w", node, err);
    }
  }
  // The members are written only once every check has passed, so a failed discovery leaves the
  // inventory empty.
  for (auto& d : info->Devices) devices_[d.ID] = d;
  resources_ = buildResources(devices_);
  return Error();
}

// Rebuilds leases_ from the annotation in each sandbox's config.json. Anything unreadable or
// contradictory is an error and not a skipped entry, because an overlooked lease could let one GPU
// go to two sandboxes.
Error gpuManager::restoreLeases() {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(sandboxRoot_, ec);
  if (ec) {
    // No sandbox root means there are no sandboxes, and so no leases to restore.
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return errord::Errorf("read sandbox root %s: %w", sandboxRoot_, Error::FromErrno(ec.value()));
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename();
    if (name.starts_with("sbox-") && e.is_directory(ec)) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes it predictable which sandbox is named first in a
  // conflict.
  std::sort(names.begin(), names.end());
  const std::string key = allocationAnnotationKey();
  for (const auto& name : names) {
    const std::string path = sandboxRoot_ + "/" + name + "/config.json";
    auto data = util::ReadFile(path);
    if (!data) {
      // A sandbox directory without a config.json holds no recorded lease. Other read errors end
      // the recovery.
      if (errord::IsErrno(data.error(), ENOENT)) continue;
      return errord::Errorf("read XPU lease from %s: %w", path, data.error());
    }
    std::string value;
    try {
      const auto doc = nlohmann::json::parse(*data);
      if (!doc.is_object()) throw std::runtime_error("not a JSON object");
      auto ann = doc.find("annotations");
      if (ann != doc.end() && !ann->is_null()) {
        if (!ann->is_object()) throw std::runtime_error("\"annotations\" is not an object");
        auto v = ann->find(key);
        // A value that is not a string makes get throw, and the handler below reports it as a
        // parse error.
        if (v != ann->end() && !v->is_null()) value = v->get<std::string>();
      }
    } catch (const std::exception& e) {
      return errord::Errorf("parse XPU lease from %s: %w", path, Error::New(e.what()));
    }
    // No annotation, or an empty one: this sandbox has no GPU.
    if (value.empty()) continue;
    std::string sandboxID, type;
    std::vector<uint32_t> ids;
    std::vector<std::string> uuids;
    try {
      const auto rec = nlohmann::json::parse(value);
      sandboxID = rec.value("sandbox_id", "");
      type = rec.value("type", "");
      if (rec.contains("device_ids") && !rec["device_ids"].is_null()) {
        ids = rec["device_ids"].get<std::vector<uint32_t>>();
      }
      if (rec.contains("device_uuids") && !rec["device_uuids"].is_null()) {
        uuids = rec["device_uuids"].get<std::vector<std::string>>();
      }
    } catch (const std::exception& e) {
      return errord::Errorf("parse XPU allocation annotation in %s: %w", path, Error::New(e.what()));
    }
    // The record must name the directory it was found in, and the two lists must have equal length
    // because they are read in step below.
    if (sandboxID != name || type != "gpu" || ids.empty() || ids.size() != uuids.size()) {
      return errord::Errorf("invalid XPU allocation annotation in %s", path);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      auto d = devices_.find(ids[i]);
      // An index can point to another card after a hardware or driver change, so the UUID has to
      // match as well.
      if (d == devices_.end() || d->second.UUID != uuids[i]) {
        return errord::Errorf("GPU identity changed for device ID %d in %s", ids[i], path);
      }
      auto owner = leases_.find(uuids[i]);
      // Only a different owner is a conflict; a UUID repeated within one record is accepted.
      if (owner != leases_.end() && owner->second != name) {
        return errord::Errorf("GPU UUID %s is assigned to both %s and %s", uuids[i], owner->second,
                              name);
      }
      leases_[uuids[i]] = name;
    }
  }
  return Error();
}

std::vector<Resource> gpuManager::Resources() const {
  std::shared_lock lock(mu_);
  if (!healthy_) return {};
  return resources_;
}

// Leases the requested GPUs to the sandbox and returns the spec changes, or an empty optional when
// nothing is requested. All request checks come before the first write to leases_, so a refused
// request changes nothing.
errord::Result<std::optional<runtime::SpecUpdates>> gpuManager::Acquire(
    const std::string& sandbox_id, const std::vector<v1::XpuAllocation>& allocations) {
  if (allocations.empty()) return std::optional<runtime::SpecUpdates>();
  if (sandbox_id.empty()) return Error::New("sandbox ID is required for XPU allocation");
  if (allocations.size() != 1) return Error::New("exactly one XPU allocation is supported");
  const auto& a = allocations[0];
  if (util::ToLower(util::TrimSpace(a.type())) != "gpu") {
    return errord::Errorf("unsupported XPU type %q", a.type());
  }
  if (a.device_ids_size() == 0) return Error::New("XPU device IDs must not be empty");

  // Held from the ownership check through the write, so two callers cannot both find the same GPU
  // free.
  std::unique_lock lock(mu_);
  if (!healthy_) {
    if (!reason_) return Error::New("GPU support is unavailable");
    return errord::Errorf("GPU support is unavailable: %w", reason_);
  }
  std::set<uint32_t> seen;
  std::vector<uint32_t> ids;
  std::vector<std::string> uuids;
  std::string model;
  for (uint32_t id : a.device_ids()) {
    if (!seen.insert(id).second) return errord::Errorf("duplicate GPU device ID %d", id);
    auto d = devices_.find(id);
    if (d == devices_.end()) return errord::Errorf("GPU device ID %d is not in the node inventory", id);
    auto owner = leases_.find(d->second.UUID);
    // A GPU that this sandbox already holds is accepted, so the same request can be repeated.
    if (owner != leases_.end() && owner->second != sandbox_id) {
      return errord::Errorf("GPU device ID %d is already leased by sandbox %s", id, owner->second);
    }
    // ids and uuids grow together in request order, and that order sets the numbering inside the
    // sandbox: for a request of 3, 1 the logical device 0 is host device 3.
    ids.push_back(id);
    uuids.push_back(d->second.UUID);
  }
  for (uint32_t id : ids) {
    // ids[0] exists because an empty list was refused above, and operator[] adds no entries since
    // each ID was found in devices_.
    if (devices_[id].ProductModel != devices_[ids[0]].ProductModel) {
      return Error::New("all GPU devices in one allocation must have the same product model");
    }
  }
  for (const auto& u : uuids) leases_[u] = sandbox_id;
  std::string record;
  try {
    nlohmann::ordered_json rec = {
        {"sandbox_id", sandbox_id}, {"type", "gpu"}, {"device_ids", ids}, {"device_uuids", uuids}};
    // Invalid UTF-8 is replaced instead of making dump throw.
    record = rec.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    for (const auto& u : uuids) leases_.erase(u);
    return errord::Errorf("encode GPU lease: %w", Error::New(e.what()));
  }
  return std::optional<runtime::SpecUpdates>(nvidiaSpecUpdates(uuids, record));
}

// Unknown sandboxes are ignored, so a repeated release does no harm. It does not look at healthy_
// and works on an unhealthy manager too.
void gpuManager::Release(const std::string& sandbox_id) {
  if (sandbox_id.empty()) return;
  std::unique_lock lock(mu_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    // erase returns the next iterator; advancing the erased one would be undefined.
    it = it->second == sandbox_id ? leases_.erase(it) : std::next(it);
  }
}

bool gpuManager::Healthy() const {
  std::shared_lock lock(mu_);
  return healthy_;
}

Error gpuManager::Reason() const {
  std::shared_lock lock(mu_);
  return reason_;
}

// Returns a copy that maps GPU UUID to sandbox ID, so the caller can read it without the lock.
std::map<std::string, std::string> gpuManager::Leases() const {
  std::shared_lock lock(mu_);
  return leases_;
}

std::shared_ptr<Manager> New(const std::string& runscBinary, const std::string& sandboxRoot) {
  return std::make_shared<gpuManager>(
      runscBinary, sandboxRoot,
      gpuManager::Hooks{.run = runCommand,
                        .stat =
                            [](const std::string& path) -> Error {
                              // The keyword struct is required, since the function stat hides the
                              // type of the same name.
                              struct stat st;
                              if (::stat(path.c_str(), &st) != 0) {
                                return errord::Errorf("stat %s: %w", path, Error::FromErrno(errno));
                              }
                              return Error();
                            },
                        .lookPath = util::LookPath});
}

}  // namespace corvalod::xpumanager
