/*
 * Finds where a JSON request ends in a stream of characters, and separately checks the network
 * arguments of a request member by member. DocumentEnd keeps its nesting and string state between
 * calls to Feed. CheckNetworkArgs walks the parsed JSON with a Checker, whose helpers throw a Bad
 * naming the offending member; the catch at the end turns that into the returned text, and an
 * empty text means the arguments were accepted. Each object goes through members before its values
 * are looked up.
 */
#include "test/fakes/runsc/control_wire.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "test/fakes/base64.h"

namespace corvalod::fakes::runsc {

using Json = nlohmann::json;

// Takes the text one character at a time and gives kDone on the bracket that closes the outermost
// one. In {"a":"}"} the brace inside the string is ignored and the last one ends the document.
// Only depth is tracked, so kDone marks the end of the text, not that it is valid JSON.
DocumentEnd::State DocumentEnd::Feed(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return State::kMore;
  }
  switch (c) {
    case ' ': case '\t': case '\n': case '\r':
      return State::kMore;
    case '{': case '[':
      started_ = true;
      depth_++;
      return State::kMore;
    case '}': case ']':
      // A closing bracket before any opening one would otherwise take the depth below zero.
      if (depth_ == 0) return State::kInvalid;
      return --depth_ == 0 ? State::kDone : State::kMore;
    case '"':
      if (!started_) return State::kInvalid;  // requests are objects
      in_string_ = true;
      return State::kMore;
    default:
      // Digits, commas, colons and letters matter only to the parser. Before the first bracket
      // they are refused at once, so the caller does not wait for an end that cannot come.
      return started_ ? State::kMore : State::kInvalid;
  }
}

namespace {

// An error carried up with the member's path.
struct Bad {
  std::string what;
};

// Holds no state. `at` is the path built up on the way down, so an error can name a place such as
// "FDBasedLinks[0].Routes[1].MTU".
class Checker {
 public:
  // The members of an object, all of them present and no other.
  void members(const Json& j, const std::string& at, std::initializer_list<const char*> names) {
    if (!j.is_object()) throw Bad{at + " is not an object"};
    std::set<std::string> want(names.begin(), names.end());
    // Unknown members are looked for first, so a misspelled name is reported as it was sent rather
    // than as a missing one.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!want.count(it.key())) throw Bad{at + ": unknown member " + it.key()};
    }
    // Callers index a const Json afterwards, and in nlohmann::json operator[] on a const object
    // requires the key to exist.
    for (const auto& n : want) {
      if (!j.contains(n)) throw Bad{at + ": missing member " + n};
    }
  }
  void flag(const Json& j, const std::string& at) {
    if (!j.is_boolean()) throw Bad{at + " is not a boolean"};
  }
  void string(const Json& j, const std::string& at) {
    if (!j.is_string()) throw Bad{at + " is not a string"};
  }
  int64_t integer(const Json& j, const std::string& at, int64_t min, uint64_t max) {
    if (!j.is_number_integer()) throw Bad{at + " is not an integer"};
    // The parser stores non-negative numbers as unsigned and negative ones as signed. An unsigned
    // value needs only the upper check, since no caller passes a min above 0; comparing it as
    // uint64_t keeps values beyond INT64_MAX from turning negative.
    if (j.is_number_unsigned() ? j.get<uint64_t>() > max : (j.get<int64_t>() < min || (j.get<int64_t>() >= 0 && uint64_t(j.get<int64_t>()) > max))) {
      throw Bad{at + " is out of range: " + j.dump()};
    }
    // A value above INT64_MAX would come back negative. Only TBFRate admits such values, and its
    // caller drops the result.
    return j.is_number_unsigned() ? int64_t(j.get<uint64_t>()) : j.get<int64_t>();
  }
  // An address in text form; its bytes (4 for IPv4, 16 for IPv6), empty for "".
  std::vector<uint8_t> address(const Json& j, const std::string& at) {
    string(j, at);
    const std::string s = j;
    if (s.empty()) return {};
    uint8_t buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return {buf, buf + 16};
    throw Bad{at + ": invalid IP address " + j.dump()};
  }
  // Raw bytes: Base64 text, or null.
  std::vector<uint8_t> bytes(const Json& j, const std::string& at) {
    // Null and "" both give no bytes, so a caller that needs some must check the size.
    if (j.is_null()) return {};
    string(j, at);
    auto b = DecodeBase64(j.get<std::string>());
    if (!b) throw Bad{at + ": illegal base64 data " + j.dump()};
    return {b->begin(), b->end()};
  }
  template <typename F>
  void list(const Json& j, const std::string& at, F each) {
    // Go's encoding/json writes a nil slice as null, so null counts as an empty list.
    if (j.is_null()) return;
    if (!j.is_array()) throw Bad{at + " is not a list"};
    for (size_t i = 0; i < j.size(); i++) each(j[i], at + "[" + std::to_string(i) + "]");
  }

