#include "test/support/client/requests.h"

namespace corvalod::testsupport {

v1::StartRequest MakeStartRequest(const StartSpec& spec) {
  v1::StartRequest req;
  req.set_sandbox_id(spec.id);
  req.set_runtime(spec.runtime);
  if (!spec.localRootfs.empty()) {
    req.mutable_rootfs()->set_type(v1::LOCAL);
    req.mutable_rootfs()->set_path(spec.localRootfs);
  }
  for (const auto& arg : spec.command) req.add_command(arg);
  if (!spec.cwd.empty()) req.set_cwd(spec.cwd);
  if (spec.cpu != 0) (*req.mutable_resources())["CPU"] = spec.cpu;
  if (spec.memory != 0) (*req.mutable_resources())["Memory"] = spec.memory;
  if (!spec.stdoutPath.empty()) req.set_stdout(spec.stdoutPath);
  if (!spec.stderrPath.empty()) req.set_stderr(spec.stderrPath);
  return req;
}

}  // namespace corvalod::testsupport
