/*
 * Converts the OCI runtime spec structs to JSON and back from a single description of each struct.
 * A Fields function names the members of one struct; run with a Writer it builds a JSON object,
 * run with a Reader it fills the struct from one. Encode and Decode pick their treatment by type
 * and go back through Fields for nested records, so one call on a Spec walks the whole tree. A new
 * member needs one line in Fields; a new struct needs a Fields function and an entry in the record
 * list.
 */
#include "pkg/runtime/oci_spec.h"

#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

namespace corvalod::runtime {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Each record lists its members once, in document order, for both directions. A visitor is
// called as v(key, member) or v(key, member, kAlways) for members written even when empty.
constexpr bool kAlways = true;

// Tells structs that have a Fields function from plain values. A struct missing from the list
// below does not compile as a member: IsEmpty would look for its empty(), and Decode would stop at
// its static_assert.
template <class T>
inline constexpr bool kIsRecord = false;
// A specialisation has to be declared before kIsRecord<T> is first used for that type, so the list
// stands above the templates that ask for it.
#define CORVALOD_OCI_RECORD(T) \
  template <>                  \
  inline constexpr bool kIsRecord<T> = true
CORVALOD_OCI_RECORD(Box);
CORVALOD_OCI_RECORD(User);
CORVALOD_OCI_RECORD(LinuxCapabilities);
CORVALOD_OCI_RECORD(POSIXRlimit);
CORVALOD_OCI_RECORD(Process);
CORVALOD_OCI_RECORD(Root);
CORVALOD_OCI_RECORD(Mount);
CORVALOD_OCI_RECORD(Hook);
CORVALOD_OCI_RECORD(Hooks);
CORVALOD_OCI_RECORD(LinuxIDMapping);
CORVALOD_OCI_RECORD(LinuxNamespace);
CORVALOD_OCI_RECORD(LinuxDevice);
CORVALOD_OCI_RECORD(LinuxDeviceCgroup);
CORVALOD_OCI_RECORD(LinuxMemory);
CORVALOD_OCI_RECORD(LinuxCPU);
CORVALOD_OCI_RECORD(LinuxPids);
CORVALOD_OCI_RECORD(LinuxWeightDevice);
CORVALOD_OCI_RECORD(LinuxThrottleDevice);
CORVALOD_OCI_RECORD(LinuxBlockIO);
CORVALOD_OCI_RECORD(LinuxHugepageLimit);
CORVALOD_OCI_RECORD(LinuxInterfacePriority);
CORVALOD_OCI_RECORD(LinuxNetwork);
CORVALOD_OCI_RECORD(LinuxRdma);
CORVALOD_OCI_RECORD(LinuxResources);
CORVALOD_OCI_RECORD(LinuxSeccompArg);
CORVALOD_OCI_RECORD(LinuxSyscall);
CORVALOD_OCI_RECORD(LinuxSeccomp);
CORVALOD_OCI_RECORD(LinuxIntelRdt);
CORVALOD_OCI_RECORD(LinuxPersonality);
CORVALOD_OCI_RECORD(Linux);
CORVALOD_OCI_RECORD(Spec);
#undef CORVALOD_OCI_RECORD

// Ignores const, so one Fields body serves both the Writer, which visits a const record, and the
// Reader, which fills a mutable one.
template <class T, class R>
concept RecordOf = std::same_as<std::remove_const_t<T>, R>;

// Both sizes are forced, so a box of 0 by 0 keeps its two keys instead of becoming an empty
// object.
template <class V, RecordOf<Box> T>
void Fields(V& v, T& r) {
  v("height", r.height, kAlways);
  v("width", r.width, kAlways);
}
// uid and gid are forced because 0 is root: without kAlways, a user with uid 0 would lose the key.
template <class V, RecordOf<User> T>
void Fields(V& v, T& r) {
  v("uid", r.uid, kAlways);
  v("gid", r.gid, kAlways);
  v("umask", r.umask);
  v("additionalGids", r.additionalGids);
  v("username", r.username);
}
template <class V, RecordOf<LinuxCapabilities> T>
void Fields(V& v, T& r) {
  v("bounding", r.bounding);
  v("effective", r.effective);
  v("inheritable", r.inheritable);
  v("permitted", r.permitted);
  v("ambient", r.ambient);
}
// A limit of 0 is a limit in its own right, so hard and soft are written at 0 too.
template <class V, RecordOf<POSIXRlimit> T>
void Fields(V& v, T& r) {
  v("type", r.type, kAlways);
  v("hard", r.hard, kAlways);
  v("soft", r.soft, kAlways);
}
// An empty cwd is written as "cwd":"", whereas an empty member without kAlways, such as args,
// leaves no key.
template <class V, RecordOf<Process> T>
void Fields(V& v, T& r) {
  v("terminal", r.terminal);
  v("consoleSize", r.consoleSize);
  v("user", r.user, kAlways);
  v("args", r.args);
  v("commandLine", r.commandLine);
  v("env", r.env);
  v("cwd", r.cwd, kAlways);
  v("capabilities", r.capabilities);
  v("rlimits", r.rlimits);
  v("noNewPrivileges", r.noNewPrivileges);
  v("apparmorProfile", r.apparmorProfile);
  v("oomScoreAdj", r.oomScoreAdj);
  v("selinuxLabel", r.selinuxLabel);
}
template <class V, RecordOf<Root> T>
void Fields(V& v, T& r) {
  v("path", r.path, kAlways);
  v("readonly", r.readonly);
}
template <class V, RecordOf<Mount> T>
void Fields(V& v, T& r) {
  v("destination", r.destination, kAlways);
  v("type", r.type);
  v("source", r.source);
  v("options", r.options);
}
template <class V, RecordOf<Hook> T>
void Fields(V& v, T& r) {
  v("path", r.path, kAlways);
  v("args", r.args);
  v("env", r.env);
  v("timeout", r.timeout);
}
template <class V, RecordOf<Hooks> T>
void Fields(V& v, T& r) {
  v("prestart", r.prestart);
  v("createRuntime", r.createRuntime);
  v("createContainer", r.createContainer);
  v("startContainer", r.startContainer);
  v("poststart", r.poststart);
  v("poststop", r.poststop);
}
// Mappings often start at ID 0, so both IDs are written even when they are zero.
template <class V, RecordOf<LinuxIDMapping> T>
void Fields(V& v, T& r) {
  v("containerID", r.containerID, kAlways);
  v("hostID", r.hostID, kAlways);
  v("size", r.size, kAlways);
}
// In the OCI spec a namespace without a path is a new one and a namespace with a path is joined,
// so an empty path has to be left out rather than written as "".
template <class V, RecordOf<LinuxNamespace> T>
void Fields(V& v, T& r) {
  v("type", r.type, kAlways);
  v("path", r.path);
}
template <class V, RecordOf<LinuxDevice> T>
void Fields(V& v, T& r) {
  v("path", r.path, kAlways);
  v("type", r.type, kAlways);
  v("major", r.major, kAlways);
  v("minor", r.minor, kAlways);
  v("fileMode", r.fileMode);
  v("uid", r.uid);
  v("gid", r.gid);
}
// allow is written when false as well, so a deny rule says "allow":false instead of lacking the
// key.
template <class V, RecordOf<LinuxDeviceCgroup> T>
void Fields(V& v, T& r) {
  v("allow", r.allow, kAlways);
  v("type", r.type);
  v("major", r.major);
  v("minor", r.minor);
  v("access", r.access);
}
template <class V, RecordOf<LinuxMemory> T>
void Fields(V& v, T& r) {
  v("limit", r.limit);
  v("reservation", r.reservation);
  v("swap", r.swap);
  v("kernel", r.kernel);
  v("kernelTCP", r.kernelTCP);
  v("swappiness", r.swappiness);
  v("disableOOMKiller", r.disableOOMKiller);
  v("useHierarchy", r.useHierarchy);
}
template <class V, RecordOf<LinuxCPU> T>
void Fields(V& v, T& r) {
  v("shares", r.shares);
  v("quota", r.quota);
  v("period", r.period);
  v("realtimeRuntime", r.realtimeRuntime);
  v("realtimePeriod", r.realtimePeriod);
  v("cpus", r.cpus);
  v("mems", r.mems);
}
template <class V, RecordOf<LinuxPids> T>
void Fields(V& v, T& r) {
  v("limit", r.limit, kAlways);
}
template <class V, RecordOf<LinuxWeightDevice> T>
void Fields(V& v, T& r) {
  v("major", r.major, kAlways);
  v("minor", r.minor, kAlways);
  v("weight", r.weight);
  v("leafWeight", r.leafWeight);
}
// rate is forced, so a rate of 0 is written; the weights in LinuxWeightDevice are left out when
// empty.
template <class V, RecordOf<LinuxThrottleDevice> T>
void Fields(V& v, T& r) {
  v("major", r.major, kAlways);
  v("minor", r.minor, kAlways);
  v("rate", r.rate, kAlways);
}
template <class V, RecordOf<LinuxBlockIO> T>
void Fields(V& v, T& r) {
  v("weight", r.weight);
  v("leafWeight", r.leafWeight);
  v("weightDevice", r.weightDevice);
  v("throttleReadBpsDevice", r.throttleReadBpsDevice);
  v("throttleWriteBpsDevice", r.throttleWriteBpsDevice);
  v("throttleReadIOPSDevice", r.throttleReadIOPSDevice);
  v("throttleWriteIOPSDevice", r.throttleWriteIOPSDevice);
}
template <class V, RecordOf<LinuxHugepageLimit> T>
void Fields(V& v, T& r) {
  v("pageSize", r.pageSize, kAlways);
  v("limit", r.limit, kAlways);
}
template <class V, RecordOf<LinuxInterfacePriority> T>
void Fields(V& v, T& r) {
  v("name", r.name, kAlways);
  v("priority", r.priority, kAlways);
}
template <class V, RecordOf<LinuxNetwork> T>
void Fields(V& v, T& r) {
  v("classID", r.classID);
  v("priorities", r.priorities);
}
template <class V, RecordOf<LinuxRdma> T>
void Fields(V& v, T& r) {
  v("hcaHandles", r.hcaHandles);
  v("hcaObjects", r.hcaObjects);
}
template <class V, RecordOf<LinuxResources> T>
void Fields(V& v, T& r) {
  v("devices", r.devices);
  v("memory", r.memory);
  v("cpu", r.cpu);
  v("pids", r.pids);
  v("blockIO", r.blockIO);
  v("hugepageLimits", r.hugepageLimits);
  v("network", r.network);
  v("rdma", r.rdma);
  v("unified", r.unified);
}
// Index 0 is the first argument of the system call and 0 is a common value to compare with, so
// both are written at zero.
template <class V, RecordOf<LinuxSeccompArg> T>
void Fields(V& v, T& r) {
  v("index", r.index, kAlways);
  v("value", r.value, kAlways);
  v("valueTwo", r.valueTwo);
  v("op", r.op, kAlways);
}
// names is forced, so an empty list appears as "names":[].
template <class V, RecordOf<LinuxSyscall> T>
void Fields(V& v, T& r) {
  v("names", r.names, kAlways);
  v("action", r.action, kAlways);
  v("errnoRet", r.errnoRet);
  v("args", r.args);
}
template <class V, RecordOf<LinuxSeccomp> T>
void Fields(V& v, T& r) {
  v("defaultAction", r.defaultAction, kAlways);
  v("defaultErrnoRet", r.defaultErrnoRet);
  v("architectures", r.architectures);
  v("flags", r.flags);
  v("listenerPath", r.listenerPath);
  v("listenerMetadata", r.listenerMetadata);
  v("syscalls", r.syscalls);
}
template <class V, RecordOf<LinuxIntelRdt> T>
void Fields(V& v, T& r) {
  v("closID", r.closID);
  v("l3CacheSchema", r.l3CacheSchema);
  v("memBwSchema", r.memBwSchema);
}
template <class V, RecordOf<LinuxPersonality> T>
void Fields(V& v, T& r) {
  v("domain", r.domain, kAlways);
  v("flags", r.flags);
}
template <class V, RecordOf<Linux> T>
void Fields(V& v, T& r) {
  v("uidMappings", r.uidMappings);
  v("gidMappings", r.gidMappings);
  v("sysctl", r.sysctl);
  v("resources", r.resources);
  v("cgroupsPath", r.cgroupsPath);
  v("namespaces", r.namespaces);
  v("devices", r.devices);
  v("seccomp", r.seccomp);
  v("rootfsPropagation", r.rootfsPropagation);
  v("maskedPaths", r.maskedPaths);
  v("readonlyPaths", r.readonlyPaths);
  v("mountLabel", r.mountLabel);
  v("intelRdt", r.intelRdt);
  v("personality", r.personality);
}
// ociVersion is the only member of the top level that is written even when empty.
template <class V, RecordOf<Spec> T>
void Fields(V& v, T& r) {
  v("ociVersion", r.ociVersion, kAlways);
  v("process", r.process);
  v("root", r.root);
  v("hostname", r.hostname);
  v("mounts", r.mounts);
  v("hooks", r.hooks);
  v("annotations", r.annotations);
  v("linux", r.linux);
}

// ---- Encoding ----

template <class T>
bool IsEmpty(const T& v) {
  // A plain false or 0 counts as empty and is dropped, so a member for which zero has a meaning
  // needs kAlways or an optional type.
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsRecord<T>) {
    return false;  // value records are written whenever their parent writes them
  } else {
    return v.empty();
  }
}
// Chosen over the general template for optionals. Only absence counts as empty: an optional
// holding 0 or false is written, which keeps "unset" and "zero" apart.
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// Declared before the bodies because containers nest. For an argument such as a vector of strings,
// lookup by argument type searches only std, so an overload declared further down would not be
// found.
template <class T>
ojson Encode(const std::vector<T>& v);
template <class T>
ojson Encode(const std::map<std::string, T>& m);
template <class T>
ojson Encode(const std::optional<T>& v);
template <class T>
ojson Encode(const T& v);

