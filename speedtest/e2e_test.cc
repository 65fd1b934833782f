// The engine against real peers: nginx serving the two endpoints over TLS
// and microsocks as the SOCKS5 proxy, inside a private network and mount
// namespace where a hosts file bind-mounted over /etc/hosts sends the backend
// names to that namespace's loopback. The machine's own configuration is
// never touched. Needs root; skips (saying why) otherwise.
// platform: linux (network and mount namespaces)
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/engine_internal.h"
#include "speedtest/testing/pki.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

// Exit status with which the forked child asks the test to skip, distinct from the 0 and 1 that
// child() returns after a run.
constexpr int kSkip = 77;

// Returns the first executable match in a fixed list of directories, without consulting PATH. An
// empty result makes child() skip.
std::string which(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The temporary stream is closed at the end of the statement, so the file is complete before it is
// mounted or read by a server.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Servers need a moment after spawn() before they listen. This tries up to 200 times with 20 ms
// between tries, about 4 s of waiting, and takes a new socket each time because one whose connect
// failed is not portably reusable.
bool waitForPort(uint16_t port) {
  for (int i = 0; i < 200; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20000);
  }
  return false;
}

// Starts a server with its output sent to `log`. execv does no PATH search, so argv[0] must be a
// full path such as which() returns. A failed exec shows only as exit status 127 in the child; the
// caller notices when waitForPort() gives up. The caller must wait for the returned pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execv wants a null-terminated array of pointers. They point into the strings of argv, which
    // outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs inside the forked child: sets up the namespace and the peers, runs
// the engine and writes one line per event (or a skip reason) to `out`.
int child(int out, const std::string& dir) {
  auto say = [&](const std::string& s) {
    std::string line = s + "\n";
    (void)!::write(out, line.data(), line.size());
  };
  std::string nginx = which("nginx"), socks = which("microsocks");
  if (nginx.empty() || socks.empty()) {
    say("skip: nginx or microsocks is not installed");
    return kSkip;
  }
  // The private network lets the peers bind ports 443 and 1080 without meeting the machine's own
  // services. This has to come before spawn(), since the peers inherit both namespaces.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    say(std::string("skip: cannot make namespaces: ") + std::strerror(errno));
    return kSkip;
  }
  // A new mount namespace can still share mount propagation with the old one. Without this step
  // the bind mount over /etc/hosts could spread back to the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say("skip: cannot make mounts private");
    return kSkip;
  }
  std::string hosts = "127.0.0.1 localhost\n";
  for (auto h : kBackends) hosts += "127.0.0.1 " + std::string(h) + "\n";
  writeFile(dir + "/hosts", hosts);
  if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND,
              nullptr) != 0) {
    say("skip: cannot bind-mount the hosts file");
    return kSkip;
  }
  // Loopback starts out down in a new network namespace. The flags are read first so that only
  // IFF_UP is added to them.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ::ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
    say("skip: cannot bring up loopback");
    return kSkip;
  }
  ::close(s);

  testing::TestCA ca("Speedtest E2E Root");
  // One certificate names all three backends, so a single server block can answer for each of
  // them.
  testing::KeyCert leaf = ca.issue(
      {std::string(kBackends[0]), std::string(kBackends[1]),
       std::string(kBackends[2])});
  writeFile(dir + "/cert.pem", leaf.certPEM());
  writeFile(dir + "/key.pem", leaf.keyPEM());
  writeFile(dir + "/garbage.bin", std::string(1048576, 'g'));
  std::ostringstream conf;
  // With no daemon and no master process, the pid from spawn() is the server itself, so the
  // SIGTERM and waitpid at the end reach it. The temporary paths lie in the test's directory,
  // which is removed afterwards. The 1 MiB body limit leaves room for the upload payload of 262144
  // bytes.
  conf << "daemon off; master_process off; worker_processes 1;\n"
       << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n access_log off;\n"
       << " client_body_temp_path " << dir << "/body;\n"
       << " proxy_temp_path " << dir << "/proxy;\n"
       << " fastcgi_temp_path " << dir << "/fastcgi;\n"
       << " uwsgi_temp_path " << dir << "/uwsgi;\n"
       << " scgi_temp_path " << dir << "/scgi;\n"
       << " server {\n  listen 127.0.0.1:443 ssl;\n"
       << "  ssl_certificate " << dir << "/cert.pem;\n"
       << "  ssl_certificate_key " << dir << "/key.pem;\n"
       << "  client_max_body_size 1m;\n"
       << "  location = /backend/empty.php { return 200; }\n"
       << "  location = /backend/garbage.php {\n"
       << "   default_type application/octet-stream;\n"
       << "   alias " << dir << "/garbage.bin;\n  }\n }\n}\n";
  writeFile(dir + "/nginx.conf", conf.str());
  pid_t web = spawn({nginx, "-c", dir + "/nginx.conf", "-p", dir},
                    dir + "/nginx.out");
  pid_t proxy = spawn({socks, "-i", "127.0.0.1", "-p", "1080"},
                      dir + "/microsocks.out");
  int status = 1;
  if (!waitForPort(443) || !waitForPort(1080)) {
    say("fail: peers did not start");
  } else {
    Config cfg{"127.0.0.1:1080", {std::string(kBackends[1]),
                                  std::string(kBackends[0])}};
    EmitFunc emit = [&](const Event& ev) -> common::Error {
      // MarshalJSON already ends the line with a line feed, so it is written as is and not through
      // say().
      auto line = ev.MarshalJSON();
      if (line) (void)!::write(out, line->data(), line->size());
      return common::Error();
    };
    // The test CA's pool stands in for the built-in roots, because that CA issued the server's
    // certificate.
    common::Error err = run(Context::Background(), cfg, emit, ca.pool(),
                            defaultLimits());
    if (!err.ok()) say("fail: " + err.Text());
    status = !err.ok() ? 1 : 0;
  }
  ::kill(web, SIGTERM);
  ::kill(proxy, SIGTERM);
  ::waitpid(web, nullptr, 0);
  ::waitpid(proxy, nullptr, 0);
  return status;
}

TEST(EndToEnd, NginxBehindMicrosocks) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private network and mount namespace";
  }
  char tmpl[] = "/tmp/speedtest-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  int p[2];
  // Close-on-exec keeps nginx and microsocks from holding the write end, so the read loop below
  // sees the end of the pipe once the child is gone.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // unshare() changes the calling process, so the namespaces are made in a child and the test
  // process keeps its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    ::_exit(child(p[1], dir));
  }
  ::close(p[1]);
  // The pipe is drained before waitpid. A child that filled it would otherwise block in write
  // while the parent waited for its exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::system(("rm -rf " + dir).c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) GTEST_SKIP() << out;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A complete run has at least select, ping, download, upload and done.
  ASSERT_GE(lines.size(), 5u) << out;
  EXPECT_EQ(lines.front(), R"({"stage":"select"})");
  // Only the start of the line is compared, since either backend may win the race and the figures
  // vary.
  EXPECT_EQ(lines[1].rfind(R"({"stage":"ping","host":")", 0), 0u) << out;
  EXPECT_NE(out.find(R"({"stage":"download")"), std::string::npos);
  EXPECT_NE(out.find(R"({"stage":"upload")"), std::string::npos);
  EXPECT_EQ(lines.back().rfind(R"({"stage":"done","host":")", 0), 0u) << out;
}

}  // namespace
}  // namespace speedtest