  void ipWithPrefix(const Json& j, const std::string& at) {
    members(j, at, {"Address", "PrefixLen"});
    const auto a = address(j["Address"], at + ".Address");
    if (a.empty()) throw Bad{at + ".Address is empty"};
    // The limit follows the address family: 4 bytes allow a prefix up to 32, 16 bytes up to 128.
    // Host bits are fine here, unlike in a route's destination.
    integer(j["PrefixLen"], at + ".PrefixLen", 0, a.size() * 8);
  }
  void route(const Json& j, const std::string& at) {
    members(j, at, {"Destination", "Gateway", "MTU"});
    const Json& d = j["Destination"];
    members(d, at + ".Destination", {"IP", "Mask"});
    const auto ip = address(d["IP"], at + ".Destination.IP");
    const auto mask = bytes(d["Mask"], at + ".Destination.Mask");
    address(j["Gateway"], at + ".Gateway");
    integer(j["MTU"], at + ".MTU", 0, UINT32_MAX);
    // No destination at all is accepted, which lets an unset default gateway through. If only one
    // of the two is empty, the size comparison below refuses it.
    if (ip.empty() && mask.empty()) return;
    // A subnet: the mask as long as the address, and no address bit outside it.
    if (ip.size() != mask.size()) throw Bad{at + ": subnet mask and address lengths differ"};
    bool ones = true;
    for (size_t i = 0; i < ip.size(); i++) {
      for (int b = 7; b >= 0; b--) {
        const bool bit = (mask[i] >> b) & 1;
        if (bit && !ones) throw Bad{at + ": mask is not contiguous"};
        ones = ones && bit;
      }
      if (ip[i] & ~mask[i]) throw Bad{at + ": subnet address has bits outside the mask"};
    }
  }
  void neighbor(const Json& j, const std::string& at) {
    members(j, at, {"IP", "HardwareAddr"});
    address(j["IP"], at + ".IP");
    bytes(j["HardwareAddr"], at + ".HardwareAddr");
  }
};

}  // namespace

