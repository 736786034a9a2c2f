// Two network namespaces behind veths on one bridge, as the interface pool builds a sandbox's
// endpoint, for root tests inside RunIsolated: bridge "br0" with 10.0.0.1/24; namespace "sb"
// (10.0.0.2, eth0) behind host veth "vh0"; namespace "peer" (10.0.0.9, eth0) behind "ph0".
// Traffic between them is bridged, so it crosses both host veths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/util/process.h"

namespace corvalod::testsupport {

struct BridgedNamespaces {
  // Servers started by serve; killed when this goes.
  std::vector<std::unique_ptr<util::Process>> procs;

  BridgedNamespaces();

  // Runs a python3 script with one argument in `ns`, in the background.
  void serve(const std::string& ns, const std::string& script, const std::string& arg);
  // A TCP listener on `port` in `ns` that accepts and closes.
  void listenTCP(const std::string& ns, int port);
  // Whether a TCP connection from `ns` to ip:port is accepted within 2 s; a listener that is
  // still starting is waited for while the connection is refused.
  static bool connects(const std::string& ns, const std::string& ip, int port);
  // A stream of UDP packets from "sb" to 10.0.0.9:9999 in "peer", one about every millisecond,
  // and a receiver there that writes how many it got to the file `counted`, which does not exist
  // before the first one arrives.
  void udpStream(const std::string& counted);
  // Whether the file `counted` of udpStream exists or appears within 10 s.
  static bool udpArrives(const std::string& counted);
};

}  // namespace corvalod::testsupport
