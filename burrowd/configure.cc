// Entry, authorisation and the control protocol of the tunnel helper,
// written against the Platform interface (platform.h) and so the same on
// every system; only platform_darwin.cc and platform_linux.cc differ.
//
// The exchange with the client, after authorisation:
//   client: the route list as one JSON line
//   helper: one byte 0x01 carrying the utun control socket (SCM_RIGHTS)
//   client: "CORE\n" once its core runs on the interface
//   helper: "READY\n" once routes and DNS are in place
//   then silence until the client closes; anything else ends the tunnel.
// Any failure: "ERROR: <message>\n", after the teardown, then close.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "burrowd/cleanup.h"
#include "burrowd/configure_internal.h"
#include "burrowd/line_reader.h"
#include "burrowd/policy.h"

namespace burrowd {

using common::Error;
using common::net::Prefix;

namespace {

// A command's output as message text: without the final line break.
std::string_view outputText(std::string_view output) {
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' ||
          output.back() == ' ' || output.back() == '\t')) {
    output.remove_suffix(1);
  }
  return output;
}

// An error whose message ends with the text of `cause`, which it keeps.
Error wrap(std::string prefix, const Error& cause) {
  return Error::Plain(common::Concat(prefix, cause.message())).WithCause(cause);
}

constexpr char kTunnelLocal[] = "198.18.0.1";
constexpr char kTunnelPeer[] = "198.18.0.2";
constexpr char kTunnelNetmask[] = "255.255.255.252";
constexpr char kTunnelMTU[] = "1400";
constexpr char kTunnelLocal6[] = "fd3a:94c2::1";

}  // namespace

std::string dnsKey(std::string_view ifname) {
  return common::Concat("State:/Network/Service/Halden-", ifname, "/DNS");
}

std::string dnsScript(std::string_view key) {
  return common::Concat(
      "open temporary\n"
      "d.init\n"
      "d.add ServerAddresses * ", kTunnelPeer, "\n"
      "d.add SupplementalMatchDomains * \"\"\n"
      "d.add SearchOrder # 1\n"
      "add ", key, " temporary\n");
}

std::vector<std::string> routeCommand(const Prefix& prefix,
                                      std::string_view ifname) {
  return {kRoute,           "-n",           "add",
          prefix.addr.Is4() ? "-inet" : "-inet6",
          "-net",           prefix.String(), "-interface",
          std::string(ifname)};
}

std::string routeAddedLine(const Prefix& prefix, std::string_view ifname) {
  return common::Concat("add net ",
                        prefix.addr.Is4() ? prefix.addr.String() : prefix.String(),
                        ": gateway ", ifname);
}

bool routeAdded(std::string_view said, const Prefix& prefix,
                std::string_view ifname) {
  // Either form of the destination is taken for either family: neither can
  // be mistaken for a refusal, which always ends in ": REASON".
  return said == common::Concat("add net ", prefix.addr.String(), ": gateway ",
                                ifname) ||
         said == common::Concat("add net ", prefix.String(), ": gateway ", ifname);
}

bool waitForDnsKey(Platform& platform, const std::string& key) {
  // scutil -w looks the key up once and then only sits out its time-out,
  // so it is asked again, a look per step, until the wait is spent.
  const Clock::time_point written = Clock::now();
  const std::string step = std::to_string(kDnsLookStep.count());
  while (true) {
    const Clock::time_point asked = Clock::now();
    CommandResult check =
        platform.Run({kScutil, "-w", key, "-t", step}, Output::kDiscard);
    if (check.err.ok()) return true;
    if (Clock::now() - written >= kDnsWait) return false;
    // A look that failed at once (scutil could not start, say) must not
    // turn the wait into a busy loop.
    Clock::time_point next = std::min(asked + kDnsLookStep, written + kDnsWait);
    Clock::duration left = next - Clock::now();
    if (left > Clock::duration::zero()) std::this_thread::sleep_for(left);
    if (Clock::now() - written >= kDnsWait) return false;
  }
}

