// Drives the tunnel helper's control protocol with arbitrary client byte
// streams over a real socket pair, on the Linux simulation (commands are
// recorded, never run). The first input byte may pick one operation to
// fail. Checks that every way out releases exactly what was acquired.
// The sandbox directory it works in is removed when the process exits or
// a check fails.
// platform: linux (the simulation is built on Linux only)
// fuzz-libs: burrowd_lib
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "burrowd/configure_internal.h"
#include "burrowd/platform_linux.h"

namespace {

const char* const kFaults[] = {
    "flock",    "socket",   "nonblock",      "ctlid",
    "connect",  "ifname",   "run /sbin/ifconfig utun4 inet ",
    "run /sbin/ifconfig utun4 inet6",        "sendmsg",
    "run /sbin/route",      "start",         "write scutil",
    "run /usr/sbin/scutil -w",               "write READY",
};
constexpr size_t kFaultCount = sizeof kFaults / sizeof kFaults[0];

std::string* sandboxPath = nullptr;

void removeSandbox() {
  if (sandboxPath == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*sandboxPath, ignored);
}

const std::string& sandbox() {
  if (sandboxPath == nullptr) {
    char tmpl[] = "/tmp/burrowd-fuzz-XXXXXX";
    sandboxPath = new std::string(::mkdtemp(tmpl));
    std::filesystem::create_directories(*sandboxPath + "/dev");
    std::filesystem::create_directories(*sandboxPath + "/var/run");
    std::ofstream(*sandboxPath + "/dev/console") << "";
    std::atexit(removeSandbox);
  }
  return *sandboxPath;
}

size_t count(const burrowd::LinuxPlatform& sim, std::string_view event) {
  size_t n = 0;
  for (const std::string& e : sim.Events()) n += e == event;
  return n;
}

size_t countPrefix(const burrowd::LinuxPlatform& sim, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& e : sim.Events()) {
    n += e.starts_with(prefix) && !e.ends_with(" -> failed");
  }
  return n;
}

void check(bool ok) {
  if (ok) return;
  removeSandbox();
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  burrowd::LinuxPlatform::Options options;
  options.root = sandbox();
  burrowd::LinuxPlatform sim(options);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    uint8_t pick = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    if (pick < kFaultCount) sim.Fail(kFaults[pick]);
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread client([fd = fds[0], input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // Drain what the helper says so that it never waits on a full buffer.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  {
    std::unique_ptr<burrowd::Conn> conn = sim.Adopt(fds[1]);
    common::Error err =
        burrowd::configure(sim, *conn, static_cast<uint32_t>(::geteuid()));
    if (!err.ok()) burrowd::refuse(*conn, err);
    conn->Close();
  }
  client.join();
  ::close(fds[0]);

  // Everything acquired was given back, and nothing else.
  check(countPrefix(sim, "open-lock") == count(sim, "close lock"));
  check(countPrefix(sim, "socket") == count(sim, "close utun"));
  check(countPrefix(sim, "run /sbin/ifconfig utun4 inet ") ==
        count(sim, "run /sbin/ifconfig utun4 down"));
  check(countPrefix(sim, "start /usr/sbin/scutil") ==
        count(sim, "wait scutil"));
  check(countPrefix(sim, "run /sbin/ifconfig utun4 inet6") <= 1);
  check(sim.KernelEnd() == -1);
  return 0;
}
