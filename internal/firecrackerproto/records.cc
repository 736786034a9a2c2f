/*
 * Turns the daemon's and guest agent's records into JSON and reads them back. Encoding builds an
 * ordered object, so the order of assignments in a ToJSON is the order of keys in the payload.
 * Decoding runs from Decode through decodeStrict, which cuts the first value out of the text,
 * parses it and hands it to the record's own decoder. That decoder gives decodeObject a table of
 * keys and field readers, and lists of records come back through fromJSON. Errors pass up as
 * values, and the caller's record changes only once the whole payload has been accepted.
 */
#include "internal/firecrackerproto/records.h"

#include <functional>
#include <limits>
#include <utility>

#include "internal/util/base64.h"
#include "internal/util/strings.h"

namespace corvalod::firecrackerproto {
namespace {

using errord::Error;
using errord::Errorf;

// ---- encoding ----

Json stringList(const std::vector<std::string>& v) {
  // Used for args, which is written even when empty; the other string lists are left out by their
  // callers instead.
  if (v.empty()) return nullptr;
  return Json(v);
}

template <typename T>
Json recordList(const std::vector<T>& v) {
  // Starting from an explicit array matters because a default Json is null, so an empty list would
  // otherwise come out as null.
  Json out = Json::array();
  for (const auto& r : v) out.push_back(r.ToJSON());
  return out;
}

// ---- strict decoding ----

// The JSON type's name as Go's decoder names it in its errors.
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    // Signed, unsigned and floating values are separate types in the library but one kind in the
    // error text.
    default: return "number";
  }
}

// A string given for uid yields "json: cannot unmarshal string into field ProcessSpec.uid of type
// uint32".
Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", kindName(v), field, want);
}

// Go leaves a field untouched for a JSON null; so do these.
Error get(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Error get(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Error get(const Json& v, std::string_view field, uint32_t& out) {
  if (v.is_null()) return {};
  // The parser stores a non-negative integer as unsigned, a negative one as signed and 1.0 as a
  // float, so this test refuses the last two. 4294967295 is taken and 4294967296 is not; comparing
  // as 64 bits keeps the cast from cutting off high bits.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v.get<uint64_t>());
    return {};
  }
  // A number of the wrong sign, size or form is quoted in the error, so -1 is reported as "number
  // -1" and not just as a kind.
  if (v.is_number()) {
    return Errorf("json: cannot unmarshal number %s into field %s of type uint32", v.dump(), field);
  }
  return typeError(v, field, "uint32");
}

Error get(const Json& v, std::string_view field, std::optional<int64_t>& out) {
  if (v.is_null()) return {};
  // An integer here may be stored signed or unsigned. Unsigned values above 9223372036854775807
  // would turn negative when read as int64_t, so they are compared as uint64_t first and fall
  // through to the number error.
  if (v.is_number_integer() &&
      (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
    // Assigning engages the optional, so an exit code of 0 stays distinct from none.
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number()) {
    return Errorf("json: cannot unmarshal number %s into field %s of type int", v.dump(), field);
  }
  return typeError(v, field, "int");
}

// Declared ahead because getList needs it, while its definition needs the record decoders, which
// themselves use getList.
template <typename T>
Error fromJSON(const Json& j, T& out, std::string_view name);

template <typename T>
Error getList(const Json& v, std::string_view field, std::vector<T>& out) {
  // Unlike the scalar readers, null empties a list instead of leaving it alone.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "list");
  // Elements are read into a fresh vector, so the new list replaces the old one and a bad element
  // leaves out untouched. A null element keeps its zero value: [null] for args gives one empty
  // string.
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    Error err;
    // Scalars carry the list's field name into their errors, without an index. Records report
    // errors under their own type name.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, uint32_t>) {
      err = get(v[i], field, items[i]);
    } else {
      err = fromJSON(v[i], items[i], field);
    }
    if (err) return err;
  }
  out = std::move(items);
  return {};
}

// The field holds raw bytes while the JSON holds Base64 text, so this can't share the string
// overload of get. Null empties the field, as it does for lists.
Error getBytes(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return typeError(v, field, "[]byte");
  auto bytes = util::Base64Decode(v.get_ref<const std::string&>());
  // The Base64 error is passed on without the field name; decodeStrict adds its usual prefix.
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return {};
}

