/*
 * Turns TOML text into a Config record and holds the value checks applied to such a record
 * separately. LoadFile reads the bytes and hands them to Decode, which parses them into a tree,
 * lets DecodeTables copy the known keys through one Decoder, and then asks that Decoder whether
 * anything failed. The Decoder's stored error is the state these steps share: once it is set,
 * lookups find nothing, so the Config being filled must be dropped rather than used. Decoding
 * checks TOML types and integer widths; the allowed words and ranges are checked by the Normalize
 * and Validate functions, which Decode does not call. The sandbox identifier rule and the runtime
 * resource table stand apart from decoding and keep no changing state.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <type_traits>

#include <toml++/toml.h>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"

namespace corvalod::config {
namespace {

using errord::Error;
using errord::Errorf;

// The names serve error messages alone; a node type outside the listed ones falls to "none"
// instead of failing.
std::string_view TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// Folds just A to Z, byte by byte and independent of the locale, so "RootDir" equals "rootdir"
// while bytes of non-ASCII letters must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the parsed document table by table. The first failure is kept and every later call is
// a no-op, so the field assignments below read as one flat list.
class Decoder {
 public:
  // An empty Error tests as false and means that every lookup so far succeeded or found its key
  // absent.
  const Error& err() const { return err_; }

  // The node of `key` in `t`: the exact name, else the first name equal without letter case.
  static const toml::node* Find(const toml::table* t, std::string_view key) {
    // A null table counts as one without keys, which lets callers pass on the result of a failed
    // or absent Table lookup unchecked.
    if (t == nullptr) return nullptr;
    if (const toml::node* n = t->get(key)) return n;
    // toml++ keeps a table's keys sorted, so among several spellings the first in byte order wins,
    // not the first in the file: with both "rootdir" and "ROOTDIR" present, a search for "rootDir"
    // gives "ROOTDIR".
    for (const auto& [k, v] : *t) {
      if (EqualFoldASCII(k.str(), key)) return &v;
    }
    return nullptr;
  }

  // The sub-table `key` of `t`; nullptr when absent (or after a failure).
  const toml::table* Table(const toml::table* t, const std::string& prefix, std::string_view key) {
    const toml::node* n = Lookup(t, key);
    if (n == nullptr) return nullptr;
    const toml::table* sub = n->as_table();
    // A key that holds something other than a table is an error, unlike an absent one. The null
    // returned in both cases makes the lookups below it do nothing.
    if (sub == nullptr) Mismatch(*n, Join(prefix, key), "table");
    return sub;
  }

  // An absent key leaves `out` as it was, so the field keeps the initial value given in its
  // struct. The other scalar readers follow the same rule.
  void Text(const toml::table* t, const std::string& prefix, std::string_view key, std::string& out) {
    const toml::node* n = Lookup(t, key);
    if (n == nullptr) return;
    if (const auto* v = n->as_string()) {
      out = v->get();
    } else {
      Mismatch(*n, Join(prefix, key), "string");
    }
  }

  // Nothing is coerced: 1 or "true" in quotes is a type mismatch.
  void Bool(const toml::table* t, const std::string& prefix, std::string_view key, bool& out) {
    const toml::node* n = Lookup(t, key);
    if (n == nullptr) return;
    if (const auto* v = n->as_boolean()) {
      out = v->get();
    } else {
      Mismatch(*n, Join(prefix, key), "boolean");
    }
  }

  // Integers are accepted for floats, as a hand-written "2" for a ratio is meant as 2.0.
  void Float(const toml::table* t, const std::string& prefix, std::string_view key, double& out) {
    // TOML also has inf and nan as floats, and both are stored here unchanged; rejecting them is
    // left to a validator of the field.
    const toml::node* n = Lookup(t, key);
    if (n == nullptr) return;
    if (const auto* v = n->as_floating_point()) {
      out = v->get();
    } else if (const auto* i = n->as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      Mismatch(*n, Join(prefix, key), "float");
    }
  }

  // The destination's type sets the accepted range, so changing a field's width in the record
  // changes what the file may contain without any edit here.
  template <typename T>
    requires std::is_integral_v<T>
  void Int(const toml::table* t, const std::string& prefix, std::string_view key, T& out) {
    const toml::node* n = Lookup(t, key);
    if (n == nullptr) return;
    const auto* v = n->as_integer();
    if (v == nullptr) {
      Mismatch(*n, Join(prefix, key), std::is_signed_v<T> ? "integer" : "unsigned integer");
      return;
    }
    const int64_t value = v->get();
    bool in_range;
    // TOML integers are signed 64-bit, so a signed destination is compared in int64_t. For an
    // unsigned one the sign is tested first, because casting -1 to uint64_t gives the largest
    // value, which would pass as a uint64. For a uint32 field 4294967295 is accepted and
    // 4294967296 is refused.
    if constexpr (std::is_signed_v<T>) {
      in_range = value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                 value <= static_cast<int64_t>(std::numeric_limits<T>::max());
    } else {
      in_range = value >= 0 && static_cast<uint64_t>(value) <= std::numeric_limits<T>::max();
    }
    if (!in_range) {
      Fail(*n, Join(prefix, key),
           errord::Sprintf("%d is out of range for %s", value, RangeName<T>()));
      return;
    }
    // The range check above makes this narrowing lossless.
    out = static_cast<T>(value);
  }

  // A table whose every value is text, as runtime name -> path.
  void TextTable(const toml::table* t, const std::string& prefix, std::string_view key,
                 std::map<std::string, std::string>& out) {
    const std::string path = Join(prefix, key);
    const toml::table* sub = Table(t, prefix, key);
    if (sub == nullptr) return;
    // Entries are gathered in a local map and moved over at the end, so a bad value midway leaves
    // `out` untouched. A table that is present replaces the earlier contents of `out` instead of
    // merging with them.
    std::map<std::string, std::string> decoded;
    for (const auto& [k, v] : *sub) {
      const auto* s = v.as_string();
      if (s == nullptr) {
        // The entry's own key is added to the path, so the message points at, say,
        // plugin.runtime.runtime_binary.runc and not just at the table.
        Mismatch(v, Join(path, k.str()), "string");
        return;
      }
      decoded.emplace(std::string(k.str()), s->get());
    }
    out = std::move(decoded);
  }

 private:
  // The gate that makes calls after a failure do nothing: the typed readers and Table reach the
  // document through here, while Find itself ignores the error.
  const toml::node* Lookup(const toml::table* t, std::string_view key) const {
    if (err_) return nullptr;
    return Find(t, key);
  }

  // Root keys have an empty prefix and must appear as "rootDir", not ".rootDir".
  static std::string Join(const std::string& prefix, std::string_view key) {
    if (prefix.empty()) return std::string(key);
    return prefix + "." + std::string(key);
  }

  // Used for the range message. A type not named here falls through to "int64", so a field of
  // another width needs its own line to be reported correctly.
  template <typename T>
  static std::string_view RangeName() {
    if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    if constexpr (std::is_same_v<T, int32_t>) return "int32";
    return "int64";
  }

  void Mismatch(const toml::node& n, const std::string& key, std::string_view want) {
    Fail(n, key,
         errord::Sprintf("incompatible types: TOML value has type %s; destination has type %s",
                         TypeName(n.type()), want));
  }

  void Fail(const toml::node& n, const std::string& key, const std::string& what) {
    if (err_) return;
    err_ = Error::New(
        errord::Sprintf("toml: line %d (%s): %s", static_cast<int64_t>(n.source().begin.line), key, what));
  }

  Error err_;
};

// Returns a Config even when decoding failed partway, so the caller has to look at d.err() before
// using it. Keys are read in a fixed order, and that order, not the position in the file, decides
// which of several mistakes is reported.
Config DecodeTables(const toml::table& root, Decoder& d) {
  Config c;
  d.Text(&root, "", "rootDir", c.RootDir);
  d.Text(&root, "", "storeDir", c.StoreDir);

  // Without a [plugin] table this is null, the nested tables then come out null too, and their
  // fields keep their initial values.
  const toml::table* plugin = d.Table(&root, "", "plugin");

  const std::string net_path = "plugin.network";
  const toml::table* net = d.Table(plugin, "plugin", "network");
  // A reference into `c`, as are the section aliases below, so assignments through it land in the
  // record that is returned.
  NetworkConfig& nc = c.PluginConfig.NetworkConfig;
  d.Text(net, net_path, "ip_range", nc.IPRange);
  d.Text(net, net_path, "nat_backend", nc.NatBackend);
  d.Bool(net, net_path, "enable_local_dnat", nc.EnableLocalDNAT);
  d.Text(net, net_path, "bpfnat_device", nc.BpfnatDevice);
  d.Bool(net, net_path, "enable_network_acl", nc.EnableNetworkACL);
  d.Int(net, net_path, "dns_proxy_concurrency_limit", nc.DNSProxyConcurrencyLimit);
  d.Int(net, net_path, "dns_proxy_per_sandbox_concurrency_limit",
        nc.DNSProxyPerSandboxConcurrencyLimit);

  const std::string rt_path = "plugin.runtime";
  const toml::table* rt = d.Table(plugin, "plugin", "runtime");
  RuntimeConfig& rc = c.PluginConfig.RuntimeConfig;
  d.TextTable(rt, rt_path, "runtime_binary", rc.RuntimeBinary);
  d.Text(rt, rt_path, "resolv_conf_path", rc.ResolvConfPath);
  {
    // The prefix only feeds error messages; the lookup itself goes through the table pointer, so
    // the two must name the same table.
    const std::string p = rt_path + ".runsc";
    const toml::table* t = d.Table(rt, rt_path, "runsc");
    d.Text(t, p, "platform", rc.Runsc.Platform);
    d.Text(t, p, "stdio_relay_binary", rc.Runsc.StdioRelayBinary);
  }
  {
    const std::string p = rt_path + ".kata";
    const toml::table* t = d.Table(rt, rt_path, "kata");
    d.Text(t, p, "config_path", rc.Kata.ConfigPath);
    d.Text(t, p, "kvm_device", rc.Kata.KVMDevice);
    d.Text(t, p, "dan_config_dir", rc.Kata.DANConfigDir);
    d.Text(t, p, "logger_binary", rc.Kata.LoggerBinary);
  }
  {
    const std::string p = rt_path + ".runc";
    const toml::table* t = d.Table(rt, rt_path, "runc");
    d.Text(t, p, "state_root", rc.Runc.StateRoot);
    d.Text(t, p, "shim_binary", rc.Runc.ShimBinary);
    d.Text(t, p, "kvm_device", rc.Runc.KVMDevice);
    d.Int(t, p, "shm_size_bytes", rc.Runc.ShmSizeBytes);
  }
  {
    const std::string p = rt_path + ".firecracker";
    const toml::table* t = d.Table(rt, rt_path, "firecracker");
    FirecrackerConfig& fc = rc.Firecracker;
    d.Text(t, p, "writable_io_engine", fc.WritableIOEngine);
    d.Text(t, p, "writable_cache_type", fc.WritableCacheType);
    d.Text(t, p, "kernel_image_path", fc.KernelImagePath);
    d.Text(t, p, "initrd_path", fc.InitrdPath);
    d.Text(t, p, "kernel_args", fc.KernelArgs);
    d.Text(t, p, "kvm_device", fc.KVMDevice);
    // These fields are unsigned, so a negative count or size already fails in the decoder. Zero is
    // accepted and cannot be told from an absent key afterwards.
    d.Int(t, p, "default_vcpu_count", fc.DefaultVCPUCount);
    d.Int(t, p, "default_memory_mib", fc.DefaultMemoryMiB);
    d.Int(t, p, "default_overlay_size_bytes", fc.DefaultOverlaySizeBytes);
    d.Bool(t, p, "shrink_before_checkpoint", fc.ShrinkBeforeCheckpoint);
    d.Text(t, p, "checkpoint_mode", fc.CheckpointMode);
    d.Bool(t, p, "virtiofs_enabled", fc.VirtioFSEnabled);
    d.Text(t, p, "virtiofsd_path", fc.VirtioFSDPath);
  }
  d.TextTable(rt, rt_path, "basic_spec", rc.BasicSpec);
  d.Text(rt, rt_path, "image_lib_dir", rc.ImageLibDir);
  d.Text(rt, rt_path, "filestore_dir", rc.FilestoreDir);
  d.Text(rt, rt_path, "filestore_dir_size", rc.FilestoreDirSize);
  d.Float(rt, rt_path, "filestore_overcommit_ratio", rc.FilestoreOvercommitRatio);
  d.Bool(rt, rt_path, "filestore_xfs_enabled", rc.FilestoreXFSEnabled);
  d.Text(rt, rt_path, "loop_device_dir", rc.LoopDeviceDir);
  d.Text(rt, rt_path, "overlay_tmpfs_size", rc.OverlayTmpfsSize);

  const std::string res_path = "plugin.resource";
  const toml::table* res = d.Table(plugin, "plugin", "resource");
  ResourceConfig& rs = c.PluginConfig.ResourceConfig;
  d.Int(res, res_path, "max_instance_num", rs.MaxInstanceNum);
  d.Text(res, res_path, "cpu_limit_mode", rs.CPULimitMode);
  d.Bool(res, res_path, "disable_cgroup", rs.DisableCgroup);
  d.Text(res, res_path, "cgroup_root_name", rs.CgroupRootName);
  d.Int(res, res_path, "cgroup_cache_size", rs.CgroupCacheSize);
  d.Int(res, res_path, "pids_max", rs.PidsMax);
  d.Int(res, res_path, "interface_cache_size", rs.InterfaceCacheSize);
  d.Int(res, res_path, "start_concurrency", rs.StartConcurrency);
  d.Int(res, res_path, "start_queue_limit", rs.StartQueueLimit);

  const std::string nr_path = "plugin.node_resource";
  const toml::table* nr = d.Table(plugin, "plugin", "node_resource");
  d.Text(nr, nr_path, "provider", c.PluginConfig.NodeResourceConfig.Provider);
  d.Text(nr, nr_path, "sock_path", c.PluginConfig.NodeResourceConfig.SockPath);

  const std::string img_path = "plugin.image";
  const toml::table* img = d.Table(plugin, "plugin", "image");
  ImageManagerConfig& ic = c.PluginConfig.ImageManagerConfig;
  d.Text(img, img_path, "root", ic.ImageManagerRoot);
  d.Text(img, img_path, "brisvel_fs_bin", ic.BrisvelFsBin);
  d.Text(img, img_path, "oss_template", ic.OSSTemplate);
  d.Text(img, img_path, "nydus_template", ic.NydusTemplate);
  d.Text(img, img_path, "nydus_suffix", ic.NydusSuffix);
  d.Text(img, img_path, "oss_auths_path", ic.OSSAuthsPath);
  d.Text(img, img_path, "registry_auths_path", ic.RegistryAuthsPath);
  d.Text(img, img_path, "cgroup_memory_limit", ic.CgroupMemoryLimit);

  const std::string gc_path = "plugin.garbage";
  const toml::table* gc = d.Table(plugin, "plugin", "garbage");
  GarbageConfig& gcc = c.PluginConfig.GarbageConfig;
  d.Int(gc, gc_path, "workers", gcc.Workers);
  d.Int(gc, gc_path, "max_entries", gcc.MaxEntries);
  // 0 turns the watermark off, so only an absent key means the default.
  if (Decoder::Find(gc, "min_free_percent") != nullptr) {
    // Int needs a plain integer to write to, while the field is optional. If the value has the
    // wrong type, 0 is stored, but the error is set as well and Decode discards the record.
    int64_t percent = 0;
    d.Int(gc, gc_path, "min_free_percent", percent);
    gcc.MinFreePercent = percent;
  }
  return c;
}

// Shared by the normalizers, so " KVM " and "kvm" are the same choice, and a value of nothing but
// blanks counts as empty.
std::string TrimLower(std::string_view v) { return util::ToLower(util::TrimASCIISpace(v)); }

}  // namespace

// The name is appended unchecked; an empty one yields the prefix with a trailing slash.
std::string AnnotationKey(std::string_view name) {
  std::string key(kAnnotationPrefix);
  key += '/';
  key += name;
  return key;
}

// All or nothing: the caller gets a complete Config or an error, never a partly filled record. An
// empty document is valid and gives the initial values.
errord::Result<Config> Decode(std::string_view toml_text) {
  toml::table root;
  // toml++ reports syntax errors by throwing. They are caught here and turned into the Result form
  // used by the rest of the code, with line and column, since no key is known yet.
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errord::Unexpected(Error::New(errord::Sprintf(
        "toml: line %d (column %d): %s", static_cast<int64_t>(where.line),
        static_cast<int64_t>(where.column), std::string(e.description()))));
  }
  // One Decoder per document, because its error is never cleared.
  Decoder d;
  Config c = DecodeTables(root, d);
  if (d.err()) return errord::Unexpected(d.err());
  return c;
}

// Read failures are passed on as ReadFile produced them; decoding failures gain the path in front,
// because Decode sees only text and cannot name its source.
errord::Result<Config> LoadFile(const std::string& path) {
  auto read = util::ReadFile(path);
  if (!read) return errord::Unexpected(read.error());
  const std::string& data = *read;
  auto c = Decode(data);
  if (!c) return errord::Unexpected(Errorf("decode %s: %w", path, c.error()));
  return c;
}

// Callers should keep the returned string rather than their input, as it is the canonical
// spelling. The error quotes the value as it was written, before trimming and lower-casing.
errord::Result<std::string> NormalizeRunscPlatform(std::string_view value) {
  std::string v = TrimLower(value);
  if (v.empty() || v == "systrap") return std::string("systrap");
  if (v == "kvm") return v;
  return errord::Unexpected(
      Errorf("runsc platform must be %q or %q, got %q", "systrap", "kvm", value));
}

// An empty setting selects "quota", so a file without the key and one that names "quota" come out
// the same.
errord::Result<std::string> NormalizeCPULimitMode(std::string_view value) {
  std::string v = TrimLower(value);
  if (v.empty() || v == "quota") return std::string("quota");
  if (v == "shares") return v;
  return errord::Unexpected(
      Errorf("cpu_limit_mode must be %q or %q, got %q", "shares", "quota", value));
}

// An empty Error is success. The finiteness test is needed for positive infinity, which would
// satisfy the comparison; exactly 1.0 passes and 0.99 does not.
errord::Error ValidateFilestoreOvercommitRatio(double value) {
  // NaN fails the comparison, so it needs no test of its own.
  if (std::isfinite(value) && value >= 1.0) return {};
  return Errorf("filestore_overcommit_ratio must be finite and at least 1.0, got %g", value);
}

// Stops at the first field out of range, in the order workers, max_entries, min_free_percent.
errord::Error ValidateGarbageConfig(const GarbageConfig& value) {
  // Both ends are inclusive: 64 workers pass, while 65 and -1 are refused. Only the last part of
  // the key is passed in, as the message supplies the table name.
  auto within = [](std::string_view key, int64_t v, int64_t most) -> Error {
    if (v >= 0 && v <= most) return {};
    return Errorf("plugin.garbage.%s must be between 0 and %d, got %d", key, most, v);
  };
  if (auto err = within("workers", value.Workers, 64)) return err;
  if (auto err = within("max_entries", value.MaxEntries, 1000000)) return err;
  // An absent percentage is valid and stays absent, which keeps it distinct from an explicit 0.
  // The limit of 99 refuses 100, which would ask for the whole file system to be free.
  if (value.MinFreePercent) return within("min_free_percent", *value.MinFreePercent, 99);
  return {};
}

// Works on raw bytes without decoding or changing them, so an accepted identifier can be used
// exactly as given. No upper length is enforced here.
bool IsValidSandboxID(std::string_view id) {
  constexpr std::string_view kPrefix = "sbox-";
  // The size comparison refuses the bare prefix: "sbox-" fails and "sbox-a" passes.
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
  // With the prefix in front and no separator, path cleaning can only change "", "." or ".."; none
  // of them can occur, so a missing "/" is the whole single-component rule.
  if (id.find('/') != std::string_view::npos) return false;
  if (id.find('\\') != std::string_view::npos) return false;
  // Control characters read as UTF-8. C0 controls and DEL are single bytes that never occur inside
  // a multi-byte sequence; C1 controls are exactly the pairs C2 80..C2 9F, and C2 can never be a
  // continuation byte, so every such pair decodes as the control. Undecodable bytes read as U+FFFD,
  // which is allowed.
  for (size_t i = 0; i < id.size(); ++i) {
    // Where plain char is signed, a byte such as 0xC3 would be negative and pass for a control
    // below 0x20; the cast prevents that.
    const unsigned char b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < id.size()) {
      const unsigned char next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Built once on first use, which C++ makes thread-safe, and never deleted, so references to it
// stay valid even while other static objects are destroyed at exit. The transparent std::less<>
// allows lookups by string_view without building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& RuntimeResources() {
  static const auto* const table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"runsc", {"cgroup", "interface"}},
      {"kata", {"cgroup", "interface"}},
      {"runc", {"cgroup", "interface"}},
      {"firecracker", {"cgroup", "interface"}},
  };
  return *table;
}

const std::vector<std::string>& RuntimeResourcesOf(std::string_view runtime) {
  // Static because a reference to it is returned; a local vector would be gone by the time the
  // caller read it. Callers cannot tell an unknown runtime from one listed with no resources.
  static const std::vector<std::string> kNone;
  const auto& table = RuntimeResources();
  auto it = table.find(runtime);
  return it == table.end() ? kNone : it->second;
}

// The strings are printed without quotes, so an empty one shows only as two spaces in a row; the
// text is meant for reading, not for parsing back.
std::string FormatResourceConfig(const ResourceConfig& rc) {
  return errord::Sprintf("{%d %s %t %s %d %d %d}", rc.MaxInstanceNum, rc.CPULimitMode,
                         rc.DisableCgroup, rc.CgroupRootName, rc.CgroupCacheSize, rc.PidsMax,
                         rc.InterfaceCacheSize);
}

}  // namespace corvalod::config
