/*
 * Starts each sandbox's command as a host process and keeps it in a map by id until Delete or the
 * destructor takes it out. Start builds the argument list, spawns the process, writes its record
 * when a state directory is set, then hands the child to a reaper thread. That thread blocks until
 * the process ends, stores the exit under mu_ and notifies cv_, on which Wait sleeps. The
 * constructor gives recorded processes that still run a reaper of the same kind. Since a reaper
 * takes mu_, it must be joined with mu_ released.
 */
#include "test/fakes/standin_handler.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <utility>

#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "pkg/errord/format.h"

namespace corvalod::fakes {
namespace {

std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

util::Output OutputFor(const std::string& path) {
  if (path.empty() || path == "/dev/null") return util::Output::Null();
  // Appending keeps what an earlier run wrote to the same path.
  return util::Output::File(path, /*append=*/true);
}

// The start time of `pid` in clock ticks since boot (field 22 of its stat file), 0 when the
// process does not exist: with the pid it names one process across pid reuse.
uint64_t ProcStartTime(pid_t pid) {
  auto stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name sits in parentheses and may itself hold spaces or ")", so only the last ")"
  // is a reliable anchor. In "42 (a) b) S 1 ..." the text after it begins with "S", field 3.
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat->substr(paren + 1));
  std::string field;
  // Fields 3.. follow the command name; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// Six bytes 02 fc 0a 4d 00 02 give "02:fc:0a:4d:00:02"; an empty address gives an empty string.
std::string FormatMAC(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    out += errord::Sprintf(i == 0 ? "%02x" : ":%02x", mac[i]);
  }
  return out;
}

}  // namespace

StandinHandler::StandinHandler(std::shared_ptr<const runtime::OciLoader> loader)
    : StandinHandler(std::move(loader), Options{}) {}

StandinHandler::StandinHandler(std::shared_ptr<const runtime::OciLoader> loader, Options options)
    : loader_(std::move(loader)), options_(std::move(options)) {
  if (!options_.stateDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.stateDir, ec);
    // Adoption starts threads that use mu_ and cv_, so it belongs in the constructor body, where
    // the members already exist.
    adoptRecorded();
  }
}

// An adopted child is signalled through its pidfd, which stays bound to that one process even
// after the pid is reused.
errord::Error StandinHandler::Child::signal(int sig) const {
  if (process) return process->Signal(sig);
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) != 0) {
    return errord::Error::FromErrno(errno);
  }
  return {};
}

// adoptRecorded reverses this by taking the file's stem as the id. Only the last extension is cut,
// so "a.b.pid" gives back "a.b".
std::string StandinHandler::recordPath(const std::string& id) const {
  return options_.stateDir + "/" + id + ".pid";
}

void StandinHandler::adoptRecorded() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.stateDir, ec)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".pid") continue;
    const std::string id = entry.path().stem().string();
    auto text = util::ReadFile(path);
    long long pid = 0;
    unsigned long long started = 0;
    // The start time must match as well as the pid. A record "<live pid> 1" fails here when that
    // process started at another tick.
    bool alive = text && std::sscanf(text->c_str(), "%lld %llu", &pid, &started) == 2 && pid > 0 &&
                 ProcStartTime(static_cast<pid_t>(pid)) == started;
    util::UniqueFd fd;
    if (alive) {
      if (auto opened = util::OpenPidfd(static_cast<pid_t>(pid))) fd = std::move(*opened);
    }
    // Looked at again once the descriptor holds the process: it may have ended (and its pid been
    // reused) after the first look.
    if (!fd.Valid() || ProcStartTime(static_cast<pid_t>(pid)) != started) {
      std::filesystem::remove(path, ec);
      continue;
    }
    auto child = std::make_shared<Child>();
    child->pid = static_cast<pid_t>(pid);
    child->pidfd = std::move(fd);
    // The time of adoption, since the record holds only the pid and its start tick.
    child->created = NowRFC3339();
    std::lock_guard lock(mu_);
    child->reaper = std::jthread([this, child] { reap(child); });
    children_[id] = child;
  }
}

