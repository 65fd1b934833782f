// A simulation of the helper's macOS platform on Linux, for tests, fuzzing
// and running the program here.
//
// Real: Unix-domain sockets, descriptor passing, peer credentials
// (SO_PEERCRED), files, file owners, the lock file and `flock`.
// Simulated: the utun control socket is one end of a datagram socketpair
// whose other end (KernelEnd) plays the interface; commands are recorded,
// never executed, and succeed unless a fault says otherwise.
//
// The commands answer as macOS's do:
// - /sbin/route exits 0 whether or not the kernel took the route, and says
//   which in its output: "add net DEST: gateway IF\n" when it did, the
//   same text followed by ": REASON" before the line feed when it did not.
//   DEST is an IPv6 prefix as given, an IPv4 one without its length
//   ("add net 10.0.0.0: gateway utun4" for 10.0.0.0/8).
//   A route this process already added is refused with ": File exists",
//   after the warning "route: writing to routing socket: File exists" that
//   route writes to standard error first.
// - /usr/sbin/scutil, left running, holds the keys that its input adds
//   ("add KEY temporary") from Options::dnsDelay after it read them, and
//   drops them when its input closes.
// - "scutil -w KEY -t T" looks the key up once: present, it exits 0 at
//   once; absent, it waits T seconds of real time and exits 1, even if the
//   key appears meanwhile.
// A staged output (StageOutput) makes a command exit 0 with that output; a fault
// wins over it. Staged outputs and faults are looked up in the order given.
//
// Every operation appends an event to the record, in order, e.g.
//   "open-lock /r/var/run/app.halden.utun.lock", "flock", "socket",
//   "cloexec", "nonblock", "ctlid", "connect", "ifname",
//   "run /sbin/ifconfig utun4 down", "start /usr/sbin/scutil",
//   "write scutil <text>", "close-input scutil", "wait scutil",
//   "close lock", "close utun", "sendmsg", "write <text>", "stat <path>",
//   "read-file <path>", "peercred", "fd", "close-write".
// Line feeds in recorded text appear as "\n". A fault whose key is a prefix
// of an event makes that operation fail; the event is then recorded with
// " -> failed" appended.
//
// Paths: every absolute path the helper uses is looked up under
// Options::root (the empty root leaves them as they are).
//
// The program built on Linux takes its options from the environment:
//   BURROWD_SIM_ROOT  the root above;
//   BURROWD_SIM_LOG   a file to which every event is appended as one line;
//   BURROWD_SIM_FAIL  fault keys separated by "|";
//   BURROWD_SIM_THROW keys, the same way, of operations that throw;
//   BURROWD_SIM_OUTPUT entries KEY=TEXT separated by "|": a command whose
//     event starts with KEY exits 0 with TEXT ("\n" in it a line feed) as
//     its combined output;
//   BURROWD_SIM_DNS_DELAY_MS  N: the DNS key exists from N ms after the
//     registering scutil read it; -1: never. Unset: at once.
//   BURROWD_SIM_ABORT keys, as for faults, of operations that write a
//     diagnostic to standard output and error and abort the process, as a
//     library's failed check would.
// These variables exist in the Linux build only.
//
// REQUIRES: external synchronization.
#ifndef BURROWD_PLATFORM_LINUX_H_
#define BURROWD_PLATFORM_LINUX_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "burrowd/platform.h"

namespace burrowd {

class LinuxPlatform final : public Platform {
 public:
  struct Options {
    std::string root;
    std::string interfaceName = "utun4";
    // In place of the process's effective uid, when set.
    std::optional<uint32_t> effectiveUid;
    // Appends each event to this file as well, when set.
    std::string logPath;
    // The owner that protected files must have: root, or for a test that
    // runs unprivileged, the user it runs as.
    uint32_t rootUid = 0;
    // How long after the registering scutil read a key the key exists;
    // nullopt: never.
    std::optional<std::chrono::milliseconds> dnsDelay =
        std::chrono::milliseconds(0);
  };

  explicit LinuxPlatform(Options options);
  ~LinuxPlatform() override;

  // Makes every operation whose event starts with `key` fail with `err`;
  // a failing command also reports `output`.
  void Fail(std::string key,
            common::Error err = common::Error::Plain("simulated failure"),
            std::string output = "");
  // Makes every operation whose event starts with `key` throw, as a library
  // would (std::runtime_error "simulated exception").
  void Throw(std::string key);
  // Makes every command whose event starts with `key` exit 0 with `output`
  // as its combined output.
  void StageOutput(std::string key, std::string output);
  // Makes every operation whose event starts with `key` write a diagnostic
  // to descriptors 1 and 2 and abort.
  void Abort(std::string key);

  const std::vector<std::string>& Events() const { return events_; }
  // The events that start with `prefix`, in order.
  std::vector<std::string> EventsWith(std::string_view prefix) const;

  // The interface's side of the simulated utun socket; -1 before it exists
  // and after it is closed.
  int KernelEnd() const { return kernelEnd_; }

  // A connection over the socket `fd`, which it owns, subject to faults.
  std::unique_ptr<Conn> Adopt(int fd);

  // Where `path` lives for this simulation.
  std::string Resolve(const std::string& path) const;

  uint32_t EffectiveUid() override;
  void SeparateOutputs() override;
  common::Result<std::unique_ptr<Conn>> StdinConn() override;
  common::Result<std::string> ReadProtectedFile(const std::string& path,
                                                size_t limit) override;
  common::Result<uint32_t> FileOwner(const std::string& path) override;
  common::Result<uint32_t> PeerUid(int fd) override;
  common::Result<int> OpenLockFile(const std::string& path) override;
  common::Result<void> LockExclusive(int fd) override;
  void Close(int fd) override;
  common::Result<int> UtunSocket() override;
  void SetCloseOnExec(int fd) override;
  common::Result<void> SetNonBlocking(int fd) override;
  common::Result<uint32_t> UtunControlId(int fd) override;
  common::Result<void> UtunConnect(int fd, uint32_t controlId) override;
  common::Result<std::string> UtunName(int fd) override;
  CommandResult Run(const std::vector<std::string>& argv,
                    Output output) override;
  common::Result<std::unique_ptr<RunningCommand>> Start(
      const std::vector<std::string>& argv) override;

  // Records `event`; the matching fault, if any. For the simulation's own
  // connections and commands.
  struct Fault {
    std::string key;
    common::Error err;
    std::string output;
    bool raise = false;
    bool abort = false;
  };
  const Fault* step(std::string event);

  // The registering scutil's view of the dynamic store: `text` was written
  // to the scutil started as `owner`; its input closed.
  void scutilRead(const void* owner, std::string_view text);
  void scutilClosed(const void* owner);

 private:
  Options options_;
  std::vector<Fault> faults_;
  std::vector<std::string> events_;
  std::map<int, std::string> names_;  // what each open descriptor is
  int kernelEnd_ = -1;
  bool connected_ = false;
  std::vector<std::pair<std::string, std::string>> outputs_;
  std::vector<std::string> routes_;  // "DEST" of every route taken
  struct Key {
    const void* owner;
    std::optional<Clock::time_point> from;  // nullopt: never
  };
  std::map<std::string, Key> keys_;

  CommandResult answer(const std::vector<std::string>& argv);
};

}  // namespace burrowd

#endif  // BURROWD_PLATFORM_LINUX_H_
