/*
 * Converts an image's default process to JSON and back. Writing goes through an ordered document
 * from which empty members are left out; reading starts from the defaults of Process and
 * overwrites only members that are present and not null. An empty member therefore survives the
 * round trip without being written. Failures, including parser exceptions, come back as error
 * results.
 */
#include "pkg/imagemanager/imageconfig/process.h"

namespace corvalod::imageconfig {
namespace {

errord::Error TypeError(const char* key, const nlohmann::json& v, const char* want) {
  return errord::Errorf("decode image process member %s: want %s, got %s", key, want,
                        v.type_name());
}

// An absent or null key leaves out as it was. On a wrong element out may be partly filled, which
// does no harm because ProcessFromJson then discards the whole Process.
errord::Error GetList(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(key, *it, "a list of strings");
  out.clear();
  for (const auto& e : *it) {
    // A null element keeps its place as an empty string: [null,"a"] becomes {"","a"}.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

errord::Error GetText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

nlohmann::ordered_json ProcessToJson(const Process& process) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put "cmd"
  // first.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!process.Entrypoint.empty()) doc["entrypoint"] = process.Entrypoint;
  if (!process.Cmd.empty()) doc["cmd"] = process.Cmd;
  if (!process.Cwd.empty()) doc["cwd"] = process.Cwd;
  if (!process.User.empty()) doc["user"] = process.User;
  return doc;
}

std::string MarshalProcess(const Process& process) {
  // The -1 means no line breaks or indentation. The replace handler matters because the default
  // one throws on invalid UTF-8.
  return ProcessToJson(process).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

errord::Result<Process> ProcessFromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) return errord::Unexpected(TypeError("(document)", doc, "an object"));
  Process p;
  if (auto err = GetList(doc, "entrypoint", p.Entrypoint)) return errord::Unexpected(err);
  if (auto err = GetList(doc, "cmd", p.Cmd)) return errord::Unexpected(err);
  if (auto err = GetText(doc, "cwd", p.Cwd)) return errord::Unexpected(err);
  if (auto err = GetText(doc, "user", p.User)) return errord::Unexpected(err);
  return p;
}

errord::Result<Process> UnmarshalProcess(std::string_view text) {
  nlohmann::json doc;
  // The parser reports bad syntax by throwing; it is caught here so that callers see only a
  // Result.
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
  return ProcessFromJson(doc);
}

}  // namespace corvalod::imageconfig