// The visitor for encoding. obj keeps insertion order, so the order of the calls in Fields is the
// order of the keys in the output, and moving a line there changes the bytes of MarshalSpec.
struct Writer {
  ojson obj = ojson::object();
  template <class T>
  void operator()(const char* key, const T& member, bool always = false) {
    if (always || !IsEmpty(member)) obj[key] = Encode(member);
  }
};

template <class T>
ojson Encode(const std::vector<T>& v) {
  ojson arr = ojson::array();
  for (const auto& e : v) arr.push_back(Encode(e));
  return arr;
}
template <class T>
ojson Encode(const std::map<std::string, T>& m) {
  ojson obj = ojson::object();
  for (const auto& [k, e] : m) obj[k] = Encode(e);  // std::map: ascending byte order
  return obj;
}
// Reads the value without checking for one. Writer filters out empty optionals through IsEmpty,
// but kAlways skips that filter, so a member forced with kAlways must hold a value.
template <class T>
ojson Encode(const std::optional<T>& v) {
  return Encode(*v);
}
template <class T>
ojson Encode(const T& v) {
  if constexpr (kIsRecord<T>) {
    Writer w;
    Fields(w, v);
    // The explicit move is needed because obj is a member of w; a plain return would copy it.
    return std::move(w.obj);
  } else {
    return ojson(v);
  }
}