// Reports only the first problem found. `files` is the number of descriptors to compare with the
// channels the links ask for.
std::string CheckNetworkArgs(const Json& arg, size_t files) {
  Checker c;
  try {
    c.members(arg, "arg", {"LoopbackLinks", "FDBasedLinks", "Defaultv4Gateway", "Defaultv6Gateway",
                           "PCAP", "LogPackets", "NATBlob", "PauseExternalNetworking",
                           "AllowConnectedOnSave"});
    for (const char* f : {"PCAP", "LogPackets", "NATBlob", "PauseExternalNetworking", "AllowConnectedOnSave"}) {
      c.flag(arg[f], std::string("arg.") + f);
    }
    // Collects the names of both kinds of link, so the gateways can be checked only after both
    // lists.
    std::set<std::string> names;
    c.list(arg["LoopbackLinks"], "LoopbackLinks", [&](const Json& l, const std::string& at) {
      c.members(l, at, {"Name", "Addresses", "Routes", "GVisorGRO"});
      c.string(l["Name"], at + ".Name");
      names.insert(l["Name"].get<std::string>());
      c.list(l["Addresses"], at + ".Addresses", [&](const Json& a, const std::string& p) { c.ipWithPrefix(a, p); });
      c.list(l["Routes"], at + ".Routes", [&](const Json& r, const std::string& p) { c.route(r, p); });
      c.flag(l["GVisorGRO"], at + ".GVisorGRO");
    });
    int64_t channels = 0;
    c.list(arg["FDBasedLinks"], "FDBasedLinks", [&](const Json& l, const std::string& at) {
      c.members(l, at, {"Name", "InterfaceIndex", "MTU", "Addresses", "Routes", "GSOMaxSize",
                        "GVisorGSOEnabled", "GVisorGRO", "TXChecksumOffload", "RXChecksumOffload",
                        "LinkAddress", "QDisc", "TBFRate", "TBFBurst", "Neighbors", "NumChannels",
                        "ProcessorsPerChannel"});
      c.string(l["Name"], at + ".Name");
      if (l["Name"].get<std::string>().empty()) throw Bad{at + ".Name is empty"};
      names.insert(l["Name"].get<std::string>());
      c.integer(l["InterfaceIndex"], at + ".InterfaceIndex", INT32_MIN, INT32_MAX);
      const int64_t mtu = c.integer(l["MTU"], at + ".MTU", 0, INT32_MAX);
      // 0 passes, while 1 to 67 are refused: 68 is the smallest MTU IPv4 allows.
      if (mtu != 0 && mtu < 68) throw Bad{at + ".MTU is below 68"};
      c.list(l["Addresses"], at + ".Addresses", [&](const Json& a, const std::string& p) { c.ipWithPrefix(a, p); });
      c.list(l["Routes"], at + ".Routes", [&](const Json& r, const std::string& p) { c.route(r, p); });
      c.integer(l["GSOMaxSize"], at + ".GSOMaxSize", 0, UINT32_MAX);
      for (const char* f : {"GVisorGSOEnabled", "GVisorGRO", "TXChecksumOffload", "RXChecksumOffload"}) {
        c.flag(l[f], at + "." + f);
      }
      const auto mac = c.bytes(l["LinkAddress"], at + ".LinkAddress");
      // This also refuses null and "", which decode to no bytes.
      if (mac.size() != 6) throw Bad{at + ".LinkAddress is not a 6-byte Ethernet address"};
      const int64_t qdisc = c.integer(l["QDisc"], at + ".QDisc", 0, INT32_MAX);
      if (qdisc > 2) throw Bad{at + ".QDisc is no known queueing discipline"};  // none, FIFO, TBF
      c.integer(l["TBFRate"], at + ".TBFRate", 0, UINT64_MAX);
      c.integer(l["TBFBurst"], at + ".TBFBurst", 0, UINT32_MAX);
      c.list(l["Neighbors"], at + ".Neighbors", [&](const Json& n, const std::string& p) { c.neighbor(n, p); });
      const int64_t n = c.integer(l["NumChannels"], at + ".NumChannels", 0, INT32_MAX);
      c.integer(l["ProcessorsPerChannel"], at + ".ProcessorsPerChannel", 0, INT32_MAX);
      channels += n;
    });
    // runsc takes one descriptor per channel of each link.
    if (size_t(channels) != files) {
      throw Bad{"wanted " + std::to_string(channels) + " files, got " + std::to_string(files)};
    }
    for (const char* g : {"Defaultv4Gateway", "Defaultv6Gateway"}) {
      const Json& d = arg[g];
      c.members(d, g, {"Route", "Name"});
      c.route(d["Route"], std::string(g) + ".Route");
      c.string(d["Name"], std::string(g) + ".Name");
      const std::string name = d["Name"];
      // An empty name means that no link was chosen, so it is not looked up.
      if (!name.empty() && !names.count(name)) throw Bad{std::string(g) + ": no link named " + name};
      const auto gw = c.address(d["Route"]["Gateway"], std::string(g) + ".Route.Gateway");
      // route accepts either family, so the match with the member's name is made here: 4 bytes for
      // v4, 16 for v6.
      if (!gw.empty() && gw.size() != (std::string(g) == "Defaultv4Gateway" ? 4u : 16u)) {
        throw Bad{std::string(g) + ".Route.Gateway has the wrong address family"};
      }
    }
  } catch (const Bad& b) {
    return b.what;
  } catch (const Json::exception& e) {
    // The JSON library can throw as well, for instance when dump() meets a string that is not
    // UTF-8; that too becomes a returned message.
    return e.what();
  }
  return "";
}

}  // namespace corvalod::fakes::runsc
