/*
 * Encodes and decodes the ttrpc frames and protobuf messages of a containerd task service, and
 * replays the checks a Kata shim makes at Create. The decoders share `each`, which walks the
 * fields of one message, and `take`, which copies one field; they return nullopt with a reason on
 * bad input. CheckKataCreate starts from a decoded CreateTask and follows its options to the Kata
 * configuration, from there to the DAN directory, and at last to the sandbox's DAN file, which
 * checkDAN examines. It stops at the first refusal, and what it has read so far stays in the JSON
 * record.
 */
#include "test/fakes/kata/kata_wire.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test/fakes/protowire.h"

namespace corvalod::fakes::kata {

namespace pw = protowire;
using Json = nlohmann::ordered_json;

namespace {

// Each byte is widened before the shift, so a high first byte cannot run into the sign bit of an
// int. The bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Runs `field` over the fields of `body`; false with `error` set when it does not parse or a
// field has the wrong wire type for its number.
template <typename F>
bool each(const char* message, std::string_view body, std::string* error, F field) {
  // `field` returns nullptr to go on, for unknown numbers too, or a static text to stop. What it
  // stored before the stop stays in the caller's object, which is why the decoders drop that
  // object on failure.
  pw::Reader r(body);
  pw::Field f;
  while (r.Next(&f)) {
    if (const char* bad = field(f); bad != nullptr) {
      // `error` may be null: nested messages pass none, since the enclosing callback can only hand
      // back a fixed text of its own.
      if (error) *error = std::string(message) + ": " + bad;
      return false;
    }
  }
  // Next() returns false both at the end of the body and on malformed bytes; only Failed() tells
  // the two apart.
  if (r.Failed()) {
    if (error) *error = std::string("malformed ") + message;
    return false;
  }
  return true;
}

// nullptr when `f` is a length-delimited field, copied into `out`; `utf8` for string fields.
const char* take(const pw::Field& f, std::string* out, bool utf8 = true) {
  // The wire type comes first, because `bytes` has a meaning only for length-delimited fields. A
  // field that occurs twice overwrites the first value, the protobuf rule for singular fields.
  if (f.type != pw::kLen) return "wrong wire type";
  if (utf8 && !pw::ValidUTF8(f.bytes)) return "string field is not UTF-8";
  *out = std::string(f.bytes);
  return nullptr;
}

// `ok` tells only whether the file opened, so an empty file gives "" with `ok` true.
std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Reads exactly ten bytes, which the caller must have: length and stream as big-endian 32-bit
// numbers, then one byte each of type and flags.
FrameHeader ParseHeader(const unsigned char* h) {
  return {be32(h), be32(h + 4), h[8], h[9]};
}

std::string EncodeHeader(const FrameHeader& h) {
  std::string out;
  for (uint32_t v : {h.length, h.stream}) {
    // Most significant byte first, the reverse of be32: the cast keeps the low eight bits of each
    // shift, so 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift));
  }
  out.push_back(char(h.type));
  out.push_back(char(h.flags));
  return out;
}

// Absent fields keep the defaults of Request, and no field is required here. `error` may be null
// when the caller wants no reason.
std::optional<Request> DecodeRequest(std::string_view body, std::string* error) {
  Request r;
  const bool ok = each("ttrpc.Request", body, error, [&](const pw::Field& f) -> const char* {
    switch (f.number) {
      case 1: return take(f, &r.service);
      case 2: return take(f, &r.method);
      // The payload is protobuf bytes rather than text, so it skips the UTF-8 check that would
      // refuse most binary messages.
      case 3: return take(f, &r.payload, false);
      case 4:
        if (f.type != pw::kVarint) return "wrong wire type";
        // Varints carry an int64 as its 64-bit two's complement, so the cast brings a negative
        // timeout back unchanged.
        r.timeout_nano = int64_t(f.value);
        return nullptr;
      case 5: {
        if (f.type != pw::kLen) return "wrong wire type";
        std::pair<std::string, std::string> kv;
        const bool good = each("ttrpc.KeyValue", f.bytes, nullptr, [&](const pw::Field& g) -> const char* {
          if (g.number == 1) return take(g, &kv.first);
          if (g.number == 2) return take(g, &kv.second);
          return nullptr;
        });
        if (!good) return "bad metadata";
        // One pair for each occurrence, in wire order; a key that comes twice is kept twice.
        r.metadata.push_back(std::move(kv));
        return nullptr;
      }
    }
    return nullptr;  // unknown fields are skipped, as protobuf decoders do
  });
  if (!ok) return std::nullopt;
  return r;
}

// Leaves out empty strings and a zero timeout, as proto3 does for default values; DecodeRequest
// yields the same defaults for absent fields.
std::string EncodeRequest(const Request& r) {
  std::string out;
  if (!r.service.empty()) pw::PutBytesField(&out, 1, r.service);
  if (!r.method.empty()) pw::PutBytesField(&out, 2, r.method);
  if (!r.payload.empty()) pw::PutBytesField(&out, 3, r.payload);
  if (r.timeout_nano != 0) pw::PutVarintField(&out, 4, uint64_t(r.timeout_nano));
  for (const auto& [k, v] : r.metadata) {
    // Each pair is built as a message of its own first, because its length has to be written ahead
    // of its bytes.
    std::string kv;
    pw::PutBytesField(&kv, 1, k);
    pw::PutBytesField(&kv, 2, v);
    pw::PutBytesField(&out, 5, kv);
  }
  return out;
}

// A response without field 1 carries no status, and `code` and `message` then keep their defaults.
std::optional<Response> DecodeResponse(std::string_view body, std::string* error) {
  Response r;
  const bool ok = each("ttrpc.Response", body, error, [&](const pw::Field& f) -> const char* {
    if (f.number == 2) return take(f, &r.payload, false);
    if (f.number != 1) return nullptr;
    if (f.type != pw::kLen) return "wrong wire type";
    const bool good = each("google.rpc.Status", f.bytes, nullptr, [&](const pw::Field& s) -> const char* {
      if (s.number == 1) {
        if (s.type != pw::kVarint) return "wrong wire type";
        // A negative int32 arrives sign-extended to 64 bits; the cast takes the low 32 bits, so
        // 0xffffffffffffffff becomes -1.
        r.code = int32_t(s.value);
        return nullptr;
      }
      if (s.number == 2) return take(s, &r.message);
      return nullptr;
    });
    return good ? nullptr : "bad status";
  });
  if (!ok) return std::nullopt;
  return r;
}

std::string EncodeResponse(const Response& r) {
  std::string out;
  // A zero code with no message writes no status at all, so a plain success holds just the
  // payload, and an empty body if that is empty too.
  if (r.code != 0 || !r.message.empty()) {
    std::string status;
    // Widening through int64_t extends the sign, as protobuf requires for int32. Going straight to
    // uint32_t would send -1 as 4294967295.
    if (r.code != 0) pw::PutVarintField(&status, 1, uint64_t(int64_t(r.code)));
    if (!r.message.empty()) pw::PutBytesField(&status, 2, r.message);
    pw::PutBytesField(&out, 1, status);
  }
  if (!r.payload.empty()) pw::PutBytesField(&out, 2, r.payload);
  return out;
}

// Decodes shape only; that the ID and bundle are present is left to CheckKataCreate. Field numbers
// outside the switch are skipped.
std::optional<CreateTask> DecodeCreate(std::string_view body, std::string* error) {
  CreateTask c;
  const bool ok = each("CreateTaskRequest", body, error, [&](const pw::Field& f) -> const char* {
    switch (f.number) {
      case 1: return take(f, &c.id);
      case 2: return take(f, &c.bundle);
      case 3: {
        if (f.type != pw::kLen) return "wrong wire type";
        Mount m;
        const bool good = each("Mount", f.bytes, nullptr, [&](const pw::Field& g) -> const char* {
          switch (g.number) {
            case 1: return take(g, &m.type);
            case 2: return take(g, &m.source);
            case 3: return take(g, &m.target);
            case 4: {
              // `options` is a repeated field, and `take` overwrites its target, so each
              // occurrence goes through a string of its own.
              std::string o;
              if (const char* bad = take(g, &o)) return bad;
              m.options.push_back(std::move(o));
              return nullptr;
            }
          }
          return nullptr;
        });
        if (!good) return "bad rootfs mount";
        c.rootfs.push_back(std::move(m));
        return nullptr;
      }
      case 4:
        if (f.type != pw::kVarint) return "wrong wire type";
        // Protobuf reads any nonzero varint as true, not just 1.
        c.terminal = f.value != 0;
        return nullptr;
      case 5: return take(f, &c.stdin);
      case 6: return take(f, &c.stdout);
      case 7: return take(f, &c.stderr);
      case 8: return take(f, &c.checkpoint);
      case 9: return take(f, &c.parent_checkpoint);
      case 10: {
        if (f.type != pw::kLen) return "wrong wire type";
        // Set before the contents are decoded, so options that are present but empty differ from
        // options that are absent.
        c.has_options = true;
        const bool good = each("google.protobuf.Any", f.bytes, nullptr, [&](const pw::Field& g) -> const char* {
          if (g.number == 1) return take(g, &c.options_type_url);
          if (g.number == 2) return take(g, &c.options_value, false);
          return nullptr;
        });
        return good ? nullptr : "bad options";
      }
    }
    return nullptr;
  });
  if (!ok) return std::nullopt;
  return c;
}

// Copies the top-level fields in their order, leaving out field 10, which DecodeCreate reads as
// the runtime options. Fields unknown to this code are kept, so two requests can be compared apart
// from their options.
std::string WithoutOptions(std::string_view body) {
  std::string out;
  pw::Reader r(body);
  pw::Field f;
  while (r.Next(&f)) {
    if (f.number == 10) continue;
    switch (f.type) {
      case pw::kVarint: pw::PutVarintField(&out, f.number, f.value); break;
      case pw::kLen: pw::PutBytesField(&out, f.number, f.bytes); break;
      case pw::kFixed64:
      case pw::kFixed32: {
        pw::PutTag(&out, f.number, f.type);
        // Fixed-width values are little-endian, low byte first: 0x01020304 as fixed32 goes out as
        // 04 03 02 01.
        for (int i = 0; i < (f.type == pw::kFixed64 ? 8 : 4); i++) out.push_back(char(f.value >> (8 * i)));
        break;
      }
    }
  }
  return out;
}

std::optional<RuntimeOptions> DecodeRuntimeOptions(std::string_view body, std::string* error) {
  RuntimeOptions o;
  const bool ok = each("runtimeoptions.v1.Options", body, error, [&](const pw::Field& f) -> const char* {
    if (f.number == 1) return take(f, &o.type_url);
    if (f.number == 2) return take(f, &o.config_path);
    if (f.number == 3) return take(f, &o.config_body, false);  // bytes in containerd's schema
    return nullptr;
  });
  if (!ok) return std::nullopt;
  return o;
}

// ---- the Kata shim's checks at Create ----

namespace {

// The JSON types exactKeys can demand. kStringOrNull is for keys that must be present but may hold
// null, such as `netns`.
enum class Kind { kString, kStringOrNull, kInt, kArray, kObject };

// "" when `j` is an object with exactly these keys of these kinds, as a strict decoder wants.
std::string exactKeys(const Json& j, const std::string& where,
                      std::initializer_list<std::pair<const char*, Kind>> keys) {
  // Later code indexes const objects by key, which nlohmann::json leaves undefined for a missing
  // key. This check must therefore pass before any such access.
  if (!j.is_object()) return where + " is not an object";
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Unknown keys are looked for before missing ones, so a misspelt key is reported under the
    // name it has in the document.
    bool known = false;
    for (const auto& k : keys) known = known || it.key() == k.first;
    if (!known) return where + ": unknown field \"" + it.key() + "\"";
  }
  for (const auto& [name, kind] : keys) {
    if (!j.contains(name)) return where + ": missing field \"" + name + "\"";
    const Json& v = j[name];
    bool ok = false;
    switch (kind) {
      case Kind::kString: ok = v.is_string(); break;
      case Kind::kStringOrNull: ok = v.is_string() || v.is_null(); break;
      // Holds for signed and unsigned integers; a number written 1.0 is a float to the parser and
      // is refused.
      case Kind::kInt: ok = v.is_number_integer(); break;
      case Kind::kArray: ok = v.is_array(); break;
      case Kind::kObject: ok = v.is_object(); break;
    }
    if (!ok) return where + ": field \"" + name + "\" has the wrong type";
  }
  return "";
}

// inet_pton takes only the full dotted form of four decimal parts, so "10.1" and "" both fail.
bool ipv4(const std::string& s) {
  in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool cidr4(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos || !ipv4(s.substr(0, slash))) return false;
  const std::string len = s.substr(slash + 1);
  // One or two digits only, so stoi below can neither throw nor overflow; "/33" gets through here
  // and fails the range test.
  if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(len) <= 32;
}

bool mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // In the 17 characters, indices 2, 5, 8, 11 and 14 leave remainder 2 and must be colons; the
    // others must be hex digits. The cast matters because isxdigit is undefined for negative char
    // values.
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool decimalU32(const std::string& s) {
  // Ten digits at most keep the number below 10^10, which fits stoull without throwing. 4294967295
  // then passes and 4294967296 does not.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoull(s) <= 0xffffffffull;
}

// The DAN document, checked key by key.
std::string checkDAN(const Json& dan) {
  // Works from the outside in, with exactKeys run on each object before its values are read. The
  // result is "" for an accepted document, or the first problem found.
  if (auto e = exactKeys(dan, "DAN config", {{"netns", Kind::kStringOrNull}, {"devices", Kind::kArray}}); !e.empty()) {
    return e;
  }
  if (dan["devices"].empty()) return "DAN config has no devices";
  for (const auto& d : dan["devices"]) {
    if (auto e = exactKeys(d, "DAN device", {{"name", Kind::kString}, {"guest_mac", Kind::kString},
                                             {"device", Kind::kObject}, {"network_info", Kind::kObject}});
        !e.empty()) {
      return e;
    }
    if (d["name"].get<std::string>().empty()) return "DAN device has no name";
    if (!mac(d["guest_mac"])) return "DAN device guest_mac " + d["guest_mac"].dump() + " is not a MAC address";
    const Json& spec = d["device"];
    if (auto e = exactKeys(spec, "DAN device spec", {{"type", Kind::kString}, {"tap_name", Kind::kString},
                                                     {"queue_num", Kind::kInt}, {"queue_size", Kind::kInt}});
        !e.empty()) {
      return e;
    }
    if (spec["type"] != "host-tap") return "DAN device type " + spec["type"].dump() + " is not supported";
    const std::string tap = spec["tap_name"];
    struct stat st;
    // Linux gives a tun_flags file only to TUN/TAP interfaces, so the device must already exist
    // when Create arrives. A slash is refused first, since it would lead the path to some other
    // file.
    if (tap.empty() || tap.find('/') != std::string::npos ||
        ::stat(("/sys/class/net/" + tap + "/tun_flags").c_str(), &st) != 0) {
      return "DAN tap_name " + spec["tap_name"].dump() + " is not a TAP device";
    }
    if (spec["queue_num"].get<int64_t>() < 1 || spec["queue_size"].get<int64_t>() < 1) {
      return "DAN device queues must be positive";
    }
    const Json& info = d["network_info"];
    if (auto e = exactKeys(info, "DAN network_info", {{"interface", Kind::kObject}, {"routes", Kind::kArray},
                                                      {"neighbors", Kind::kArray}});
        !e.empty()) {
      return e;
    }
    const Json& iface = info["interface"];
    if (auto e = exactKeys(iface, "DAN interface", {{"ip_addresses", Kind::kArray}, {"mtu", Kind::kInt},
                                                    {"ntype", Kind::kString}, {"flags", Kind::kInt}});
        !e.empty()) {
      return e;
    }
    for (const auto& a : iface["ip_addresses"]) {
      // The string test has to come first: converting another JSON type to std::string throws.
      if (!a.is_string() || !cidr4(a)) return "DAN ip_addresses entry " + a.dump() + " is not an address/prefix";
    }
    const int64_t mtu = iface["mtu"];
    // Both ends are accepted: 68 and 65535 pass, 67 and 65536 do not.
    if (mtu < 68 || mtu > 65535) return "DAN interface mtu " + std::to_string(mtu) + " is out of range";
    for (const auto& r : info["routes"]) {
      if (auto e = exactKeys(r, "DAN route", {{"dest", Kind::kString}, {"gateway", Kind::kString},
                                              {"source", Kind::kString}, {"scope", Kind::kInt},
                                              {"flags", Kind::kInt}, {"mtu", Kind::kInt}});
          !e.empty()) {
        return e;
      }
      if (!cidr4(r["dest"])) return "DAN route dest " + r["dest"].dump() + " is not an address/prefix";
      const std::string gw = r["gateway"];
      // An empty gateway is allowed, for a route without a next hop, but the key itself must be
      // there.
      if (!gw.empty() && !ipv4(gw)) return "DAN route gateway " + r["gateway"].dump() + " is not an address";
    }
    for (const auto& n : info["neighbors"]) {
      // Neighbors are checked for keys and types only; the addresses in them are not parsed.
      if (auto e = exactKeys(n, "DAN neighbor", {{"ip_address", Kind::kStringOrNull},
                                                 {"hardware_addr", Kind::kString},
                                                 {"state", Kind::kInt}, {"flags", Kind::kInt}});
          !e.empty()) {
        return e;
      }
    }
  }
  return "";
}

// The DAN directory a Kata configuration names ([runtime] dan_conf), or Kata's default.
std::string danDirectory(const std::string& config) {
  // Reads the configuration line by line instead of parsing it as TOML, tracking just the current
  // section. The first quoted dan_conf in [runtime] wins.
  std::istringstream in(config);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line[0] == '[') {
      // Cuts off whatever follows the bracket, so "[runtime] # note" still equals "[runtime]".
      section = line.substr(0, line.find(']') + 1);
      continue;
    }
    // rfind with position 0 can match only at the start of the line, which makes it a starts-with
    // test.
    if (section != "[runtime]" || line.rfind("dan_conf", 0) != 0) continue;
    const auto q1 = line.find('"');
    const auto q2 = line.rfind('"');
    // For dan_conf = "/a/b" the quotes are at 11 and 16, so four characters from index 12 are
    // taken. A line without two quotes is passed over.
    if (q1 != std::string::npos && q2 > q1) return line.substr(q1 + 1, q2 - q1 - 1);
  }
  return "/run/kata-containers/dans";
}

}  // namespace