// ---- Decoding ----
// Type errors unwind to the public entry points as a DecodeError and become an errord::Error
// there; nothing escapes this file.

struct DecodeError {
  std::string message;
};

// Names the JSON type and not the content of the value. A number given for the working directory
// reads "decode OCI spec member process.cwd: cannot use number as a string".
[[noreturn]] void Fail(const std::string& path, const json& value, const char* want) {
  throw DecodeError{errord::Sprintf("decode OCI spec member %s: cannot use %s as %s", path,
                                    value.type_name(), want)};
}

template <class T>
void Decode(const json& value, std::vector<T>& out, const std::string& path);
template <class T>
void Decode(const json& value, std::map<std::string, T>& out, const std::string& path);
template <class T>
void Decode(const json& value, std::optional<T>& out, const std::string& path);
template <class T>
void Decode(const json& value, T& out, const std::string& path);

// The visitor for decoding. It looks up the keys that Fields names, so other keys in the document
// are ignored without an error. It holds references, so the document and the path must outlive it.
struct Reader {
  const json& obj;
  const std::string& path;
  template <class T>
  void operator()(const char* key, T& member, bool /*always*/ = false) {
    auto it = obj.find(key);
    // A null is treated like a missing key: the member keeps the value it had before.
    if (it == obj.end() || it->is_null()) return;
    // The top record has an empty path, so its keys get no leading dot: "linux" first, then
    // "linux.resources".
    Decode(*it, member, path.empty() ? std::string(key) : path + "." + key);
  }
};

