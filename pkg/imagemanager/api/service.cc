/*
 * Turns requests into log text, converts mount records and responses to JSON, and supplies the
 * default answers of Service. The JSON writers fill an ordered object, so keys come out in the
 * order they are assigned, and pass it through dump; both responses share processJSON for the
 * image process. Only the mount record is also read back, by a parser that reports bad data as an
 * error and does not throw.
 */
#include "pkg/imagemanager/api/service.h"

#include <nlohmann/json.hpp>

#include "pkg/errord/format.h"

namespace corvalod::imagemanager::api {

std::string String(const OSSMountRequest& r) {
  return errord::Sprintf("(%s, %s, %s, %s)", r.MountPoint, r.Endpoint, r.Bucket, r.Object);
}

std::string String(const OSSUmountRequest& r) {
  return errord::Sprintf("(%s %s %s)", r.Endpoint, r.Bucket, r.Object);
}

std::string String(const OCIMountRequest& r) { return errord::Sprintf("(%s)", r.ImageURL); }

std::string String(const OCIUmountRequest& r) { return errord::Sprintf("(%s)", r.ImageURL); }

std::string String(const NydusMountRequest& r) { return errord::Sprintf("(%s, %s)", r.ImageURL, r.MountPoint); }

std::string String(const NydusUmountRequest& r) { return errord::Sprintf("(%s)", r.ImageURL); }

namespace {

// Starts from an explicit object so that a process with no field set gives {}; a
// default-constructed value would be written as null.
nlohmann::ordered_json processJSON(const imageconfig::Process& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.Entrypoint.empty()) j["entrypoint"] = p.Entrypoint;
  if (!p.Cmd.empty()) j["cmd"] = p.Cmd;
  if (!p.Cwd.empty()) j["cwd"] = p.Cwd;
  if (!p.User.empty()) j["user"] = p.User;
  return j;
}

// Text from an image or a caller need not be UTF-8: it is replaced, never a reason to throw.
std::string dump(const nlohmann::ordered_json& j) {
  // The -1 selects compact output on one line. The default handler throws on invalid UTF-8,
  // whereas replace writes U+FFFD in place of the bad bytes.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string MarshalMountRecord(const MountRecord& r) {
  nlohmann::ordered_json j;
  j["image_url"] = r.ImageURL;
  j["mount_type"] = r.MountType;
  j["nydus_image_url"] = r.NydusImageURL;
  j["mount_point"] = r.MountPoint;
  return dump(j);
}

errord::Result<MountRecord> UnmarshalMountRecord(const std::string& data) {
  // The false argument turns parse exceptions off, so malformed text gives a discarded value,
  // which the next line catches.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errord::Errorf("invalid mount record: not a JSON object");
  MountRecord r;
  const std::pair<const char*, std::string*> fields[] = {
      {"image_url", &r.ImageURL},
      {"mount_type", &r.MountType},
      {"nydus_image_url", &r.NydusImageURL},
      {"mount_point", &r.MountPoint},
  };
  for (const auto& [key, out] : fields) {
    // A missing or null key leaves its field empty, and unknown keys are ignored:
    // {"mount_type":"oci"} decodes with the other three fields empty, while {"mount_type":5} is an
    // error.
    if (!j.contains(key) || j.at(key).is_null()) continue;
    if (!j.at(key).is_string()) return errord::Errorf("invalid mount record: %s is not a string", key);
    *out = j.at(key).get<std::string>();
  }
  return r;
}

std::string MarshalOCIMountResponse(const OCIMountResponse& r) {
  nlohmann::ordered_json j;
  j["mount_path"] = r.MountPath;
  if (!r.Env.empty()) j["env"] = r.Env;
  if (r.ImageProcess) j["image_process"] = processJSON(*r.ImageProcess);
  return dump(j);
}

std::string MarshalMountInfo(const MountInfo& r) {
  nlohmann::ordered_json j;
  j["mount_point"] = r.MountPoint;
  j["file_path"] = r.FilePath;
  if (!r.Env.empty()) j["env"] = r.Env;
  // An absent process leaves the key out; one that is present but empty is written as {}.
  if (r.ImageProcess) j["image_process"] = processJSON(*r.ImageProcess);
  return dump(j);
}

errord::Error NotImplemented(const std::string& operation) { return errord::Errorf("%s is not implemented", operation); }

errord::Error Service::CleanupDaemon(const CleanupDaemonRequest&) { return NotImplemented("CleanupDaemon"); }
errord::Result<std::vector<DaemonInfo>> Service::ListDaemons() { return NotImplemented("ListDaemons"); }
errord::Result<std::vector<oci::OciMountRecord>> Service::ListMountedOCIDetails() {
  return NotImplemented("ListMountedOCIDetails");
}
errord::Result<std::vector<std::string>> Service::ListMountedOCIImages() { return NotImplemented("ListMountedOCIImages"); }
errord::Result<MountInfo> Service::MountNydus(const NydusMountRequest&) { return NotImplemented("MountNydus"); }
errord::Error Service::UmountNydus(const NydusUmountRequest&) { return NotImplemented("UmountNydus"); }

}  // namespace corvalod::imagemanager::api