// Returns "" when Create would be accepted, else the text of the refusal. `record` is filled step
// by step, so after a refusal it holds the parts reached until then.
std::string CheckKataCreate(const CreateTask& c, Json* record) {
  Json rootfs = Json::array();
  for (const auto& m : c.rootfs) {
    rootfs.push_back({{"type", m.type}, {"source", m.source}, {"target", m.target}, {"options", m.options}});
  }
  (*record)["create"] = {{"id", c.id}, {"bundle", c.bundle}, {"rootfs", rootfs}, {"terminal", c.terminal},
                         {"stdin", c.stdin}, {"stdout", c.stdout}, {"stderr", c.stderr},
                         {"has_options", c.has_options}, {"options_type_url", c.options_type_url}};
  if (c.id.empty() || c.bundle.empty()) return "Create needs an id and a bundle";

  // The runtime options: a registry lookup by the type URL's last element, as Go's typeurl does.
  std::string configPath;
  if (c.has_options) {
    const std::string& url = c.options_type_url;
    // Takes what follows the last slash, or the whole string when there is none:
    // "a/runtimeoptions.v1.Options" and "runtimeoptions.v1.Options" name the same type.
    const std::string name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    if (name != "runtimeoptions.v1.Options") return "type with url " + url + ": not found";
    std::string why;
    auto o = DecodeRuntimeOptions(c.options_value, &why);
    if (!o) return "decode runtime options: " + why;
    (*record)["options"] = {{"type_url", o->type_url}, {"config_path", o->config_path},
                            {"config_body", o->config_body}};
    configPath = o->config_path;
  }
  // Reached without options as well as with options whose path is empty; both are refused, with no
  // fallback to a default configuration file.
  if (configPath.empty()) return "no Kata configuration path in the runtime options";
  bool ok = false;
  const std::string config = readFile(configPath, &ok);
  if (!ok) return "read Kata configuration " + configPath + ": cannot open";
  const std::string danDir = danDirectory(config);
  (*record)["config"] = {{"path", configPath}, {"dan_conf", danDir}};

  // The specification the shim is given.
  const std::string specText = readFile(c.bundle + "/config.json", &ok);
  if (!ok) return "read " + c.bundle + "/config.json: cannot open";
  const Json spec = Json::parse(specText, nullptr, false);
  // With exceptions turned off, a text that does not parse gives a discarded value, which is not
  // an object either, so one test covers both cases.
  if (!spec.is_object()) return "config.json is not a JSON object";
  Json annotations = Json::object();
  for (const char* key : {"io.katacontainers.config.hypervisor.default_vcpus",
                          "io.katacontainers.config.hypervisor.default_memory"}) {
    // Stays null when the annotation is absent, which is allowed; only an annotation that is
    // present has to be valid.
    const Json* v = nullptr;
    if (spec.contains("annotations") && spec["annotations"].is_object() && spec["annotations"].contains(key)) {
      v = &spec["annotations"][key];
    }
    if (v == nullptr) continue;
    // Annotation values are strings, so the number 2 is refused while "2" passes.
    if (!v->is_string() || !decimalU32(*v)) return std::string("Error parsing annotation for ") + key + ": " + v->dump();
    annotations[key] = *v;
  }
  // decimalU32 accepts "0", so zero vCPUs has to be refused separately. The memory annotation has
  // no such minimum here.
  if (annotations.contains("io.katacontainers.config.hypervisor.default_vcpus") &&
      annotations["io.katacontainers.config.hypervisor.default_vcpus"] == "0") {
    return "default_vcpus annotation must be at least 1";
  }
  (*record)["annotations"] = annotations;
  bool netns = false;
  // The pointer lookup falls back to an empty array when the specification has no namespaces. The
  // result is only recorded; a missing network namespace does not fail Create.
  for (const auto& ns : spec.value("/linux/namespaces"_json_pointer, Json::array())) {
    netns = netns || (ns.is_object() && ns.value("type", "") == "network");
  }
  (*record)["spec"] = {{"network_namespace", netns},
                       {"memory_limit", spec.contains("/linux/resources/memory/limit"_json_pointer)},
                       {"cpu_quota", spec.contains("/linux/resources/cpu/quota"_json_pointer)}};

  // The sandbox's DAN file, which Kata finds by the sandbox ID in its DAN directory.
  const std::string danPath = danDir + "/" + c.id + ".json";
  const std::string danText = readFile(danPath, &ok);
  if (!ok) return "read DAN config " + danPath + ": cannot open";
  // Parsed without exceptions, so bad JSON becomes an ordinary refusal that names the file.
  const Json dan = Json::parse(danText, nullptr, false);
  if (dan.is_discarded()) return "DAN config " + danPath + " is not JSON";
  (*record)["dan"] = dan;
  (*record)["dan_path"] = danPath;
  // The document is already in the record at this point, so a caller can still see it when
  // checkDAN refuses it.
  return checkDAN(dan);
}

}  // namespace corvalod::fakes::kata
