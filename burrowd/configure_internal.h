// The tunnel helper's logic, written against Platform: process entry,
// client authorisation, the console-owner check and the control protocol.
// Declared beside configure.cc, which defines it all; only this directory's
// sources and tests, the program entry and the protocol's fuzz target
// include it.
//
// Errors of the helper are plain: the text sent to the client is the
// error's message. Where an error wraps another, its message already holds
// the wrapped text and the wrapped error is kept as its cause for Is().
//
// REQUIRES: external synchronization (one call at a time per Platform).
#ifndef BURROWD_CONFIGURE_INTERNAL_H_
#define BURROWD_CONFIGURE_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "burrowd/platform.h"
#include "common/errors/result.h"
#include "common/net/ip.h"

namespace burrowd {

inline constexpr std::string_view kLaunchdFlag = "--launchd";
inline constexpr char kEnrolmentPath[] =
    "/Library/PrivilegedHelperTools/app.halden.control/authorized-uid";
inline constexpr char kConsolePath[] = "/dev/console";
inline constexpr char kLockPath[] = "/var/run/app.halden.utun.lock";

inline constexpr char kIfconfig[] = "/sbin/ifconfig";
inline constexpr char kRoute[] = "/sbin/route";
inline constexpr char kScutil[] = "/usr/sbin/scutil";

// Everything up to "READY" must happen within kSetupTimeout; afterwards the
// watch loop wakes every kWatchStep to look at the console.
inline constexpr std::chrono::seconds kSetupTimeout{60};
inline constexpr std::chrono::seconds kWatchStep{1};
inline constexpr std::chrono::seconds kErrorWriteTimeout{1};

// The DNS key must appear within kDnsWait of the registration script being
// written; scutil -w is asked for it with a time-out of kDnsLookStep, again
// and again, since each run looks only once.
inline constexpr std::chrono::seconds kDnsWait{5};
inline constexpr std::chrono::seconds kDnsLookStep{1};

// After the failure line, what the client had already sent is read and
// dropped, for at most this long and this many bytes, before the
// connection is closed: closing with unread input resets the connection,
// and a reset can overtake the line on its way to the client.
inline constexpr std::chrono::seconds kDrainTimeout{1};
inline constexpr size_t kDrainLimit = 256 * 1024;

// The program: returns the exit status. `argv` as given to the process.
int main(Platform& platform, int argc, const char* const* argv);

// Everything after the connection exists: a socket of another family is
// left without a word; otherwise the client is authorised and served, and
// any failure is reported on the connection, an escaped exception as
// "internal error". Does not close `conn`.
void serve(Platform& platform, Conn& conn);

// Tells the client of `err`: the failure line, then the end of the stream;
// then reads what the client sent until it hangs up or a drain bound is
// reached, so that closing afterwards does not reset the connection.
void refuse(Conn& conn, const common::Error& err);

// The peer's uid when it is the enrolled user and owns the console.
common::Result<uint32_t> authorize(Platform& platform, Conn& conn);

// Empty while the console still belongs to `uid`.
common::Error checkConsoleOwner(Platform& platform, uint32_t uid);

// Builds the tunnel, holds it while the client stays connected and tears
// it down; empty when the client closed the connection after "READY".
common::Error configure(Platform& platform, Conn& conn, uint32_t uid);

// The failure line sent to the client for `err`. The message is kept on
// one line: line breaks in it (from command output) become spaces.
std::string errorLine(const common::Error& err);

// The dynamic-store key of the tunnel's DNS entry for interface `ifname`.
std::string dnsKey(std::string_view ifname);

// What the long-running scutil reads to publish the DNS entry under `key`.
std::string dnsScript(std::string_view key);

// True once scutil reports `key` in the dynamic store; false when kDnsWait
// has passed since the call without it.
bool waitForDnsKey(Platform& platform, const std::string& key);

// What route prints, without its line feed, when it added `prefix` into
// interface `ifname`. route prints the destination as its parse leaves the
// argument: an IPv4 one cut at its "/" ("add net 10.0.0.0: gateway utun4"
// for 10.0.0.0/8), an IPv6 one whole ("add net ::/1: gateway utun4").
std::string routeAddedLine(const common::net::Prefix& prefix,
                           std::string_view ifname);

// Whether `said`, route's output without its line feed, is its success line
// for `prefix`, the destination shown as the prefix's address or as the
// whole prefix. A refusal is never either, since route appends ": REASON".
bool routeAdded(std::string_view said, const common::net::Prefix& prefix,
                std::string_view ifname);

// The command that routes `prefix` into interface `ifname`.
std::vector<std::string> routeCommand(const common::net::Prefix& prefix,
                                      std::string_view ifname);

}  // namespace burrowd

#endif  // BURROWD_CONFIGURE_INTERNAL_H_