// Checks the range of T before the cast, so a number that does not fit is an error and not a
// wrapped value: 4294967296 is refused for a uint32_t, where the cast would give 0. Numbers
// written as 1.0 or 1e3 are floating-point to the JSON library and are refused as well.
template <class T>
void DecodeInteger(const json& value, T& out, const std::string& path) {
  // Has to come first, because is_number_integer is also true for unsigned values, and reading one
  // above the int64_t maximum as signed would make it negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      Fail(path, value, "a smaller number");
    out = static_cast<T>(u);
    return;
  }
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) Fail(path, value, "an unsigned number");
      // The parser stores numbers without a minus sign as unsigned, but a document built in code
      // can hold them as signed, so the upper bound is checked here too.
      if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
        Fail(path, value, "a smaller number");
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        Fail(path, value, "a smaller number");
      }
    }
    out = static_cast<T>(i);
    return;
  }
  Fail(path, value, "an integer");
}

// Replaces what out held. A null element becomes a default value instead of being skipped, so
// positions are kept: ["a",null] gives two strings, the second one empty. Errors name the
// position, as in process.args[1].
template <class T>
void Decode(const json& value, std::vector<T>& out, const std::string& path) {
  if (!value.is_array()) Fail(path, value, "a list");
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    T e{};
    if (!value[i].is_null()) Decode(value[i], e, path + "[" + std::to_string(i) + "]");
    out.push_back(std::move(e));
  }
}
// Replaces what out held. An entry whose value is null keeps its key and gets a default value.
template <class T>
void Decode(const json& value, std::map<std::string, T>& out, const std::string& path) {
  if (!value.is_object()) Fail(path, value, "an object");
  out.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    T e{};
    if (!it->is_null()) Decode(*it, e, path + "." + it.key());
    out[it.key()] = std::move(e);
  }
}
// Decodes into a local first, so a failure leaves out as it was. The callers handle null before
// they get here, so a null member leaves the optional unchanged.
template <class T>
void Decode(const json& value, std::optional<T>& out, const std::string& path) {
  T e{};
  Decode(value, e, path);
  out = std::move(e);
}
// Converts nothing between types: the string "true" is not accepted as a boolean. The type is
// tested before get because get reports a mismatch with the library's own exception, and
// DecodeRecord catches only DecodeError.
template <class T>
void Decode(const json& value, T& out, const std::string& path) {
  if constexpr (kIsRecord<T>) {
    if (!value.is_object()) Fail(path, value, "an object");
    Reader r{value, path};
    Fields(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) Fail(path, value, "a string");
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) Fail(path, value, "a boolean");
    out = value.get<bool>();
  } else {
    // Stops the build for a member type that no branch handles, such as a floating-point one.
    static_assert(std::is_integral_v<T>);
    DecodeInteger(value, out, path);
  }
}