errord::Result<std::vector<std::string>> StandinHandler::guestCommand(
    const runtime::StartConfig& config, std::vector<std::string> args) const {
  const auto& net = config.Network;
  // An empty endpoint type is accepted as TAP; any other type is refused.
  if (!net || !net->Interface || net->Interface->Name.empty() ||
      (!net->EndpointType.empty() &&
       net->EndpointType != networkmanager::kEndpointTypeTap)) {
    return errord::Unexpected(
        errord::Errorf("sandbox %s has no TAP endpoint for the stand-in guest", config.ID));
  }
  int prefix = 0;
  for (uint8_t b : net->Mask) prefix += std::popcount(b);
  std::vector<std::string> out = {options_.guestProgram, "--tap", net->Interface->Name,
                                  "--address", net->Ip + "/" + std::to_string(prefix)};
  if (auto mac = net->GuestHardwareAddr(); !mac.empty()) {
    out.insert(out.end(), {"--mac", FormatMAC(mac)});
  }
  if (!net->Gateway.empty()) out.insert(out.end(), {"--gateway", net->Gateway});
  if (net->Interface->MTU > 0) {
    out.insert(out.end(), {"--mtu", std::to_string(net->Interface->MTU)});
  }
  out.push_back("--");
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

StandinHandler::~StandinHandler() {
  std::map<std::string, std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mu_);
    // The map is emptied under the lock but the children are joined outside it, because reap needs
    // mu_ to finish.
    children.swap(children_);
  }
  for (auto& [id, child] : children) {
    (void)child->signal(SIGKILL);
    // The join must come before the members are destroyed, as the reaper still uses mu_ and cv_.
    if (child->reaper.joinable()) child->reaper.join();
    if (!options_.stateDir.empty()) {
      std::error_code ec;
      std::filesystem::remove(recordPath(id), ec);
    }
  }
}

void StandinHandler::SetStartError(errord::Error err) {
  std::lock_guard lock(mu_);
  startErr_ = std::move(err);
}

void StandinHandler::SetDeleteError(errord::Error err) {
  std::lock_guard lock(mu_);
  deleteErr_ = std::move(err);
}

// Wait reads the delay after the exit is known, so a change also reaches a Wait that is still
// blocked.
void StandinHandler::SetWaitDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  waitDelay_ = delay;
}

// Delete reads the delay as it begins, so a Delete already sleeping keeps the old one.
void StandinHandler::SetDeleteDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  deleteDelay_ = delay;
}

void StandinHandler::SetStartHook(std::function<void(const runtime::StartConfig&)> hook) {
  std::lock_guard lock(mu_);
  startHook_ = std::move(hook);
}

std::vector<std::string> StandinHandler::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Counts attempts, including those that failed or named an unknown id.
int StandinHandler::DeleteCalls(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = deleteCalls_.find(id);
  return it == deleteCalls_.end() ? 0 : it->second;
}

// Delete leaves configs_ alone, so the configuration can still be read after the sandbox is gone.
std::optional<runtime::StartConfig> StandinHandler::StartConfigOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = configs_.find(id);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// The pid stays available after the process has exited, until the sandbox is deleted.
int64_t StandinHandler::PidOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = children_.find(id);
  return it == children_.end() ? 0 : it->second->pid;
}

bool StandinHandler::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return children_.contains(id);
}

bool StandinHandler::AwaitDeleteCalls(const std::string& id, int n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Reapers notify cv_ too, so the count is checked again on each wakeup.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = deleteCalls_.find(id);
    return it != deleteCalls_.end() && it->second >= n;
  });
}

