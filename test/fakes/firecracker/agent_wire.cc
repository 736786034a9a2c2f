/*
 * Reads and writes the protocol's frames and JSON records, reporting failure as a returned text
 * that is empty on success. ParseHeader yields the type and length of a frame, and the payload
 * then goes to the decoder for that type or to CheckEmpty. A decoder parses the payload, checks
 * its set of keys, then reads and checks field by field. The helpers under it throw Bad with the
 * path of the offending value, and guarded() turns that into the returned text. No state is kept
 * between calls.
 */
#include "test/fakes/firecracker/agent_wire.h"

#include <arpa/inet.h>

#include <cctype>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "test/fakes/base64.h"

namespace corvalod::fakes::firecracker::wire {

using Json = nlohmann::json;

std::string TypeName(uint16_t type) {
  switch (type) {
    case kHealth: return "Health";
    case kConfigure: return "Configure";
    case kShutdown: return "Shutdown";
    case kExec: return "Exec";
    case kExecTTY: return "ExecTTY";
    case kWait: return "Wait";
    case kSetNetwork: return "SetNetwork";
    case kFlush: return "Flush";
    case kShrink: return "Shrink";
    case kCheckpoint: return "Checkpoint";
    case kResponse: return "Response";
  }
  return std::to_string(type);
}

// The caller must supply 12 readable bytes. A wrong magic or version returns before the outputs
// are written; a length over the limit is refused after both are set.
std::string ParseHeader(const unsigned char* h, uint16_t* type, uint32_t* length) {
  if (h[0] != 'V' || h[1] != 'O' || h[2] != 'F' || h[3] != 'C') return "bad magic";
  // The high byte comes first, so the bytes 00 02 give 2.
  const uint16_t version = uint16_t((h[4] << 8) | h[5]);
  if (version != kVersion) return "unsupported version " + std::to_string(version);
  *type = uint16_t((h[6] << 8) | h[7]);
  *length = (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | uint32_t{h[11]};
  if (*length > kMaxPayload) return "payload of " + std::to_string(*length) + " bytes is too large";
  return "";
}

std::string EncodeFrame(uint16_t type, std::string_view payload) {
  std::string out = "VOFC";
  // Version and type have the same width and follow each other, high byte first. A Response (100)
  // with a two-byte payload starts with VOFC, then 00 02, 00 64 and 00 00 00 02.
  for (uint16_t v : {kVersion, type}) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xff));
  }
  const uint32_t n = uint32_t(payload.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(char((n >> shift) & 0xff));
  return out + std::string(payload);
}

namespace {

// Carries a refusal from the helpers below up to guarded(). It is no std::exception, so these
// helpers must run inside guarded().
struct Bad {
  std::string what;
};

// One record's keys: every present key must be listed, every listed key not marked optional
// must be present.
void keys(const Json& j, const std::string& at, std::initializer_list<std::pair<const char*, bool>> known) {
  if (!j.is_object()) throw Bad{at + " is not an object"};
  // Unknown keys are looked for first, so a record with both faults is reported for the unknown
  // one. Only presence counts here: a key set to null is present.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool found = false;
    for (const auto& k : known) found = found || it.key() == k.first;
    if (!found) throw Bad{at + ": unknown key \"" + it.key() + "\""};
  }
  for (const auto& [name, optional] : known) {
    if (!optional && !j.contains(name)) throw Bad{at + ": missing key \"" + name + "\""};
  }
}

std::string text(const Json& j, const char* key, const std::string& at) {
  // An absent key reads as empty text; whether it may be absent was settled by keys().
  if (!j.contains(key)) return "";
  if (!j[key].is_string()) throw Bad{at + "." + key + " is not text"};
  return j[key];
}

bool flag(const Json& j, const char* key, const std::string& at) {
  if (!j.contains(key)) return false;
  if (!j[key].is_boolean()) throw Bad{at + "." + key + " is not a boolean"};
  return j[key];
}

uint32_t u32(const Json& v, const std::string& at) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
  // range tests: -1 fails the first, 4294967296 the second, and 4294967295 passes. A number such
  // as 1.0 is a float and is refused.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
      (v.is_number_unsigned() && v.get<uint64_t>() > 0xffffffffull)) {
    throw Bad{at + " is not an unsigned 32-bit number"};
  }
  return uint32_t(v.get<uint64_t>());
}