std::string errorLine(const Error& err) {
  std::string message = err.message();
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return common::Concat("ERROR: ", message, "\n");
}

Error checkConsoleOwner(Platform& platform, uint32_t uid) {
  common::Result<uint32_t> owner = platform.FileOwner(kConsolePath);
  if (!owner) return wrap("cannot verify Mac console owner: ", owner.error());
  if (*owner != uid) {
    return Error::Plain(
        common::Concat("Mac console owner changed (uid ", *owner, ")"));
  }
  return Error();
}

common::Result<uint32_t> authorize(Platform& platform, Conn& conn) {
  // One byte past the longest record believed tells a longer one, which
  // nothing else is needed to refuse.
  common::Result<std::string> record =
      platform.ReadProtectedFile(kEnrolmentPath, kMaxRecordBytes + 1);
  if (!record) return common::Fail(record.error());
  if (record->size() > kMaxRecordBytes) {
    return common::Fail(Error::Plain("unauthorized VPN client"));
  }
  common::Result<uint32_t> console = platform.FileOwner(kConsolePath);
  if (!console) return common::Fail(console.error());
  common::Result<int> fd = conn.Fd();
  if (!fd) return common::Fail(fd.error());
  // Only the kernel's word on the peer counts; a failed query is simply
  // not authorised.
  common::Result<uint32_t> peer = platform.PeerUid(*fd);
  if (peer && enrolledUser(*record, *peer, *console)) return *peer;
  return common::Fail(Error::Plain("unauthorized VPN client"));
}

Error configure(Platform& platform, Conn& conn, uint32_t uid) {
  CleanupStack cleanup;

  common::Result<int> lock = platform.OpenLockFile(kLockPath);
  if (!lock) return lock.error();
  cleanup.Push([&platform, fd = *lock] { platform.Close(fd); });
  if (!platform.LockExclusive(*lock)) {
    return Error::Plain("Halden VPN уже активен");
  }

  conn.SetDeadline(Clock::now() + kSetupTimeout);
  LineReader reader(conn);
  common::Result<std::string_view> line = reader.ReadLine();
  if (!line) return line.error();
  common::Result<std::vector<Prefix>> routes = parseRoutes(*line);
  if (!routes) return routes.error();

  common::Result<int> utun = platform.UtunSocket();
  if (!utun) return utun.error();
  cleanup.Push([&platform, fd = *utun] { platform.Close(fd); });
  platform.SetCloseOnExec(*utun);
  if (common::Result<void> r = platform.SetNonBlocking(*utun); !r) {
    return r.error();
  }
  common::Result<uint32_t> controlId = platform.UtunControlId(*utun);
  if (!controlId) return controlId.error();
  if (common::Result<void> r = platform.UtunConnect(*utun, *controlId); !r) {
    return r.error();
  }
  common::Result<std::string> name = platform.UtunName(*utun);
  if (!name) return name.error();
  const std::string ifname = *name;

  CommandResult up = platform.Run({kIfconfig, ifname, "inet", kTunnelLocal,
                                   kTunnelPeer, "netmask", kTunnelNetmask,
                                   "mtu", kTunnelMTU, "up"},
                                  Output::kDiscard);
  if (!up.err.ok()) return up.err;
  cleanup.Push([&platform, ifname] {
    platform.Run({kIfconfig, ifname, "down"}, Output::kDiscard);
  });

  for (const Prefix& route : *routes) {
    if (route.addr.Is4()) continue;
    CommandResult alias = platform.Run(
        {kIfconfig, ifname, "inet6", kTunnelLocal6, "prefixlen", "128",
         "alias"},
        Output::kCombined);
    if (!alias.err.ok()) {
      return wrap(common::Concat("utun IPv6: ", outputText(alias.output), ": "),
                  alias.err);
    }
    break;
  }

  if (common::Result<void> r = conn.SendDescriptor(*utun); !r) {
    return r.error();
  }

  line = reader.ReadLine();
  if (!line || *line != "CORE\n") {
    return Error::Plain("Vorn DNS did not start");
  }

  // route exits 0 whether or not the kernel took the route; only its line
  // tells. A prefix the list repeats is already in place (a second add
  // would be refused with "File exists"), so it is not added again.
  std::unordered_set<std::string> installed;
  for (const Prefix& route : *routes) {
    std::string text = route.String();
    if (!installed.insert(text).second) continue;
    if (Error err = checkConsoleOwner(platform, uid); !err.ok()) return err;
    CommandResult added =
        platform.Run(routeCommand(route, ifname), Output::kCombined);
    std::string_view said = outputText(added.output);
    if (!added.err.ok() || !routeAdded(said, route, ifname)) {
      return Error::Plain(common::Concat("route ", text, ": ", said));
    }
  }

  const std::string key = dnsKey(ifname);
  common::Result<std::unique_ptr<RunningCommand>> started =
      platform.Start({kScutil});
  if (!started) return started.error();
  // Shared so that the clean-up action can own it past this scope's locals.
  std::shared_ptr<RunningCommand> scutil(std::move(*started));
  cleanup.Push([scutil] {
    scutil->CloseInput();
    scutil->Wait();
  });
  if (common::Result<void> r = scutil->Write(dnsScript(key)); !r) {
    return r.error();
  }
  if (!waitForDnsKey(platform, key)) {
    return Error::Plain("DNS registration failed");
  }

  if (common::Result<void> r = conn.Write("READY\n"); !r) return r.error();

  while (true) {
    if (Error err = checkConsoleOwner(platform, uid); !err.ok()) return err;
    conn.SetReadDeadline(Clock::now() + kWatchStep);
    common::Result<char> byte = reader.ReadByte();
    if (byte) return Error::Plain("control connection closed");
    if (common::Is(byte.error(), ErrTimeout())) continue;
    if (common::Is(byte.error(), common::ErrEOF())) return Error();
    return Error::Plain("control connection closed");
  }
}