errord::Error StandinHandler::Start(const util::Context& ctx, const runtime::StartConfig& config) {
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the checks, so a Start that fails still shows up in calls().
    calls_.push_back("Start " + config.ID);
    if (startErr_) return startErr_;
    // A child that has exited but was not deleted still occupies its id.
    if (children_.contains(config.ID)) {
      return errord::Errorf("sandbox %s: %w", config.ID, errord::Error(errord::ErrAlreadyExists));
    }
  }
  if (auto err = ctx.Err()) return err;

  std::vector<std::string> args = config.Command;
  if (loader_) {
    runtime::OciLoadOptions options;
    options.SandboxID = config.ID;
    options.Config = config;
    options.CgroupPath = config.CgroupPath;
    auto bundle = loader_->GenerateOci(options);
    if (!bundle) return errord::Errorf("generate bundle of %s: %w", config.ID, bundle.error());
    // The configured command wins; the specification's arguments only fill in for an empty one.
    if (args.empty() && bundle->Spec.process) args = bundle->Spec.process->args;
  }
  // Has to precede the guest wrapping, after which the list is never empty.
  if (args.empty()) return errord::Errorf("sandbox %s has no command", config.ID);
  if (!options_.guestProgram.empty()) {
    auto guest = guestCommand(config, std::move(args));
    if (!guest) return guest.error();
    args = std::move(*guest);
  }

  util::Command cmd;
  cmd.args = std::move(args);
  std::vector<std::string> env;
  env.reserve(config.Envs.size());
  for (const auto& kv : config.Envs) env.push_back(kv.key() + "=" + kv.value());
  cmd.env = std::move(env);
  if (!config.Rootfs.empty()) {
    // Plain concatenation: Rootfs "/r" with Cwd "/app" gives "/r/app", so Cwd needs its leading
    // slash.
    std::string dir = config.Rootfs + (config.Cwd.empty() ? "/" : config.Cwd);
    if (IsDirectory(dir)) cmd.dir = dir;
  }
  cmd.stdout_to = OutputFor(config.Stdout);
  // When both streams name one file, stderr shares stdout's target instead of opening the path a
  // second time. Two empty paths fall through to OutputFor, which discards.
  cmd.stderr_to = config.Stderr == config.Stdout && !config.Stdout.empty()
                      ? util::Output::SameAsStdout()
                      : OutputFor(config.Stderr);
  cmd.setsid = true;

  // The child outlives the request: it belongs to the handler, not to the caller's context.
  auto process = util::Start(util::Background(), cmd);
  if (!process) return errord::Errorf("start sandbox %s: %w", config.ID, process.error());

  auto child = std::make_shared<Child>();
  child->process = std::move(*process);
  child->pid = child->process->Pid();
  child->created = NowRFC3339();
  if (!options_.stateDir.empty()) {
    const std::string record =
        errord::Sprintf("%d %d\n", child->pid, ProcStartTime(child->pid));
    // Written before the child is published, so a failure can be undone here: the child is killed
    // and waited for, leaving neither an unrecorded process nor a zombie.
    if (auto err = util::AtomicReplaceFile(recordPath(config.ID), record, 0644)) {
      (void)child->process->Signal(SIGKILL);
      (void)child->process->Wait(util::Background());
      return errord::Errorf("record sandbox %s: %w", config.ID, err);
    }
  }
  std::function<void(const runtime::StartConfig&)> hook;
  {
    std::lock_guard lock(mu_);
    // Started under mu_, so Delete cannot find the child before its reaper is set, and a command
    // that ends at once cannot publish its exit before the map holds it.
    child->reaper = std::jthread([this, child] { reap(child); });
    children_[config.ID] = child;
    configs_[config.ID] = config;
    hook = startHook_;
  }
  // Called on a copy with mu_ released, so the hook may call back into the handler without
  // deadlock.
  if (hook) hook(config);
  return {};
}

