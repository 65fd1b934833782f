// burrowd: the privileged tunnel helper, started by launchd once per client
// connection with that connection as standard input.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "burrowd/configure_internal.h"
#include "burrowd/platform.h"

int main(int argc, char** argv) {
  // A peer that goes away must turn writes into errors, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // Descriptors 1 and 2 may come closed; keep the next descriptors we open
  // from taking their places, where a child's output would land in them.
  for (int fd = 1; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  // The connection's failures are told to the client inside; what escapes
  // before it exists is a wrong start, and no library's text reaches
  // standard error.
  try {
    auto platform = burrowd::SystemPlatform();
    return burrowd::main(*platform, argc, argv);
  } catch (...) {
    return 2;
  }
}