namespace {

Error authorizeAndConfigure(Platform& platform, Conn& conn) {
  common::Result<uint32_t> uid = authorize(platform, conn);
  if (!uid) return uid.error();
  return configure(platform, conn, *uid);
}

}  // namespace

void refuse(Conn& conn, const Error& err) {
  conn.SetWriteDeadline(Clock::now() + kErrorWriteTimeout);
  (void)conn.Write(errorLine(err));
  conn.CloseWrite();
  conn.SetReadDeadline(Clock::now() + kDrainTimeout);
  char buf[4096];
  size_t drained = 0;
  while (drained < kDrainLimit) {
    common::Result<size_t> n = conn.Read(buf);
    if (!n) break;
    drained += *n;
  }
}

void serve(Platform& platform, Conn& conn) {
  if (!conn.IsUnix()) return;
  Error err;
  // Whatever a library throws ends like any other failure: teardown by
  // unwinding, then the line to the client, never a message on stderr.
  try {
    err = authorizeAndConfigure(platform, conn);
  } catch (...) {
    err = Error::Plain("internal error");
  }
  if (err.ok()) return;
  try {
    refuse(conn, err);
  } catch (...) {
    // Nothing more can be told to the client.
  }
}

int main(Platform& platform, int argc, const char* const* argv) {
  if (platform.EffectiveUid() != 0) return 2;
  if (argc != 2 || argv[1] == nullptr ||
      std::string_view(argv[1]) != kLaunchdFlag) {
    return 2;
  }
  // launchd may hand the connection on 1 and 2 as well: nothing written to
  // them may ever reach the client's protocol stream.
  platform.SeparateOutputs();
  std::unique_ptr<Conn> conn;
  try {
    common::Result<std::unique_ptr<Conn>> opened = platform.StdinConn();
    if (!opened) return 2;
    conn = std::move(*opened);
  } catch (...) {
    return 2;
  }
  serve(platform, *conn);
  conn->Close();
  return 0;
}

}  // namespace burrowd
