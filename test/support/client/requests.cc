/*
 * Turns small plain structs into the API's protobuf messages, leaving optional fields out when
 * their source is empty or zero. StandinGuestRequest fills a StartSpec and goes through
 * MakeStartRequest, while OneEgressPolicy builds its message directly.
 */
#include "test/support/client/requests.h"

namespace corvalod::testsupport {

v1::StartRequest MakeStartRequest(const StartSpec& spec) {
  v1::StartRequest req;
  req.set_sandbox_id(spec.id);
  req.set_runtime(spec.runtime);
  // The rootfs message is created only here, so without a path the request carries no rootfs at
  // all, not even a type.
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

v1::StartRequest StandinGuestRequest(const std::string& dir, const std::string& id) {
  const std::string out = dir + "/" + id + ".out";
  // `exec` replaces the shell with sleep under the same pid, so the number written from $$ stays
  // that of the running process. Both output streams name the same file.
  return MakeStartRequest(
      {.id = id,
       .runtime = "runsc",
       .localRootfs = dir + "/work",
       .command = {"/bin/sh", "-c", "echo $$ > " + dir + "/" + id + ".pid; exec sleep 3600"},
       .stdoutPath = out,
       .stderrPath = out});
}

v1::NetworkPolicy OneEgressPolicy(const EgressGrant& grant) {
  v1::NetworkPolicy p;
  p.set_schema_version(2);
  auto* t = p.mutable_traffic();
  t->set_mode(v1::TRAFFIC_POLICY_MODE_STATEFUL);
  t->set_ingress_default_action(v1::NETWORK_POLICY_ACTION_DENY);
  t->set_egress_default_action(v1::NETWORK_POLICY_ACTION_DENY);
  auto* r = t->add_rules();
  r->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
  r->set_direction(v1::NETWORK_DIRECTION_EGRESS);
  r->set_protocol(v1::NETWORK_PROTOCOL_TCP);
  if (!grant.cidr.empty()) r->mutable_peer()->set_cidr(grant.cidr);
  if (!grant.domain.empty()) r->mutable_peer()->set_domain(grant.domain);
  // The range includes both ends, so equal values allow a single port: 443 gives 443 to 443.
  r->mutable_peer()->mutable_port_range()->set_first(grant.port);
  r->mutable_peer()->mutable_port_range()->set_last(grant.port);
  auto* dns = p.mutable_dns();
  dns->set_default_action(v1::NETWORK_POLICY_ACTION_DENY);
  auto* allow = dns->add_rules();
  allow->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
  // The pattern comes from dnsPattern alone and is not derived from `domain`, so a grant by name
  // has to fill in both.
  allow->set_pattern(grant.dnsPattern);
  return p;
}

}  // namespace corvalod::testsupport