// A list (null when absent) of what `each` reads.
template <typename F>
void list(const Json& j, const char* key, const std::string& at, F each) {
  // Null is an empty list even under a required key, while text() and flag() refuse null.
  if (!j.contains(key) || j[key].is_null()) return;
  if (!j[key].is_array()) throw Bad{at + "." + key + " is not a list"};
  // The index goes into the path, so nested errors read like Configure.mounts[0].options[1].
  for (size_t i = 0; i < j[key].size(); i++) each(j[key][i], at + "." + key + "[" + std::to_string(i) + "]");
}

std::vector<std::string> texts(const Json& j, const char* key, const std::string& at) {
  std::vector<std::string> out;
  list(j, key, at, [&](const Json& v, const std::string& p) {
    if (!v.is_string()) throw Bad{p + " is not text"};
    out.push_back(v);
  });
  return out;
}

std::string base64(const std::string& s, const std::string& at) {
  auto b = DecodeBase64(s);
  if (!b) throw Bad{at + " is not padded Base64"};
  return *b;
}

// A guest block device "/dev/vd<letter>", or "" where the key allows it.
void device(const std::string& d, const std::string& at, bool may_be_empty) {
  if (d.empty() && may_be_empty) return;
  // The length test comes first so that d[7] exists. "/dev/vda" passes, and the partition
  // "/dev/vda1" is too long.
  if (d.size() != 8 || d.rfind("/dev/vd", 0) != 0 || d[7] < 'a' || d[7] > 'z') {
    throw Bad{at + " \"" + d + "\" is not a guest block device"};
  }
}

void dotted(const std::string& s, const std::string& at) {
  in_addr a;
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) throw Bad{at + " \"" + s + "\" is not a dotted-decimal IPv4 address"};
}

Network network(const Json& j, const std::string& at) {
  keys(j, at, {{"interface", false}, {"mac", false}, {"address", false}, {"netmask", false}, {"gateway", false}});
  // The members are filled by position and all are strings, so reordering Network would still
  // compile but mix up the values.
  Network n{text(j, "interface", at), text(j, "mac", at), text(j, "address", at), text(j, "netmask", at),
            text(j, "gateway", at)};
  if (n.interface.empty()) throw Bad{at + ".interface is empty"};
  bool mac_ok = n.mac.size() == 17;
  for (size_t i = 0; mac_ok && i < n.mac.size(); i++) {
    // Positions 2, 5, 8, 11 and 14 must be colons. The cast keeps bytes above 127 from reaching
    // isdigit as negative values, which is undefined.
    mac_ok = i % 3 == 2 ? n.mac[i] == ':' : (std::isdigit(uint8_t(n.mac[i])) || (n.mac[i] >= 'a' && n.mac[i] <= 'f'));
  }
  if (!mac_ok) throw Bad{at + ".mac \"" + n.mac + "\" is not six lower-case hexadecimal pairs"};
  dotted(n.address, at + ".address");
  dotted(n.netmask, at + ".netmask");
  dotted(n.gateway, at + ".gateway");
  return n;
}

// Exactly one JSON value, white space after it allowed.
Json parse(std::string_view payload) {
  try {
    // An empty payload or text after the value makes the parser throw.
    return Json::parse(payload);
  } catch (const Json::exception& e) {
    throw Bad{std::string("payload is not one JSON value: ") + e.what()};
  }
}