using FieldDecoder = std::function<Error(const Json&)>;

// Decodes an object key by key, refusing a key it has no decoder for. null leaves the record as
// it is.
Error decodeObject(const Json& j, std::string_view name,
                   std::initializer_list<std::pair<const char*, FieldDecoder>> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal %s into value of type %s", kindName(j), name);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldDecoder* dec = nullptr;
    // Keys are compared exactly, so "Args" does not match "args". The pointer stays valid because
    // the table lives until this call returns.
    for (const auto& [key, d] : fields) {
      if (it.key() == key) dec = &d;
    }
    if (dec == nullptr) return Errorf("json: unknown field %q", it.key());
    // Fields are set in document order and the first error stops the loop, leaving earlier fields
    // already changed. That is why decodeStrict passes in a copy. A key that never appears is no
    // error, and its field keeps the value it had.
    if (auto err = (*dec)(it.value())) return err;
  }
  return {};
}

// Builds one table entry, joining record and key into the name used in errors, such as
// "ProcessSpec.uid". The getter is pasted in as a name, so the member's type picks the overload.
// The lambda holds the record by reference and must not outlive the decodeObject call.
#define FIELD(rec, name, member, getter) \
  std::pair<const char*, FieldDecoder> { name, [&](const Json& v) { return getter(v, #rec "." name, member); } }

Error decodeProcess(const Json& j, ProcessSpec& r) {
  return decodeObject(j, "ProcessSpec",
                      {FIELD(ProcessSpec, "args", r.args, getList),
                       FIELD(ProcessSpec, "env", r.env, getList),
                       FIELD(ProcessSpec, "cwd", r.cwd, get),
                       FIELD(ProcessSpec, "uid", r.uid, get),
                       FIELD(ProcessSpec, "gid", r.gid, get),
                       FIELD(ProcessSpec, "additional_gids", r.additional_gids, getList)});
}

Error decodeNetwork(const Json& j, NetworkSpec& r) {
  return decodeObject(j, "NetworkSpec",
                      {FIELD(NetworkSpec, "interface", r.interface, get),
                       FIELD(NetworkSpec, "mac", r.mac, get),
                       FIELD(NetworkSpec, "address", r.address, get),
                       FIELD(NetworkSpec, "netmask", r.netmask, get),
                       FIELD(NetworkSpec, "gateway", r.gateway, get)});
}

Error decodeMount(const Json& j, MountSpec& r) {
  return decodeObject(j, "MountSpec",
                      {FIELD(MountSpec, "device", r.device, get),
                       FIELD(MountSpec, "source", r.source, get),
                       FIELD(MountSpec, "target", r.target, get),
                       FIELD(MountSpec, "fs_type", r.fs_type, get),
                       FIELD(MountSpec, "options", r.options, getList)});
}

// Reached through fromJSON for the native_writable_mounts list; this record has no Decode of its
// own.
Error decodeNative(const Json& j, NativeWritableMountSpec& r) {
  return decodeObject(j, "NativeWritableMountSpec",
                      {FIELD(NativeWritableMountSpec, "target", r.target, get)});
}

Error decodeFile(const Json& j, FileSpec& r) {
  return decodeObject(j, "FileSpec",
                      {FIELD(FileSpec, "target", r.target, get),
                       FIELD(FileSpec, "content", r.content, getBytes),
                       FIELD(FileSpec, "mode", r.mode, get),
                       FIELD(FileSpec, "readonly", r.readonly, get)});
}

// The process and network entries are written out by hand because their decoders take no field
// name. An error inside them therefore reads "ProcessSpec.uid", without the enclosing request.
Error decodeConfigure(const Json& j, ConfigureRequest& r) {
  return decodeObject(
      j, "ConfigureRequest",
      {FIELD(ConfigureRequest, "hostname", r.hostname, get),
       FIELD(ConfigureRequest, "root_device", r.root_device, get),
       FIELD(ConfigureRequest, "root_fs_type", r.root_fs_type, get),
       FIELD(ConfigureRequest, "root_source", r.root_source, get),
       FIELD(ConfigureRequest, "virtio_fs_tag", r.virtio_fs_tag, get),
       FIELD(ConfigureRequest, "overlay_device", r.overlay_device, get),
       FIELD(ConfigureRequest, "root_readonly", r.root_readonly, get),
       {"process", [&](const Json& v) { return decodeProcess(v, r.process); }},
       {"network", [&](const Json& v) { return decodeNetwork(v, r.network); }},
       FIELD(ConfigureRequest, "mounts", r.mounts, getList),
       FIELD(ConfigureRequest, "native_writable_mounts", r.native_writable_mounts, getList),
       FIELD(ConfigureRequest, "files", r.files, getList)});
}

Error decodeCheckpoint(const Json& j, CheckpointRequest& r) {
  return decodeObject(j, "CheckpointRequest",
                      {FIELD(CheckpointRequest, "outcome", r.outcome, get),
                       FIELD(CheckpointRequest, "environment", r.environment, getList)});
}

Error decodeResponse(const Json& j, Response& r) {
  return decodeObject(j, "Response",
                      {FIELD(Response, "ok", r.ok, get),
                       FIELD(Response, "error", r.error, get),
                       FIELD(Response, "exit_code", r.exit_code, get)});
}

#undef FIELD

// Picks the decoder at compile time from the element type. A new record type used in a list needs
// its own branch here, or control would run off the end without returning an Error.
template <typename T>
Error fromJSON(const Json& j, T& out, std::string_view) {
  if constexpr (std::is_same_v<T, MountSpec>) return decodeMount(j, out);
  if constexpr (std::is_same_v<T, NativeWritableMountSpec>) return decodeNative(j, out);
  if constexpr (std::is_same_v<T, FileSpec>) return decodeFile(j, out);
}

// Where the first JSON value starting at `start` ends (white space before it skipped). It only
// finds the boundary; the parser judges what lies inside. A value cut short ends with the input.
size_t valueEnd(std::string_view s, size_t start) {
  size_t i = start;
  while (i < s.size() && util::IsASCIISpace(s[i])) i++;
  // Nothing but white space gives an empty value, which the parser then refuses; only a payload of
  // zero bytes counts as absent.
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so "[}" also ends here and is left to the parser to
    // refuse. Those inside strings don't count: in {"a":"}"} the value ends at 9, after the last
    // brace.
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); i++) {
      const char d = s[i];
      if (in_string) {
        if (d == '\\') {
          // Steps over the escaped character, so that \" does not close the string.
          i++;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') {
        i++;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    // The size is returned rather than i, which can run past it: for a quote followed by a lone
    // backslash, i reaches 3 while the size is 2.
    return s.size();
  }
  // Numbers and literals run until white space or a structural character, so "12{" ends at 2 and
  // the rest counts as trailing text.
  const size_t first = i;
  while (i < s.size() && !util::IsASCIISpace(s[i]) &&
         std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos) {
    i++;
  }
  return i == first ? i + 1 : i;  // a lone structural character is a value of one bad byte
}

// The library reports bad text by throwing; the exception is caught here so that callers see an
// Error. parse also refuses text after a value, so callers cut the value out first to tell the two
// cases apart.
errord::Result<Json> parseValue(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

template <typename T, typename Fn>
Error decodeStrict(std::string_view payload, T& out, Fn decode) {
  if (payload.empty()) return {};
  const size_t end = valueEnd(payload, 0);
  auto value = parseValue(payload.substr(0, end));
  if (!value) return Errorf("decode Firecracker message: %w", value.error());
  // Working on a copy of out lets fields the payload omits keep their values, while a failure
  // leaves the caller's record as it was.
  T decoded = out;
  if (auto err = decode(*value, decoded)) return Errorf("decode Firecracker message: %w", err);
  size_t rest = end;
  while (rest < payload.size() && util::IsASCIISpace(payload[rest])) rest++;
  // After {"ok":true}, a following {} gives the trailing value error and a following x gives the
  // trailer error. Both fail; the extra text is parsed just to choose the message.
  if (rest < payload.size()) {
    auto next = parseValue(payload.substr(rest, valueEnd(payload, rest) - rest));
    if (!next) return Errorf("decode Firecracker message trailer: %w", next.error());
    return Error::New("decode Firecracker message: trailing JSON value");
  }
  out = std::move(decoded);
  return {};
}

}  // namespace

// Omitted fields rely on the reader starting from a fresh record: decoding leaves absent keys
// alone, so a uid of 0 would not overwrite an earlier one.
Json ProcessSpec::ToJSON() const {
  Json j = Json::object();
  j["args"] = stringList(args);
  if (!env.empty()) j["env"] = env;
  if (!cwd.empty()) j["cwd"] = cwd;
  if (uid != 0) j["uid"] = uid;
  if (gid != 0) j["gid"] = gid;
  if (!additional_gids.empty()) j["additional_gids"] = additional_gids;
  return j;
}

Json NetworkSpec::ToJSON() const {
  // The library makes an object from these braces because each inner list is a pair that begins
  // with a string.
  return Json{{"interface", interface},
              {"mac", mac},
              {"address", address},
              {"netmask", netmask},
              {"gateway", gateway}};
}

Json MountSpec::ToJSON() const {
  Json j = Json::object();
  j["device"] = device;
  if (!source.empty()) j["source"] = source;
  j["target"] = target;
  j["fs_type"] = fs_type;
  if (!options.empty()) j["options"] = options;
  return j;
}

Json NativeWritableMountSpec::ToJSON() const { return Json{{"target", target}}; }

Json FileSpec::ToJSON() const {
  Json j = Json::object();
  j["target"] = target;
  // The content may hold bytes that are not valid UTF-8, which a JSON string can't carry.
  j["content"] = util::Base64Encode(content);
  // Written as a plain JSON number, so octal 0644 appears as 420.
  j["mode"] = mode;
  if (readonly) j["readonly"] = true;
  return j;
}

Json ConfigureRequest::ToJSON() const {
  Json j = Json::object();
  j["hostname"] = hostname;
  j["root_device"] = root_device;
  if (!root_fs_type.empty()) j["root_fs_type"] = root_fs_type;
  if (!root_source.empty()) j["root_source"] = root_source;
  if (!virtio_fs_tag.empty()) j["virtio_fs_tag"] = virtio_fs_tag;
  j["overlay_device"] = overlay_device;
  if (root_readonly) j["root_readonly"] = true;
  // Nested records are written even at their defaults; an empty process becomes {"args":null}.
  j["process"] = process.ToJSON();
  j["network"] = network.ToJSON();
  if (!mounts.empty()) j["mounts"] = recordList(mounts);
  if (!native_writable_mounts.empty()) {
    j["native_writable_mounts"] = recordList(native_writable_mounts);
  }
  if (!files.empty()) j["files"] = recordList(files);
  return j;
}

Json CheckpointRequest::ToJSON() const {
  Json j = Json::object();
  j["outcome"] = outcome;
  if (!environment.empty()) j["environment"] = environment;
  return j;
}

Json Response::ToJSON() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  // Tests for presence, not value, so an exit code of 0 is still written.
  if (exit_code) j["exit_code"] = *exit_code;
  return j;
}

// In these overloads the record decoders go in as plain functions. Their names differ because
// decodeStrict deduces the function's type, which an overloaded name would not allow.
Error Decode(std::string_view payload, ConfigureRequest& out) {
  return decodeStrict(payload, out, decodeConfigure);
}
Error Decode(std::string_view payload, ProcessSpec& out) {
  return decodeStrict(payload, out, decodeProcess);
}
Error Decode(std::string_view payload, NetworkSpec& out) {
  return decodeStrict(payload, out, decodeNetwork);
}
Error Decode(std::string_view payload, MountSpec& out) {
  return decodeStrict(payload, out, decodeMount);
}
Error Decode(std::string_view payload, FileSpec& out) {
  return decodeStrict(payload, out, decodeFile);
}
Error Decode(std::string_view payload, CheckpointRequest& out) {
  return decodeStrict(payload, out, decodeCheckpoint);
}
Error Decode(std::string_view payload, Response& out) {
  return decodeStrict(payload, out, decodeResponse);
}

}  // namespace corvalod::firecrackerproto
