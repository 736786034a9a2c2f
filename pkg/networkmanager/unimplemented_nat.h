// A NAT backend that answers every operation with ErrNotImplemented (tests use it as a backend
// that cannot work). It holds the name of a backend whose implementation is not part of a build,
// so that choosing it fails with a clear error instead of "unsupported NAT backend".
#pragma once

#include <string>
#include <utility>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/nat.h"

namespace corvalod::networkmanager {

class UnimplementedNatBackend final : public NatBackend,
                                          public LocalDNATManager,
                                          public ConfigurableNatBackend {
 public:
  explicit UnimplementedNatBackend(std::string name) : name_(std::move(name)) {}

  errord::Error CleanupDNATRule(const std::string&, uint16_t, const std::string&,
                                uint16_t) override {
    return Fail();
  }
  errord::Error CleanupNetworkRulesForActivating(const std::string&) override { return {}; }
  errord::Error CleanupSNATRules(const std::string&) override { return Fail(); }
  errord::Error SetupDNATRule(const std::string&, uint16_t, const std::string&,
                              uint16_t) override {
    return Fail();
  }
  errord::Error SetupNetworkRulesForActivating(const std::string&, const std::string&) override {
    return {};
  }
  errord::Error SetupSNATRules(const std::string&) override { return Fail(); }
  errord::Error CleanupLocalDNATRule(const std::string&, uint16_t, const std::string&,
                                     uint16_t) override {
    return Fail();
  }
  errord::Error SetupLocalDNATRule(const std::string&, uint16_t, const std::string&,
                                   uint16_t) override {
    return Fail();
  }
  errord::Error Configure(const BackendConfig&) override { return Fail(); }

 private:
  errord::Error Fail() const {
    return errord::Errorf("NAT backend %s: %w", name_, errord::ErrNotImplemented);
  }
  const std::string name_;
};

}  // namespace corvalod::networkmanager
