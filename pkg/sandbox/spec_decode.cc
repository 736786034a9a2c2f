/*
 * Reads a runtime specification from JSON and salvages what it can when the strict decoder rejects
 * the document. The strict decoder gets the whole text first; only if that fails is each top-level
 * member wrapped in a small document of its own, decoded and merged into the result. The two
 * members that matter most, "linux" and "annotations", are split one level further.
 */
#include "pkg/sandbox/spec_decode.h"

#include <nlohmann/json.hpp>

namespace corvalod::sandbox {
namespace {

using json = nlohmann::json;

// Copies only what src has set. Each salvage pass yields a record holding a single member, so
// plain assignment would wipe out the members merged by earlier passes.
void MergeLinux(runtime::Linux& dst, runtime::Linux&& src) {
  if (!src.uidMappings.empty()) dst.uidMappings = std::move(src.uidMappings);
  if (!src.gidMappings.empty()) dst.gidMappings = std::move(src.gidMappings);
  if (!src.sysctl.empty()) dst.sysctl = std::move(src.sysctl);
  if (src.resources) dst.resources = std::move(src.resources);
  if (!src.cgroupsPath.empty()) dst.cgroupsPath = std::move(src.cgroupsPath);
  if (!src.namespaces.empty()) dst.namespaces = std::move(src.namespaces);
  if (!src.devices.empty()) dst.devices = std::move(src.devices);
  if (src.seccomp) dst.seccomp = std::move(src.seccomp);
  if (!src.rootfsPropagation.empty()) dst.rootfsPropagation = std::move(src.rootfsPropagation);
  if (!src.maskedPaths.empty()) dst.maskedPaths = std::move(src.maskedPaths);
  if (!src.readonlyPaths.empty()) dst.readonlyPaths = std::move(src.readonlyPaths);
  if (!src.mountLabel.empty()) dst.mountLabel = std::move(src.mountLabel);
  if (src.intelRdt) dst.intelRdt = std::move(src.intelRdt);
  if (src.personality) dst.personality = std::move(src.personality);
}

void MergeSpec(runtime::Spec& dst, runtime::Spec&& src) {
  if (!src.ociVersion.empty()) dst.ociVersion = std::move(src.ociVersion);
  if (src.process) dst.process = std::move(src.process);
  if (src.root) dst.root = std::move(src.root);
  if (!src.hostname.empty()) dst.hostname = std::move(src.hostname);
  if (!src.mounts.empty()) dst.mounts = std::move(src.mounts);
  if (src.hooks) dst.hooks = std::move(src.hooks);
  // Annotations are merged key by key, because in the inner pass each one arrives in a map of its
  // own.
  for (auto& [k, v] : src.annotations) dst.annotations[k] = std::move(v);
  if (src.linux) {
    if (!dst.linux) dst.linux.emplace();
    MergeLinux(*dst.linux, std::move(*src.linux));
  }
}

// Decodes {outer: {inner: value}} (or {outer: value} without `inner`) and merges what decodes.
errord::Error DecodeMember(runtime::Spec& out, const std::string& outer, const std::string* inner,
                           const json& value) {
  json doc = json::object();
  if (inner != nullptr) {
    doc[outer] = json::object();
    doc[outer][*inner] = value;
  } else {
    doc[outer] = value;
  }
  auto decoded = runtime::SpecFromJson(doc);
  // On failure nothing has been merged yet, so out keeps what it had.
  if (!decoded) return decoded.error();
  MergeSpec(out, std::move(*decoded));
  return {};
}

}  // namespace

LenientSpec DecodeSpecLenient(std::string_view data) {
  LenientSpec out;
  json doc;
  try {
    doc = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    out.error = errord::Error::New(e.what());
    return out;
  }
  auto whole = runtime::SpecFromJson(doc);
  if (whole) {
    out.spec = std::move(*whole);
    return out;
  }
  // The error of the whole decode is kept even when every later step recovers something, so a
  // caller can use spec and still report the problem.
  out.error = whole.error();
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    // An Error tests true when set, so the negation means the member decoded whole and needs no
    // splitting.
    if (!DecodeMember(out.spec, key, nullptr, it.value())) continue;
    // The record as a whole failed: keep the members of the two records the registry reads.
    if ((key == "linux" || key == "annotations") && it.value().is_object()) {
      // Keeps the record present even if none of its inner members decodes, so readers see an
      // empty "linux" rather than a missing one.
      if (key == "linux" && !out.spec.linux) out.spec.linux.emplace();
      // With annotations a and b where only b has a value of the wrong type, the pass for a merges
      // it and the pass for b fails, leaving just a.
      for (auto in = it.value().begin(); in != it.value().end(); ++in) {
        std::string inner = in.key();
        (void)DecodeMember(out.spec, key, &inner, in.value());
      }
    }
  }
  return out;
}

}  // namespace corvalod::sandbox
