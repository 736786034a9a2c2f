/*
 * Runs small python3 clients inside a chosen network namespace and turns what they print into
 * strings a test can compare. ConnectFrom, SendUDPFrom and ResolveFrom each hand PythonIn a
 * script, with addresses and payloads as arguments, so that no value needs quoting inside the
 * script. AwaitAnswer can repeat such a probe while the network settles. MakeOutsideNetwork and
 * StandinNetworkConfig prepare the far side and the daemon's settings, and AwaitPidFile yields a
 * pid from which NetNSOf makes the namespace path.
 */
#include "test/support/guest_net.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/util/fileutil.h"
#include "test/support/command.h"

namespace corvalod::testsupport {

std::string NetNSOf(int64_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

std::string PythonIn(const std::string& netns, const std::string& script,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"nsenter", "--net=" + netns};
  // With `-c`, Python sets sys.argv[0] to "-c", so the first of `args` is sys.argv[1] in the
  // script.
  argv.insert(argv.end(), {"python3", "-c", script});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = RunCommand(argv).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Python takes the first matching `except`, and both timeouts and refusals are kinds of OSError,
// so the general clause has to come last. "ok" says nothing of the peer's reply, as none is read.
std::string ConnectFrom(const std::string& netns, const std::string& ip, int port,
                        const std::string& payload) {
  return PythonIn(netns,
                  "import socket,sys\n"
                  "try:\n"
                  "  c=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=1.5)\n"
                  "  c.sendall(sys.argv[3].encode());c.close()\n"
                  "  print('ok')\n"
                  "except socket.timeout: print('timeout')\n"
                  "except ConnectionRefusedError: print('refused')\n"
                  "except OSError as e: print('error',e)\n",
                  {ip, std::to_string(port), payload});
}

void SendUDPFrom(const std::string& netns, const std::string& ip, int port,
                 const std::string& payload) {
  (void)PythonIn(netns,
                 "import socket,sys\n"
                 "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 "s.sendto(sys.argv[3].encode(),(sys.argv[1],int(sys.argv[2])))\n",
                 {ip, std::to_string(port), payload});
}

// The query packs each label behind its length, so "a.bc" becomes 1 a 2 b c 0. In the reply,
// skip(12)+4 passes the 12-byte header and the question; a length byte of 192 or more is a
// two-byte compression pointer that ends the name. Answers of other types, such as CNAME, are
// stepped over by their data length.
std::string ResolveFrom(const std::string& netns, const std::string& server,
                        const std::string& name) {
  return PythonIn(
      netns,
      "import socket,struct,sys\n"
      "n=sys.argv[2]\n"
      "q=struct.pack('>HHHHHH',0x2a2a,0x0100,1,0,0,0)+b''.join(bytes([len(l)])+l.encode() for l in n.split('.'))+b'\\0'+struct.pack('>HH',1,1)\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(3)\n"
      "r=None\n"
      "for i in range(3):\n"
      "  try:\n"
      "    s.sendto(q,(sys.argv[1],53));r=s.recv(65535);break\n"
      "  except socket.timeout: pass\n"
      "if r is None: print('timeout');sys.exit(0)\n"
      "def skip(p):\n"
      "  while True:\n"
      "    l=r[p]\n"
      "    if l>=192: return p+2\n"
      "    if l==0: return p+1\n"
      "    p+=l+1\n"
      "p=skip(12)+4;out=['rcode=%d'%(r[3]&15)]\n"
      "for i in range(struct.unpack('>H',r[6:8])[0]):\n"
      "  p=skip(p);t,c,ttl,l=struct.unpack('>HHIH',r[p:p+10]);p+=10\n"
      "  if t==1: out.append(socket.inet_ntoa(r[p:p+4])+'/'+str(ttl))\n"
      "  p+=l\n"
      "print(' '.join(out))\n",
      {server, name});
}

bool ProcessRunning(int64_t pid) {
  auto stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so only the last ')'
  // is a sure mark: in "12 (a) b) S 1" the state is the S two characters after it.
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

void MakeOutsideNetwork(const std::string& name, const std::string& hostAddress,
                        const std::string& peerAddress) {
  // The order matters: the namespace must exist before the veth end is placed in it, and the
  // default route comes last because its gateway is reachable only once ext0 has its address and
  // is up. A failed step is reported, and the later ones still run.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", name},
           {"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "eth0", "netns", name},
           {"ip", "addr", "add", hostAddress + "/24", "dev", "ext0"},
           {"ip", "link", "set", "ext0", "up"},
           {"ip", "-n", name, "addr", "add", peerAddress + "/24", "dev", "eth0"},
           {"ip", "-n", name, "link", "set", "eth0", "up"},
           {"ip", "-n", name, "link", "set", "lo", "up"},
           {"ip", "route", "add", "default", "via", peerAddress}}) {
    auto r = RunCommand(argv);
    if (!r.ok()) ADD_FAILURE() << ::testing::PrintToString(argv) << ": " << r.output;
  }
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
}

std::string StandinNetworkConfig(const TempDir& dir, const std::string& backend,
                                 const std::string& resolvConf) {
  return "[plugin.network]\nip_range = \"10.213.0.1/22\"\nnat_backend = \"" + backend +
         "\"\n"
         "enable_network_acl = true\n"
         "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
         "resolv_conf_path = \"" + resolvConf + "\"\n"
         "[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
         "[plugin.resource]\nmax_instance_num = 4\ndisable_cgroup = true\n"
         "interface_cache_size = 1\n";
}

int64_t AwaitPidFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    // An empty file counts as not written yet, since it may be created before the pid is put in
    // it. The text must start with a number, or stoll throws.
    if (auto text = util::ReadFile(path); text && !text->empty()) return std::stoll(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::string AwaitAnswer(const std::function<std::string()>& probe, const std::string& want,
                        std::chrono::milliseconds limit) {
  std::string got;
  // The limit is checked only before a probe, so a slow probe can end after it.
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    got = probe();
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return got;
}

}  // namespace corvalod::testsupport
