// Network access control as the service calls it.
//
// One Manager enforces the normalised network policy (policy.h) of every sandbox registered with
// it, persists that state in the metadata store (record "networkACLState") and runs the DNS proxy
// that domain rules need. The service calls Register, SetPolicy and Remove only under its own
// mutex; Restore at start-up and Close at shutdown run without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/policy.h"
#include "pkg/store/store.h"

namespace corvalod::networkacl {

struct Config {
  std::string Backend;       // the resolved NAT backend name: "bpfnat" or "iptables"
  std::string BridgeIP;      // the interface pool's bridge address (IPv4)
  std::string ResolverPath;  // resolv_conf_path as configured, possibly empty
  std::shared_ptr<store::DbStore> Store;
  // The journal of domain-grant changes (grant_journal.h), beside the store. Empty: every grant
  // change is committed as a write of the whole state.
  std::string GrantJournalPath;
  int64_t DNSProxyConcurrencyLimit = 0;            // 0 means 256
  int64_t DNSProxyPerSandboxConcurrencyLimit = 0;  // 0 means 16
  bool DisableProxy = false;                       // the service passes false
  bool DisableAttach = false;                      // the service passes false
};

// What ties a sandbox to its enforcement.
struct Binding {
  std::string SandboxID;
  std::string IP;        // the sandbox's IPv4 address
  std::string HostVeth;  // the name of the sandbox endpoint's host-side interface

  bool operator==(const Binding&) const = default;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Re-applies the persisted enforcement of every live sandbox in `active` and drops the
  // persisted state of every other sandbox. A live sandbox without persisted state, or whose host
  // interface is gone, fails the call.
  [[nodiscard]] virtual errord::Error Restore(const std::map<std::string, Binding>& active) = 0;

  // Persists and enforces the sandbox's policy. When enforcing fails, what was created is removed
  // again and the error returned.
  [[nodiscard]] virtual errord::Error Register(const Binding& binding, const Policy& policy) = 0;

  // Replaces a registered sandbox's policy; errord::ErrNotFound for a sandbox without an entry or
  // whose entry is being removed.
  [[nodiscard]] virtual errord::Error SetPolicy(const std::string& sandbox_id,
                                                const Policy& policy) = 0;

  // Removes the sandbox's enforcement and persisted entry; a sandbox without an entry succeeds at
  // once. An error means that some of that state may remain.
  [[nodiscard]] virtual errord::Error Remove(const std::string& sandbox_id) = 0;

  // Stops the access-control tasks and removes the enforcement objects. Afterwards every call
  // that would reach the enforcement (Restore, Register, and SetPolicy and Remove of a sandbox
  // with an entry) answers an error wrapping errord::ErrUnavailable and changes nothing.
  [[nodiscard]] virtual errord::Error Close() = 0;
};

}  // namespace corvalod::networkacl