// A record that is only partly filled when an error occurs is dropped, so the caller gets a
// complete record or an error. A document that is not an object fails with an empty path in the
// message.
template <class T>
errord::Result<T> DecodeRecord(const json& doc) {
  T out;
  try {
    Decode(doc, out, "");
  } catch (const DecodeError& e) {
    return errord::Unexpected(errord::Error::New(e.message));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json SpecToJson(const Spec& spec) { return Encode(spec); }
nlohmann::ordered_json HookToJson(const Hook& hook) { return Encode(hook); }

// Takes the json type that sorts its keys: Reader finds members by name, so the order in the
// document does not matter.
errord::Result<Spec> SpecFromJson(const nlohmann::json& doc) { return DecodeRecord<Spec>(doc); }
errord::Result<Hook> HookFromJson(const nlohmann::json& doc) { return DecodeRecord<Hook>(doc); }

// Writes compact text on one line. Strings may hold bytes that are not valid UTF-8, for which dump
// would throw by default; with replace they become U+FFFD, so such a string does not come back
// unchanged from UnmarshalSpec.
std::string MarshalSpec(const Spec& spec) {
  return Encode(spec).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Fails in two ways: text that is not JSON, including empty input or anything but white space
// after the document, returns the parser's message, while JSON of the wrong shape returns the
// error that names the member.
errord::Result<Spec> UnmarshalSpec(std::string_view data) {
  json doc;
  try {
    doc = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
  return SpecFromJson(doc);
}

}  // namespace corvalod::runtime
