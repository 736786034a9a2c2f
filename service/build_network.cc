// Builders of host networking: the interface pool, the network glue and network access control,
// and the access-control bindings of the sandboxes that survived a restart.

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/path.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/netresource.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/service_builders.h"

namespace corvalod::server {

// A cache size of zero or less succeeds and leaves the pool null. The later builders see that: the
// network glue is handed the null pool, while access control, if enabled, refuses to start.
errord::Error buildInterfacePool(buildContext& b, const std::shared_ptr<store::DbStore>& store,
                                 networkComponents& out) {
  const auto& resourceCfg = b.cfg.PluginConfig.ResourceConfig;
  if (resourceCfg.InterfaceCacheSize <= 0) return {};
  // Checked after the size, so a build without this factory still starts when the pool is turned
  // off.
  if (!b.factories.newInterfaceManager) return notSupportedByBuild("interface pool");
  InterfaceManagerArgs args;
  args.store = store;
  args.ipRange = b.cfg.PluginConfig.NetworkConfig.IPRange;
  args.size = b.sandboxLimit;
  args.cacheSize = resourceCfg.InterfaceCacheSize;
  args.natBackend = b.cfg.PluginConfig.NetworkConfig.NatBackend;
  args.sandboxRoot = b.sandboxRoot;
  // Its refusals of leases of an older form reach the caller as they are.
  auto pool = b.factories.newInterfaceManager(args);
  if (!pool) return pool.error();
  out.interfacePool = *pool;
  // Registered as soon as the pool exists, so a failure in any later builder still shuts it down.
  // An error here is only logged, because the rollback already has a failure to report.
  b.undo.Add([pool = *pool] {
    if (auto err = pool->ShutDown()) {
      logging::Warnf("init rollback: interface manager ShutDown failed: %v", err);
    }
  });
  // Takes the limit from the pool itself, not from the configuration.
  metrics::RecordResourceGauge("interface",
                               static_cast<double>(out.interfacePool->CacheSizeLimit()));
  return {};
}

// Runs after buildInterfacePool, whose result it passes on, null or not.
errord::Error buildNetworkGlue(buildContext& b, const std::shared_ptr<store::DbStore>& store,
                               networkComponents& out) {
  const auto& netCfg = b.cfg.PluginConfig.NetworkConfig;
  networkGlue::Options no;
  no.iface = out.interfacePool;
  no.natBackend = netCfg.NatBackend;
  no.enableLocalDNAT = netCfg.EnableLocalDNAT;
  no.store = store;
  // Hands over an address inside the build context, not a copy, so that table must stay in place
  // for as long as the glue uses it.
  no.registry = &b.natBackends;
  auto glue = networkGlue::New(std::move(no));
  if (!glue) return glue.error();
  out.glue = *glue;
  if (netCfg.EnableLocalDNAT) {
    logging::Infof("local DNAT forwarding enabled for callers sharing corvalod's network namespace");
  }
  return {};
}

// When access control is off this succeeds with `out.acl` null, which restoreAccessControl takes
// as nothing to restore. When it is on, a missing pool or factory is an error and not a silent
// fallback to unfiltered networking.
errord::Error buildAccessControl(buildContext& b, const std::shared_ptr<store::DbStore>& store,
                                 networkComponents& out) {
  const auto& netCfg = b.cfg.PluginConfig.NetworkConfig;
  if (!netCfg.EnableNetworkACL) return {};
  // Access control filters on the pooled endpoints' host side and answers DNS on the bridge.
  if (!out.interfacePool) return errord::Error::New("network ACL requires interface management");
  if (!b.factories.newNetworkACL) {
    return errord::Errorf("initialize network ACL: %w",
                          notSupportedByBuild("network access control"));
  }
  networkacl::Config ac;
  ac.Backend = netCfg.NatBackend;
  // Dereferences the pool, which is why its absence is refused above.
  ac.BridgeIP = out.interfacePool->BridgeIp();
  ac.ResolverPath = b.cfg.PluginConfig.RuntimeConfig.ResolvConfPath;
  ac.Store = store;
  // Beside the metadata store: a new store directory starts without it, as with the store.
  ac.GrantJournalPath = util::Join(b.cfg.StoreDir, "network-acl-grants.journal");
  ac.DNSProxyConcurrencyLimit = netCfg.DNSProxyConcurrencyLimit;
  ac.DNSProxyPerSandboxConcurrencyLimit = netCfg.DNSProxyPerSandboxConcurrencyLimit;
  ac.DisableProxy = false;
  ac.DisableAttach = false;
  auto acl = b.factories.newNetworkACL(ac);
  if (!acl) return errord::Errorf("initialize network ACL: %w", acl.error());
  out.acl = *acl;
  b.undo.Add([acl = *acl] {
    if (auto err = acl->Close()) logging::Warnf("init rollback: network ACL Close failed: %v", err);
  });
  return {};
}

namespace {

// The binding of one live sandbox, from the endpoint recorded in its bundle.
errord::Result<networkacl::Binding> bindingOf(sandbox::Manager& registry, const std::string& id) {
  // Each step that finds nothing usable returns an error naming the sandbox, so a caller never
  // receives a binding without an interface name.
  auto resources = registry.CollectResourceByID(id);
  if (!resources) {
    return errord::Unexpected(
        errord::Errorf("collect network resource for sandbox %s: %w", id, resources.error()));
  }
  auto it = resources->Resources.find("interface");
  if (it == resources->Resources.end()) {
    return errord::Unexpected(errord::Errorf("sandbox %s has no network resource", id));
  }
  auto net = networkmanager::NewNetResource(it->second);
  if (!net) {
    return errord::Unexpected(
        errord::Errorf("decode network resource for sandbox %s: %w", id, net.error()));
  }
  if (!net->Interface || net->Interface->Name.empty()) {
    return errord::Unexpected(errord::Errorf("sandbox %s network endpoint is missing", id));
  }
  return networkacl::Binding{id, net->Ip, net->Interface->Name};
}

}  // namespace

// All or nothing: if one of three sandboxes has no usable endpoint, the caller gets that error and
// not the other two bindings. A partial map would look complete to Restore.
errord::Result<std::map<std::string, networkacl::Binding>> activeACLBindings(
    sandbox::Manager& registry) {
  std::map<std::string, networkacl::Binding> bindings;
  for (const auto& sb : registry.List()) {
    // Filtered before the endpoint is read, so a sandbox whose runtime has no access control may
    // lack a network resource without failing the start.
    if (!sb.Metadata || !runtimeTraits(sb.Metadata->runtime_handler()).AccessControl) continue;
    auto binding = bindingOf(registry, sb.Metadata->id());
    if (!binding) return errord::Unexpected(binding.error());
    bindings[binding->SandboxID] = *binding;
  }
  return bindings;
}

// Needs the registry to hold the surviving sandboxes already, since the bindings come from its
// list. An empty map is still passed to Restore.
errord::Error restoreAccessControl(const networkComponents& network, sandbox::Manager& registry) {
  if (!network.acl) return {};
  auto bindings = activeACLBindings(registry);
  if (!bindings) return bindings.error();
  if (auto err = network.acl->Restore(*bindings)) {
    return errord::Errorf("restore network ACL state: %w", err);
  }
  return {};
}

// Must run once the surviving sandboxes are registered, because the registry alone decides whose
// rules stay. An unconfirmed sandbox, which restoreFilesystems counts as live, does not count here
// unless it is registered too. Withdrawn rules are restored before the cleanup, and the upgrade
// comes last. The first two results are discarded, so their failure does not stop the caller.
void removeUnregisteredPortForwarding(const networkComponents& network,
                                      sandbox::Manager& registry) {
  if (!network.glue) return;
  (void)network.glue->restoreWithdrawnDnatRules(
      [&registry](const std::string& id) { return registry.Get(id).has_value(); });
  (void)network.glue->cleanupDnatRulesExcept(
      [&registry](const std::string& id) { return registry.Get(id).has_value(); });
  // Only the re-adopted sandboxes' rules are left: those an earlier build installed in another
  // form get the current one.
  network.glue->upgradeDnatRules();
}

}  // namespace corvalod::server
