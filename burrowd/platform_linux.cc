/*
 * Simulates the helper's platform on Linux: sockets, files and locks are real, while the tunnel
 * control and the commands are imitated. Operations that can be recorded or made to fail hand an
 * event text to step(), which logs it and looks for a staged fault. Without a fault the call goes
 * on to posix.h or to the simulated state, where commands leave routes and keys that later
 * commands see. Connections and commands made here refer back to the platform, so it must outlive
 * them. SystemPlatform() stages everything from environment variables.
 */
#include "burrowd/platform_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "burrowd/posix.h"

namespace burrowd {

namespace {

// UtunControlId() hands this out and UtunConnect() accepts no other id, so a caller that skips the
// lookup fails.
constexpr uint32_t kSimControlId = 7;

// Keeps an event on one line of the log: a line feed becomes a backslash and an "n".
std::string escapeLines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Nothing is quoted: the arguments "a" and "b c" give "a b c". The text is for logging and prefix
// matching, not for running.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// The real connection, with the simulation's faults in front of it.
class SimConn final : public Conn {
 public:
  SimConn(LinuxPlatform& sim, std::unique_ptr<Conn> inner)
      : sim_(sim), inner_(std::move(inner)) {}

  bool IsUnix() const override { return inner_->IsUnix(); }
  common::Result<int> Fd() const override {
    if (const auto* f = sim_.step("fd")) return common::Fail(f->err);
    return inner_->Fd();
  }
  void SetDeadline(Clock::time_point t) override { inner_->SetDeadline(t); }
  void SetReadDeadline(Clock::time_point t) override {
    inner_->SetReadDeadline(t);
  }
  void SetWriteDeadline(Clock::time_point t) override {
    inner_->SetWriteDeadline(t);
  }
  // Reads leave no event, so no fault can be staged for them.
  common::Result<size_t> Read(std::span<char> buf) override {
    return inner_->Read(buf);
  }
  common::Result<void> Write(std::string_view data) override {
    // The data is part of the event, so a key can pick out one message by how it begins. A bare
    // "write " also matches writes to commands, whose events start the same way.
    if (const auto* f = sim_.step("write " + escapeLines(data))) {
      return common::Fail(f->err);
    }
    return inner_->Write(data);
  }
  common::Result<void> SendDescriptor(int fd) override {
    if (const auto* f = sim_.step("sendmsg")) return common::Fail(f->err);
    return inner_->SendDescriptor(fd);
  }
  void CloseWrite() override {
    // CloseWrite() cannot report an error, so a plain fault is only recorded and the close still
    // happens.
    sim_.step("close-write");
    inner_->CloseWrite();
  }
  void Close() override { inner_->Close(); }

 private:
  LinuxPlatform& sim_;
  std::unique_ptr<Conn> inner_;
};

// Records what the helper would have fed to the program.
class SimCommand final : public RunningCommand {
 public:
  SimCommand(LinuxPlatform& sim, std::string name)
      : sim_(sim), name_(std::move(name)) {}

  common::Result<void> Write(std::string_view data) override {
    if (const auto* f =
            sim_.step("write " + name_ + " " + escapeLines(data))) {
      return common::Fail(f->err);
    }
    // A write that was made to fail never reaches the store. The object's address marks which
    // command owns the keys.
    if (name_ == "scutil") sim_.scutilRead(this, data);
    return {};
  }
  void CloseInput() override {
    sim_.step("close-input " + name_);
    // Keys last only as long as the command's input stays open. A repeated close, or one of
    // another program, finds no keys to remove.
    sim_.scutilClosed(this);
  }
  void Wait() override { sim_.step("wait " + name_); }

 private:
  LinuxPlatform& sim_;
  std::string name_;
};

}  // namespace

LinuxPlatform::LinuxPlatform(Options options) : options_(std::move(options)) {}

LinuxPlatform::~LinuxPlatform() {
  // Close() takes a descriptor out of names_, so what remains is still open and is not closed
  // twice.
  for (const auto& [fd, name] : names_) ::close(fd);
  if (kernelEnd_ >= 0) ::close(kernelEnd_);
}

// Faults are kept in the order staged and are not used up: one fires at every event it matches.
void LinuxPlatform::Fail(std::string key, common::Error err,
                         std::string output) {
  faults_.push_back(Fault{std::move(key), std::move(err), std::move(output)});
}

void LinuxPlatform::Throw(std::string key) {
  // The last value sets raise, which makes step() throw instead of returning the fault.
  faults_.push_back(Fault{std::move(key), common::Error(), "", true});
}

void LinuxPlatform::StageOutput(std::string key, std::string output) {
  outputs_.emplace_back(std::move(key), std::move(output));
}

void LinuxPlatform::Abort(std::string key) {
  faults_.push_back(Fault{std::move(key), common::Error(), "", false, true});
}

void LinuxPlatform::scutilRead(const void* owner, std::string_view text) {
  // The store holds what a complete "add KEY temporary" line names.
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Text after the last line feed is dropped, so a line counts only if it arrives whole in one
    // write.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    constexpr std::string_view kAdd = "add ", kTemporary = " temporary";
    if (!line.starts_with(kAdd) || !line.ends_with(kTemporary)) continue;
    line.remove_prefix(kAdd.size());
    line.remove_suffix(kTemporary.size());
    // Without a delay setting the time stays empty, and a wait for this key can only time out.
    std::optional<Clock::time_point> from;
    if (options_.dnsDelay) from = Clock::now() + *options_.dnsDelay;
    keys_[std::string(line)] = Key{owner, from};
  }
}