// Blocks without mu_ while the process runs, so other calls go on, and takes the lock just to
// publish the exit.
void StandinHandler::reap(std::shared_ptr<Child> child) {
  runtime::Exit exit;
  if (!child->process) {
    struct pollfd pfd = {child->pidfd.Get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends; a poll interrupted by a signal is repeated.
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    exit.ExitedAt = std::chrono::system_clock::now();
    exit.ExitCode = 255;
    std::lock_guard lock(mu_);
    child->exit = exit;
    cv_.notify_all();
    return;
  }
  auto status = child->process->Wait(util::Background());
  exit.ExitedAt = std::chrono::system_clock::now();
  if (status) {
    // Follows the shell's convention: death by SIGKILL (9) is reported as 128 + 9 = 137.
    exit.ExitCode = status->signal != 0 ? 128 + status->signal : status->exit_code;
  } else {
    exit.ExitCode = 255;
  }
  std::lock_guard lock(mu_);
  child->exit = exit;
  cv_.notify_all();
}

errord::Result<runtime::Exit> StandinHandler::Wait(const util::Context& ctx,
                                                   const std::string& id) {
  std::unique_lock lock(mu_);
  calls_.push_back("Wait " + id);
  auto it = children_.find(id);
  if (it == children_.end()) {
    return errord::Unexpected(errord::Errorf("sandbox %s: %w", id, errord::Error(errord::ErrNotFound)));
  }
  // This reference keeps the child alive if Delete erases it from the map during the wait, which
  // would also invalidate `it`.
  auto child = it->second;
  if (!ctx.Wait(cv_, lock, [&] { return child->exit.has_value(); })) {
    return errord::Unexpected(ctx.Err());
  }
  const runtime::Exit exit = *child->exit;
  const auto delay = waitDelay_;
  // The delay is slept without the lock, so it does not hold up other calls. If the context ends
  // meanwhile, its error is returned in place of the exit.
  lock.unlock();
  if (delay.count() > 0) {
    if (auto err = ctx.Sleep(std::chrono::duration_cast<util::Clock::duration>(delay))) {
      return errord::Unexpected(err);
    }
  }
  return exit;
}

errord::Result<std::vector<runtime::State>> StandinHandler::List(const util::Context&) {
  std::lock_guard lock(mu_);
  std::vector<runtime::State> out;
  for (const auto& [id, child] : children_) {
    runtime::State state;
    state.ID = id;
    state.InitProcessPid = child->pid;
    // An exited child stays listed as stopped until it is deleted.
    state.Status = std::string(child->exit ? runtime::kStatusStopped : runtime::kStatusRunning);
    state.Created = child->created;
    out.push_back(std::move(state));
  }
  return out;
}

errord::Error StandinHandler::Delete(const util::Context& ctx, const std::string& id) {
  std::chrono::nanoseconds delay;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("Delete " + id);
    ++deleteCalls_[id];
    cv_.notify_all();
    if (deleteErr_) return deleteErr_;
    delay = deleteDelay_;
  }
  if (delay.count() > 0) {
    // An error here leaves the sandbox in the map, so Delete can be called again.
    if (auto err = ctx.Sleep(std::chrono::duration_cast<util::Clock::duration>(delay))) return err;
  }
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    // Looked up after the delay: if another Delete took the child meanwhile, this one reports not
    // found.
    auto it = children_.find(id);
    if (it == children_.end()) {
      return errord::Errorf("sandbox %s: %w", id, errord::Error(errord::ErrNotFound));
    }
    child = it->second;
    // Erasing under the lock gives the child to one Delete alone, so its reaper is not joined
    // twice. A Wait already in progress holds its own reference and wakes when the reaper records
    // the exit.
    children_.erase(it);
  }
  (void)child->signal(SIGKILL);
  if (child->reaper.joinable()) child->reaper.join();
  if (!options_.stateDir.empty()) {
    std::error_code ec;
    // Removed once the process is reaped, so a later handler finds no record to adopt.
    std::filesystem::remove(recordPath(id), ec);
  }
  return {};
}

runtime::SandboxDefaults StandinHandler::SandboxDefaults() const {
  return runtime::LoaderSandboxDefaults(loader_.get());
}

}  // namespace corvalod::fakes