// Runs a decoder body and returns its error text. The bodies assign their output last, so a
// refused payload leaves the caller's record as it was.
template <typename F>
std::string guarded(F f) {
  try {
    f();
  } catch (const Bad& b) {
    return b.what;
  } catch (const Json::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

std::string DecodeConfigure(std::string_view payload, Configure* out) {
  return guarded([&] {
    const Json j = parse(payload);
    const std::string at = "Configure";
    // This must precede the direct j["process"] and j["network"] reads below: indexing a const
    // object with an absent key is undefined.
    keys(j, at, {{"hostname", false}, {"root_device", false}, {"root_fs_type", true}, {"root_source", true},
                 {"virtio_fs_tag", true}, {"overlay_device", false}, {"root_readonly", true},
                 {"process", false}, {"network", false}, {"mounts", true},
                 {"native_writable_mounts", true}, {"files", true}});
    Configure c;
    c.hostname = text(j, "hostname", at);
    c.root_device = text(j, "root_device", at);
    c.root_fs_type = text(j, "root_fs_type", at);
    c.root_source = text(j, "root_source", at);
    c.virtio_fs_tag = text(j, "virtio_fs_tag", at);
    c.overlay_device = text(j, "overlay_device", at);
    c.root_readonly = flag(j, "root_readonly", at);
    // The root device must be present but may be empty; the overlay device must name a device.
    device(c.root_device, at + ".root_device", true);
    device(c.overlay_device, at + ".overlay_device", false);
    if (c.root_fs_type != "" && c.root_fs_type != "erofs" && c.root_fs_type != "virtiofs") {
      throw Bad{at + ".root_fs_type \"" + c.root_fs_type + "\" is unknown"};
    }

    const Json& p = j["process"];
    keys(p, at + ".process", {{"args", false}, {"env", true}, {"cwd", true}, {"uid", true}, {"gid", true},
                              {"additional_gids", true}});
    c.process.args = texts(p, "args", at + ".process");
    c.process.env = texts(p, "env", at + ".process");
    for (const auto& e : c.process.env) {
      // "A=" passes, "A" and "=x" do not. An empty entry already fails the search for '=', before
      // e[0] is looked at.
      if (e.find('=') == std::string::npos || e[0] == '=') throw Bad{at + ".process.env entry \"" + e + "\" has no name="};
    }
    c.process.cwd = text(p, "cwd", at + ".process");
    // An absent uid or gid keeps the default 0.
    if (p.contains("uid")) c.process.uid = u32(p["uid"], at + ".process.uid");
    if (p.contains("gid")) c.process.gid = u32(p["gid"], at + ".process.gid");
    list(p, "additional_gids", at + ".process",
         [&](const Json& v, const std::string& a) { c.process.additional_gids.push_back(u32(v, a)); });

    c.network = network(j["network"], at + ".network");

    list(j, "mounts", at, [&](const Json& m, const std::string& a) {
      keys(m, a, {{"device", false}, {"source", true}, {"target", false}, {"fs_type", false}, {"options", true}});
      Mount mount{text(m, "device", a), text(m, "source", a), text(m, "target", a), text(m, "fs_type", a),
                  texts(m, "options", a)};
      device(mount.device, a + ".device", true);
      // Unlike the root's type, this one may not be empty, and tmpfs is allowed.
      if (mount.fs_type != "erofs" && mount.fs_type != "virtiofs" && mount.fs_type != "tmpfs") {
        throw Bad{a + ".fs_type \"" + mount.fs_type + "\" is unknown"};
      }
      c.mounts.push_back(std::move(mount));
    });
    list(j, "native_writable_mounts", at, [&](const Json& m, const std::string& a) {
      keys(m, a, {{"target", false}});
      const std::string t = text(m, "target", a);
      if (t.empty() || t[0] != '/') throw Bad{a + ".target \"" + t + "\" is not absolute"};
      c.native_writable_mounts.push_back(t);
    });
    list(j, "files", at, [&](const Json& f, const std::string& a) {
      keys(f, a, {{"target", false}, {"content", false}, {"mode", false}, {"readonly", true}});
      // JSON has no octal numbers, so mode 0644 arrives as 420.
      File file{text(f, "target", a), base64(text(f, "content", a), a + ".content"), u32(f["mode"], a + ".mode"),
                flag(f, "readonly", a)};
      if (file.target.empty() || file.target[0] != '/') throw Bad{a + ".target \"" + file.target + "\" is not absolute"};
      c.files.push_back(std::move(file));
    });
    *out = std::move(c);
  });
}

std::string DecodeNetwork(std::string_view payload, Network* out) {
  return guarded([&] { *out = network(parse(payload), "NetworkSpec"); });
}

std::string DecodeCheckpoint(std::string_view payload, Checkpoint* out) {
  return guarded([&] {
    const Json j = parse(payload);
    keys(j, "Checkpoint", {{"outcome", false}, {"environment", true}});
    Checkpoint c{text(j, "outcome", "Checkpoint"), texts(j, "environment", "Checkpoint")};
    if (c.outcome != "resume" && c.outcome != "error" && c.outcome != "restore") {
      throw Bad{"Checkpoint.outcome \"" + c.outcome + "\" is unknown"};
    }
    *out = std::move(c);
  });
}

std::string CheckEmpty(uint16_t type, std::string_view payload) {
  // Even an empty object is refused: "{}" counts as 2 bytes.
  if (payload.empty()) return "";
  return TypeName(type) + " carries no record, got " + std::to_string(payload.size()) + " bytes";
}

std::string EncodeResponse(bool ok, const std::string& error, std::optional<int64_t> exit_code) {
  // The ordered type writes the keys in the order they are added here; plain json would sort them.
  nlohmann::ordered_json j{{"ok", ok}};
  if (!error.empty()) j["error"] = error;
  // Tests whether a code is set, not its value, so exit code 0 is still written.
  if (exit_code) j["exit_code"] = *exit_code;
  // An error text may hold bytes that are not UTF-8. With replace they become U+FFFD, where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvalod::fakes::firecracker::wire