void LinuxPlatform::scutilClosed(const void* owner) {
  // The owner is only compared as an address, never dereferenced.
  std::erase_if(keys_, [owner](const auto& k) { return k.second.owner == owner; });
}

std::vector<std::string> LinuxPlatform::EventsWith(
    std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& e : events_) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Returns the fault that applies, or null when the operation should go ahead. Callers that cannot
// report failure ignore the result.
const LinuxPlatform::Fault* LinuxPlatform::step(std::string event) {
  const Fault* hit = nullptr;
  for (const Fault& f : faults_) {
    // Keys match as prefixes and the first one staged wins: "run /sbin/route" hits every command
    // starting that way, and an empty key hits every event.
    if (event.starts_with(f.key)) {
      hit = &f;
      break;
    }
  }
  // An abort comes before the recording, so its event is missing from the log. Direct writes leave
  // nothing in a stdio buffer for abort() to lose.
  if (hit && hit->abort) {
    std::string text = "simulated abort at " + event + "\n";
    (void)!::write(1, text.data(), text.size());
    (void)!::write(2, text.data(), text.size());
    std::abort();
  }
  if (hit) event += " -> failed";
  if (!options_.logPath.empty()) {
    // Opening and closing the file for each event keeps earlier lines on disk if the process dies
    // later. Append mode keeps lines already there, and a log that cannot be opened is skipped.
    if (FILE* log = std::fopen(options_.logPath.c_str(), "ae")) {
      std::fprintf(log, "%s\n", event.c_str());
      std::fclose(log);
    }
  }
  events_.push_back(std::move(event));
  // Thrown after the recording, so the log still shows the event as failed.
  if (hit && hit->raise) throw std::runtime_error("simulated exception");
  return hit;
}

std::string LinuxPlatform::Resolve(const std::string& path) const {
  // With root "/tmp/sim", "/etc/x" becomes "/tmp/sim/etc/x"; relative paths and an empty root
  // leave the path alone.
  if (options_.root.empty() || path.empty() || path[0] != '/') return path;
  return options_.root + path;
}

std::unique_ptr<Conn> LinuxPlatform::Adopt(int fd) {
  return std::make_unique<SimConn>(
      *this, std::make_unique<posix::SocketConn>(fd));
}

uint32_t LinuxPlatform::EffectiveUid() {
  if (options_.effectiveUid) return *options_.effectiveUid;
  return static_cast<uint32_t>(::geteuid());
}

void LinuxPlatform::SeparateOutputs() { posix::separateOutputs(); }

common::Result<std::unique_ptr<Conn>> LinuxPlatform::StdinConn() {
  common::Result<std::unique_ptr<Conn>> conn = posix::stdinConn();
  if (!conn) return common::Fail(conn.error());
  // Wrapped so that faults staged for "write" or "sendmsg" also reach the helper's own connection.
  return std::unique_ptr<Conn>(new SimConn(*this, std::move(*conn)));
}

common::Result<std::string> LinuxPlatform::ReadProtectedFile(
    const std::string& path, size_t limit) {
  if (const Fault* f = step("read-file " + path)) return common::Fail(f->err);
  // The event holds the path as the helper gave it, while the mapped one is opened. rootUid takes
  // the place of the 0 that macOS passes, so files of another user can pass as root's.
  return posix::readProtectedFile(Resolve(path), options_.rootUid, limit);
}

common::Result<uint32_t> LinuxPlatform::FileOwner(const std::string& path) {
  if (const Fault* f = step("stat " + path)) return common::Fail(f->err);
  return posix::fileOwner(Resolve(path));
}

common::Result<uint32_t> LinuxPlatform::PeerUid(int fd) {
  if (const Fault* f = step("peercred")) return common::Fail(f->err);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return common::Fail(posix::errnoError("getsockopt", errno));
  }
  return static_cast<uint32_t>(cred.uid);
}

