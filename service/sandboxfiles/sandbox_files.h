// The files the daemon provides inside a sandbox: hosts, hostname, the resolver configuration and,
// on request, the image-process document. Each is bind-mounted read-only, and only where no mount
// of the request or of the runtime already provides the path (the managed resolver of access
// control excepted). The generated files live in "sandbox-files" of the sandbox's bundle
// directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::server {

// The document mounted at a request's inject_entrypoint path, so that a program in the sandbox
// can learn the image's default process.
struct imageProcessSpec {
  int version = 1;
  std::vector<std::string> args;  // entrypoint followed by command
  std::string cwd;
  std::string user;
};

// {"version":1,"args":[...],"cwd":"...","user":"..."}, compact, no trailing newline.
[[nodiscard]] errord::Result<std::string> marshalImageProcessSpec(const imageProcessSpec& spec);

// The image's default process checked and turned into the document.
[[nodiscard]] errord::Result<imageProcessSpec> buildImageProcessSpec(
    const std::optional<imageconfig::Process>& process);

struct preparedSandboxFiles {
  std::string root;               // the sandbox-files directory
  std::vector<v1::Mount> mounts;  // the given mounts, then one bind mount per provided file

  const std::vector<v1::Mount>& Mounts() const { return mounts; }
  // Removes the directory with everything in it.
  [[nodiscard]] errord::Error Rollback() const;
};

// What the service supplies from its configuration and managers.
struct sandboxFilesEnv {
  std::string rootDir;          // rootDir: bundles live in "containers" below it
  std::string resolvConfPath;   // resolv_conf_path; "/etc/resolv.conf" when empty
  const networkmanager::InterfaceManager* interfaces = nullptr;  // the interface pool, if any
};

// Provides the files of one sandbox. `defaults` are the runtime's host name and mount
// destinations, `networkIP` the sandbox endpoint's address, `mounts` the prepared mounts and
// `imageProcessTarget` the request's inject_entrypoint. A failure leaves no directory that this
// call created.
[[nodiscard]] errord::Result<preparedSandboxFiles> prepareSandboxFiles(
    const sandboxFilesEnv& env, const std::string& sandboxID,
    const runtime::SandboxDefaults& defaults, bool aclEnabled, const std::string& networkIP,
    const std::vector<v1::Mount>& mounts, const std::optional<imageProcessSpec>& imageProcess,
    const std::string& imageProcessTarget);

// Request checks that Start runs before it takes any resource.
[[nodiscard]] errord::Error validateManagedResolverMounts(const std::vector<v1::Mount>& mounts);
[[nodiscard]] errord::Error validateImageProcessTarget(std::string_view path);
[[nodiscard]] errord::Error validateImageProcessMounts(const std::vector<v1::Mount>& mounts,
                                                       const std::string& path);

[[nodiscard]] errord::Error validateSandboxHostname(std::string_view name);

// Whether a mount at any of `destinations` provides `path`: after lexical cleaning, the
// destination is the path, is "/", or is a parent directory of it.
bool mountDestinationsOwn(const std::vector<std::string>& destinations, std::string_view path);

// "nameserver <bridge>" followed by the source's domain, search and options lines.
[[nodiscard]] errord::Result<std::string> managedResolverContent(const std::string& bridgeAddress,
                                                                 const std::string& sourcePath);

// Writes through a temporary file in the target's directory renamed over the target; mode 0644.
[[nodiscard]] errord::Error atomicWriteSandboxFile(const std::string& target,
                                                   std::string_view content);

}  // namespace corvalod::server
