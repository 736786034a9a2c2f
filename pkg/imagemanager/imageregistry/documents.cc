/*
 * Turns registry text into typed values: authentication challenges, manifests, indexes and image
 * configurations. Nothing here does I/O or keeps state between calls. DecodeManifestDocument
 * yields the JSON object that PlatformManifest reads as an index and DecodeManifestContent reads
 * as a single manifest. Both pass descriptors through one parser, so an entry they use with a
 * digest ValidDigest rejects fails the decode.
 */
#include "pkg/imagemanager/imageregistry/documents.h"

#include <exception>
#include <optional>

#include "internal/util/strings.h"
#include "pkg/imagemanager/imageregistry/reference.h"

namespace corvalod::imageregistry {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;

// An absent or null key gives an empty list. One element that is not a string fails the whole
// list, so callers never get a partial one.
errord::Result<std::vector<std::string>> StringList(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Errorf("%s: want a list of strings", key);
  for (const Json& e : *it) {
    if (!e.is_string()) return Errorf("%s: want a list of strings", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Only the digest is enforced: a missing media type stays empty, and a missing or non-integer size
// stays 0.
errord::Result<Descriptor> ParseDescriptor(const Json& d) {
  if (!d.is_object()) return Error::New("descriptor is not an object");
  Descriptor out{JSONText(d, "mediaType"), JSONText(d, "digest"), 0};
  if (auto it = d.find("size"); it != d.end() && it->is_number_integer()) out.Size = it->get<int64_t>();
  if (!ValidDigest(out.Digest)) return Errorf("unsupported or invalid digest %q", out.Digest);
  return out;
}

}  // namespace

// Scheme and keys are lowercased, values keep their case. For example, Bearer
// realm="a,b",service=C gives scheme "bearer", realm "a,b" and service "C": the comma inside
// quotes does not split the value.
Challenge ParseChallenge(std::string_view header) {
  Challenge c;
  std::string_view h = util::TrimSpace(header);
  const size_t sp = h.find(' ');
  c.scheme = util::ToLower(h.substr(0, sp));
  // Without a space the whole text is the scheme, and there are no parameters.
  if (sp == std::string_view::npos) return c;
  std::string_view rest = h.substr(sp + 1);
  while (!rest.empty()) {
    rest = util::TrimSpace(rest);
    const size_t eq = rest.find('=');
    // Trailing text without '=' ends the parse; parameters read so far are kept.
    if (eq == std::string_view::npos) break;
    std::string key = util::ToLower(util::TrimSpace(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // An unterminated quote takes the remaining text as its value and ends the loop.
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
    } else {
      const size_t comma = rest.find(',');
      value = std::string(util::TrimSpace(rest.substr(0, comma)));
      // The comma stays in front, as it does after a quoted value, so the shared step below
      // removes it for both forms.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
    }
    c.params[key] = value;
    rest = util::TrimSpace(rest);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  return c;
}

// The match is exact and case-sensitive; a media type with parameters after it matches neither
// function.
bool IsIndex(const std::string& mt) { return mt == kMediaTypeOCIIndex || mt == kMediaTypeDockerManifestList; }
bool IsManifest(const std::string& mt) { return mt == kMediaTypeOCIManifest || mt == kMediaTypeDockerManifest; }

// A value of another type reads as absent, giving an empty string.
std::string JSONText(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

errord::Result<Json> DecodeManifestDocument(const std::string& raw) {
  Json doc;
  try {
    doc = Json::parse(raw);
  } catch (const std::exception& e) {
    return Errorf("decode manifest: %s", e.what());
  }
  if (!doc.is_object()) return Error::New("decode manifest: not an object");
  return doc;
}

errord::Result<Descriptor> PlatformManifest(const Json& index) {
  auto list = index.find("manifests");
  if (list == index.end() || !list->is_array()) return Error::New("decode index: no manifest list");
  for (const Json& d : *list) {
    if (!d.is_object()) continue;
    auto p = d.find("platform");
    if (p == d.end() || !p->is_object() || JSONText(*p, "os") != "linux" ||
        JSONText(*p, "architecture") != "amd64") {
      continue;
    }
    // The first linux/amd64 entry decides: a bad digest there is an error, not a reason to try the
    // next, while bad digests in skipped entries go unnoticed.
    auto desc = ParseDescriptor(d);
    if (!desc) return Errorf("decode index: %w", desc.error());
    return desc;
  }
  return Error::New("no manifest for platform linux/amd64 in the index");
}

errord::Result<ManifestContent> DecodeManifestContent(const Json& doc) {
  auto cfg = doc.find("config");
  if (cfg == doc.end()) return Error::New("decode manifest: no config");
  auto config = ParseDescriptor(*cfg);
  if (!config) return Errorf("decode manifest config: %w", config.error());
  ManifestContent out{*config, {}};
  // Absent or null layers give an empty list; otherwise manifest order is kept.
  if (auto l = doc.find("layers"); l != doc.end() && l->is_array()) {
    for (const Json& d : *l) {
      auto desc = ParseDescriptor(d);
      if (!desc) return Errorf("decode manifest layers: %w", desc.error());
      out.layers.push_back(*desc);
    }
  } else if (l != doc.end() && !l->is_null()) {
    return Error::New("decode manifest: layers is not a list");
  }
  return out;
}

errord::Result<ConfigFile> DecodeConfigFile(const std::string& body) {
  ConfigFile cfg;
  try {
    Json doc = Json::parse(body);
    if (!doc.is_object()) return Error::New("not an object");
    cfg.OS = JSONText(doc, "os");
    cfg.Architecture = JSONText(doc, "architecture");
    if (auto c = doc.find("config"); c != doc.end() && c->is_object()) {
      // The pointers let one loop fill three fields of cfg, stopping at the first malformed list.
      for (auto [key, out] : {std::pair{"Env", &cfg.Env}, std::pair{"Entrypoint", &cfg.Entrypoint},
                              std::pair{"Cmd", &cfg.Cmd}}) {
        auto list = StringList(*c, key);
        if (!list) return list.error();
        *out = std::move(*list);
      }
      cfg.WorkingDir = JSONText(*c, "WorkingDir");
      cfg.User = JSONText(*c, "User");
    }
    if (auto r = doc.find("rootfs"); r != doc.end() && r->is_object()) {
      auto ids = StringList(*r, "diff_ids");
      if (!ids) return ids.error();
      cfg.DiffIDs = std::move(*ids);
    }
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return cfg;
}

}  // namespace corvalod::imageregistry