common::Result<int> LinuxPlatform::OpenLockFile(const std::string& path) {
  if (const Fault* f = step("open-lock " + path)) return common::Fail(f->err);
  common::Result<int> fd = posix::openLockFile(Resolve(path));
  if (fd) names_[*fd] = "lock";
  return fd;
}

common::Result<void> LinuxPlatform::LockExclusive(int fd) {
  if (const Fault* f = step("flock")) return common::Fail(f->err);
  return posix::lockExclusive(fd);
}

void LinuxPlatform::Close(int fd) {
  auto it = names_.find(fd);
  // The name is copied because the entry is erased before its last use. Known descriptors are
  // logged by role, as in "close utun", and others by number.
  std::string name = it == names_.end() ? std::to_string(fd) : it->second;
  step("close " + name);
  if (it != names_.end()) names_.erase(it);
  posix::closeFd(fd);
  // Closing the tunnel end also drops the simulated kernel's end and the connected state, so a new
  // socket can connect again.
  if (name == "utun" && kernelEnd_ >= 0) {
    ::close(kernelEnd_);
    kernelEnd_ = -1;
    connected_ = false;
  }
}

common::Result<int> LinuxPlatform::UtunSocket() {
  if (const Fault* f = step("socket")) return common::Fail(f->err);
  int pair[2];
  // Datagrams keep packet boundaries. The first end goes to the caller without close-on-exec,
  // which SetCloseOnExec() adds; the second stays here as the kernel's side.
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
    return common::Fail(posix::errnoError("socket", errno));
  }
  ::fcntl(pair[1], F_SETFD, FD_CLOEXEC);
  names_[pair[0]] = "utun";
  kernelEnd_ = pair[1];
  return pair[0];
}

void LinuxPlatform::SetCloseOnExec(int fd) {
  // Best effort: a plain fault is recorded, but the flag is set anyway.
  step("cloexec");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

common::Result<void> LinuxPlatform::SetNonBlocking(int fd) {
  if (const Fault* f = step("nonblock")) return common::Fail(f->err);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return common::Fail(posix::errnoError("fcntl", errno));
  }
  return {};
}

common::Result<uint32_t> LinuxPlatform::UtunControlId(int fd) {
  if (const Fault* f = step("ctlid")) return common::Fail(f->err);
  return kSimControlId;
}

common::Result<void> LinuxPlatform::UtunConnect(int fd, uint32_t controlId) {
  if (const Fault* f = step("connect")) return common::Fail(f->err);
  auto it = names_.find(fd);
  // Connecting takes the id from the lookup, an open tunnel descriptor and no earlier connect;
  // otherwise it fails with EINVAL.
  if (controlId != kSimControlId || it == names_.end() ||
      it->second != "utun" || connected_) {
    return common::Fail(posix::errnoError("connect", EINVAL));
  }
  connected_ = true;
  return {};
}

common::Result<std::string> LinuxPlatform::UtunName(int fd) {
  if (const Fault* f = step("ifname")) return common::Fail(f->err);
  // Enforces the order of use: there is no name before the connect.
  if (!connected_) return common::Fail(posix::errnoError("getsockopt", ENOTCONN));
  return options_.interfaceName;
}

CommandResult LinuxPlatform::Run(const std::vector<std::string>& argv,
                                 Output output) {
  CommandResult result;
  std::string event = "run " + joinArgs(argv);
  // A fault comes first, then staged output, then the built-in answer. A faulted command changes
  // nothing, so a failed route add leaves routes_ as it was.
  if (const Fault* f = step(event)) {
    result.err = f->err;
    if (output == Output::kCombined) result.output = f->output;
    return result;
  }
  auto staged = std::find_if(outputs_.begin(), outputs_.end(),
                             [&](const auto& o) { return event.starts_with(o.first); });
  // Staged output counts as success and bypasses answer(), so no route is remembered and no wait
  // takes place.
  if (staged != outputs_.end()) {
    result.output = staged->second;
  } else {
    result = answer(argv);
  }
  if (output == Output::kDiscard) result.output.clear();
  return result;
}

namespace {

// The argument after `flag`, or empty.
std::string argAfter(const std::vector<std::string>& argv,
                     std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  // A flag that comes last has no argument and gives the empty string, as a missing flag does.
  if (it == argv.end() || ++it == argv.end()) return "";
  return *it;
}

}  // namespace

