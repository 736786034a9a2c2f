// The OCI runtime specification document ("config.json") as the daemon reads and writes it.
//
// Every record is a plain value: nested records are std::optional, lists std::vector and maps
// std::map (written in ascending key order). Copying a record therefore copies the whole tree; a
// copy shares nothing with its source and can be edited freely. Member names are the document's
// own JSON member names, declared in the order in which they are written.
//
// JSON form: a member is left out when it is empty (false, 0, "", an empty list or map, an absent
// record) unless the document always writes it; a std::optional scalar is written whenever it is
// present, 0 included. Reading ignores members the model lacks, and treats null as absent.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

// GNU dialects predefine `linux` as 1, which would break the member of that name below.
#ifdef linux
#undef linux
#endif

namespace corvalod::runtime {

// Texts that carry the standard's values.
using Arch = std::string;
using LinuxNamespaceType = std::string;
using LinuxSeccompAction = std::string;
using LinuxSeccompFlag = std::string;
using LinuxSeccompOperator = std::string;
using LinuxPersonalityDomain = std::string;
using LinuxPersonalityFlag = std::string;

using StringMap = std::map<std::string, std::string>;

struct Box {
  uint64_t height = 0;  // always
  uint64_t width = 0;   // always
  bool operator==(const Box&) const = default;
};

struct User {
  uint32_t uid = 0;  // always
  uint32_t gid = 0;  // always
  std::optional<uint32_t> umask;
  std::vector<uint32_t> additionalGids;
  std::string username;
  bool operator==(const User&) const = default;
};

struct LinuxCapabilities {
  std::vector<std::string> bounding;
  std::vector<std::string> effective;
  std::vector<std::string> inheritable;
  std::vector<std::string> permitted;
  std::vector<std::string> ambient;
  bool operator==(const LinuxCapabilities&) const = default;
};

struct POSIXRlimit {
  std::string type;   // always
  uint64_t hard = 0;  // always
  uint64_t soft = 0;  // always
  bool operator==(const POSIXRlimit&) const = default;
};

struct Process {
  bool terminal = false;
  std::optional<Box> consoleSize;
  User user;  // always
  std::vector<std::string> args;
  std::string commandLine;
  std::vector<std::string> env;  // each "NAME=value"
  std::string cwd;               // always
  std::optional<LinuxCapabilities> capabilities;
  std::vector<POSIXRlimit> rlimits;
  bool noNewPrivileges = false;
  std::string apparmorProfile;
  std::optional<int64_t> oomScoreAdj;
  std::string selinuxLabel;
  bool operator==(const Process&) const = default;
};

struct Root {
  std::string path;  // always
  bool readonly = false;
  bool operator==(const Root&) const = default;
};

// A mount of the specification (not the API's Mount message).
struct Mount {
  std::string destination;  // always
  std::string type;
  std::string source;
  std::vector<std::string> options;
  bool operator==(const Mount&) const = default;
};

struct Hook {
  std::string path;  // always
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<int64_t> timeout;  // seconds
  bool operator==(const Hook&) const = default;
};

struct Hooks {
  std::vector<Hook> prestart;
  std::vector<Hook> createRuntime;
  std::vector<Hook> createContainer;
  std::vector<Hook> startContainer;
  std::vector<Hook> poststart;
  std::vector<Hook> poststop;
  bool operator==(const Hooks&) const = default;
};

struct LinuxIDMapping {
  uint32_t containerID = 0;  // always
  uint32_t hostID = 0;       // always
  uint32_t size = 0;         // always
  bool operator==(const LinuxIDMapping&) const = default;
};

struct LinuxNamespace {
  LinuxNamespaceType type;  // always
  std::string path;
  bool operator==(const LinuxNamespace&) const = default;
};

struct LinuxDevice {
  std::string path;   // always
  std::string type;   // always
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  std::optional<uint32_t> fileMode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  bool operator==(const LinuxDevice&) const = default;
};

struct LinuxDeviceCgroup {
  bool allow = false;  // always
  std::string type;
  std::optional<int64_t> major;
  std::optional<int64_t> minor;
  std::string access;
  bool operator==(const LinuxDeviceCgroup&) const = default;
};

struct LinuxMemory {
  std::optional<int64_t> limit;
  std::optional<int64_t> reservation;
  std::optional<int64_t> swap;
  std::optional<int64_t> kernel;
  std::optional<int64_t> kernelTCP;
  std::optional<uint64_t> swappiness;
  std::optional<bool> disableOOMKiller;
  std::optional<bool> useHierarchy;
  bool operator==(const LinuxMemory&) const = default;
};

struct LinuxCPU {
  std::optional<uint64_t> shares;
  std::optional<int64_t> quota;
  std::optional<uint64_t> period;
  std::optional<int64_t> realtimeRuntime;
  std::optional<uint64_t> realtimePeriod;
  std::string cpus;
  std::string mems;
  bool operator==(const LinuxCPU&) const = default;
};

struct LinuxPids {
  int64_t limit = 0;  // always
  bool operator==(const LinuxPids&) const = default;
};

struct LinuxWeightDevice {
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leafWeight;
  bool operator==(const LinuxWeightDevice&) const = default;
};

struct LinuxThrottleDevice {
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  uint64_t rate = 0;  // always
  bool operator==(const LinuxThrottleDevice&) const = default;
};

struct LinuxBlockIO {
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leafWeight;
  std::vector<LinuxWeightDevice> weightDevice;
  std::vector<LinuxThrottleDevice> throttleReadBpsDevice;
  std::vector<LinuxThrottleDevice> throttleWriteBpsDevice;
  std::vector<LinuxThrottleDevice> throttleReadIOPSDevice;
  std::vector<LinuxThrottleDevice> throttleWriteIOPSDevice;
  bool operator==(const LinuxBlockIO&) const = default;
};

struct LinuxHugepageLimit {
  std::string pageSize;  // always
  uint64_t limit = 0;    // always
  bool operator==(const LinuxHugepageLimit&) const = default;
};

struct LinuxInterfacePriority {
  std::string name;       // always
  uint32_t priority = 0;  // always
  bool operator==(const LinuxInterfacePriority&) const = default;
};

struct LinuxNetwork {
  std::optional<uint32_t> classID;
  std::vector<LinuxInterfacePriority> priorities;
  bool operator==(const LinuxNetwork&) const = default;
};

struct LinuxRdma {
  std::optional<uint32_t> hcaHandles;
  std::optional<uint32_t> hcaObjects;
  bool operator==(const LinuxRdma&) const = default;
};

struct LinuxResources {
  std::vector<LinuxDeviceCgroup> devices;
  std::optional<LinuxMemory> memory;
  std::optional<LinuxCPU> cpu;
  std::optional<LinuxPids> pids;
  std::optional<LinuxBlockIO> blockIO;
  std::vector<LinuxHugepageLimit> hugepageLimits;
  std::optional<LinuxNetwork> network;
  std::map<std::string, LinuxRdma> rdma;
  StringMap unified;
  bool operator==(const LinuxResources&) const = default;
};

struct LinuxSeccompArg {
  uint64_t index = 0;  // always
  uint64_t value = 0;  // always
  uint64_t valueTwo = 0;
  LinuxSeccompOperator op;  // always
  bool operator==(const LinuxSeccompArg&) const = default;
};

struct LinuxSyscall {
  std::vector<std::string> names;  // always
  LinuxSeccompAction action;       // always
  std::optional<uint64_t> errnoRet;
  std::vector<LinuxSeccompArg> args;
  bool operator==(const LinuxSyscall&) const = default;
};

struct LinuxSeccomp {
  LinuxSeccompAction defaultAction;  // always
  std::optional<uint64_t> defaultErrnoRet;
  std::vector<Arch> architectures;
  std::vector<LinuxSeccompFlag> flags;
  std::string listenerPath;
  std::string listenerMetadata;
  std::vector<LinuxSyscall> syscalls;
  bool operator==(const LinuxSeccomp&) const = default;
};

struct LinuxIntelRdt {
  std::string closID;
  std::string l3CacheSchema;
  std::string memBwSchema;
  bool operator==(const LinuxIntelRdt&) const = default;
};

struct LinuxPersonality {
  LinuxPersonalityDomain domain;  // always
  std::vector<LinuxPersonalityFlag> flags;
  bool operator==(const LinuxPersonality&) const = default;
};

struct Linux {
  std::vector<LinuxIDMapping> uidMappings;
  std::vector<LinuxIDMapping> gidMappings;
  StringMap sysctl;
  std::optional<LinuxResources> resources;
  std::string cgroupsPath;
  std::vector<LinuxNamespace> namespaces;
  std::vector<LinuxDevice> devices;
  std::optional<LinuxSeccomp> seccomp;
  std::string rootfsPropagation;
  std::vector<std::string> maskedPaths;
  std::vector<std::string> readonlyPaths;
  std::string mountLabel;
  std::optional<LinuxIntelRdt> intelRdt;
  std::optional<LinuxPersonality> personality;
  bool operator==(const Linux&) const = default;
};

struct Spec {
  std::string ociVersion;  // always
  std::optional<Process> process;
  std::optional<Root> root;
  std::string hostname;
  std::vector<Mount> mounts;
  std::optional<Hooks> hooks;
  StringMap annotations;
  std::optional<Linux> linux;
  bool operator==(const Spec&) const = default;
};

// The document's JSON tree, members in the order above.
nlohmann::ordered_json SpecToJson(const Spec& spec);
nlohmann::ordered_json HookToJson(const Hook& hook);

// Decodes a JSON tree. A member of the wrong type or out of range is an error naming the member.
[[nodiscard]] errord::Result<Spec> SpecFromJson(const nlohmann::json& doc);
[[nodiscard]] errord::Result<Hook> HookFromJson(const nlohmann::json& doc);

// The compact encoding written to "config.json": no white space, no HTML escaping, no trailing
// newline. Invalid UTF-8 in any text is replaced, never refused.
std::string MarshalSpec(const Spec& spec);

// Parses a document's text.
[[nodiscard]] errord::Result<Spec> UnmarshalSpec(std::string_view data);

}  // namespace corvalod::runtime
