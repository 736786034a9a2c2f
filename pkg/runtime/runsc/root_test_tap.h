// A real TAP device for the runsc root tests, made in the test's own network namespace.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/netresource.h"

namespace corvalod::runtime::runsc::roottest {

// Makes a TAP device in the current network namespace and returns its record.
inline networkmanager::HostInterface MakeTap(const std::string& name) {
  auto h = netlink::Handle::Open();
  EXPECT_TRUE(h) << h.error().Message();
  if (!h) return {};
  auto err = (*h)->LinkAddTap({.name = name});
  EXPECT_FALSE(err) << err.Message();
  auto link = (*h)->LinkByName(name);
  EXPECT_TRUE(link) << link.error().Message();
  if (!link) return {};
  return networkmanager::HostInterface{.Index = link->index, .MTU = link->mtu, .Name = name,
                                       .HardwareAddr = link->hardware_addr};
}

}  // namespace corvalod::runtime::runsc::roottest