// A command that neither branch below recognizes succeeds with no output.
CommandResult LinuxPlatform::answer(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  if (argv[0] == "/sbin/route" &&
      std::find(argv.begin(), argv.end(), "add") != argv.end()) {
    // route prints the gateway as given and the destination as its parse
    // left the argument: an IPv4 one cut at its "/" (the parse ends the
    // text there and puts the "/" back only when the address fails to
    // parse), an IPv6 one whole.
    std::string dest = argAfter(argv, "-net");
    std::string shown = dest;
    if (std::find(argv.begin(), argv.end(), "-inet6") == argv.end()) {
      shown = dest.substr(0, dest.find('/'));
    }
    result.output = "add net " + shown + ": gateway " + argAfter(argv, "-interface");
    if (std::find(routes_.begin(), routes_.end(), dest) != routes_.end()) {
      // The failed write to the routing socket is warned about on standard
      // error, unbuffered, before the buffered line reaches the pipe.
      result.output = "route: writing to routing socket: File exists\n" +
                      result.output + ": File exists";
    } else {
      routes_.push_back(dest);
    }
    result.output += "\n";
    return result;
  }
  if (argv[0] == "/usr/sbin/scutil" && argv.size() == 5 && argv[1] == "-w" &&
      argv[3] == "-t") {
    auto key = keys_.find(argv[2]);
    // A key counts once its time has come. A missing key, an empty time or one still ahead costs
    // the whole timeout and then fails.
    if (key != keys_.end() && key->second.from &&
        Clock::now() >= *key->second.from) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4].c_str())));
    result.err = common::Error::Plain("exit status 1");
  }
  return result;
}

common::Result<std::unique_ptr<RunningCommand>> LinuxPlatform::Start(
    const std::vector<std::string>& argv) {
  if (const Fault* f = step("start " + joinArgs(argv))) {
    return common::Fail(f->err);
  }
  std::string name = argv.empty() ? "" : argv[0];
  // "/usr/sbin/scutil" becomes "scutil", the name SimCommand::Write() compares with.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  return std::unique_ptr<RunningCommand>(new SimCommand(*this, name));
}

std::unique_ptr<Platform> SystemPlatform() {
  LinuxPlatform::Options options;
  if (const char* root = std::getenv("BURROWD_SIM_ROOT")) options.root = root;
  if (const char* log = std::getenv("BURROWD_SIM_LOG")) options.logPath = log;
  if (const char* delay = std::getenv("BURROWD_SIM_DNS_DELAY_MS")) {
    long ms = std::strtol(delay, nullptr, 10);
    // A negative delay means that keys never appear, and 0 that they appear at once. Text that is
    // not a number parses as 0.
    if (ms < 0) {
      options.dnsDelay.reset();
    } else {
      options.dnsDelay = std::chrono::milliseconds(ms);
    }
  }
  auto sim = std::make_unique<LinuxPlatform>(std::move(options));
  // Splits at bars and skips empty parts, since an empty key would match every event: "a||b" gives
  // "a" and "b".
  auto eachKey = [](const char* list, auto&& use) {
    std::string_view keys(list);
    while (!keys.empty()) {
      size_t bar = keys.find('|');
      std::string_view key = keys.substr(0, bar);
      if (!key.empty()) use(std::string(key));
      if (bar == std::string_view::npos) break;
      keys.remove_prefix(bar + 1);
    }
  };
  // These are staged before the throwing and aborting keys, so an event matching several lists
  // simply fails.
  if (const char* fail = std::getenv("BURROWD_SIM_FAIL")) {
    eachKey(fail, [&](std::string key) { sim->Fail(std::move(key)); });
  }
  if (const char* raise = std::getenv("BURROWD_SIM_THROW")) {
    eachKey(raise, [&](std::string key) { sim->Throw(std::move(key)); });
  }
  if (const char* abort = std::getenv("BURROWD_SIM_ABORT")) {
    eachKey(abort, [&](std::string key) { sim->Abort(std::move(key)); });
  }
  if (const char* staged = std::getenv("BURROWD_SIM_OUTPUT")) {
    eachKey(staged, [&](std::string entry) {
      // The first "=" splits the entry, so the output may contain more of them but the key may
      // not. An entry without one is ignored.
      size_t eq = entry.find('=');
      if (eq == std::string::npos) return;
      std::string text;
      for (size_t i = eq + 1; i < entry.size(); ++i) {
        // A backslash followed by "n" becomes a line feed, so output of several lines fits in the
        // variable; other backslashes stay as they are.
        if (entry[i] == '\\' && i + 1 < entry.size() && entry[i + 1] == 'n') {
          text.push_back('\n');
          ++i;
        } else {
          text.push_back(entry[i]);
        }
      }
      sim->StageOutput(entry.substr(0, eq), std::move(text));
    });
  }
  return sim;
}

}  // namespace burrowd
