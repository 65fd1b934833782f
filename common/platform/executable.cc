#include "common/platform/executable.h"

#include <cstdint>
#include <cstring>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace common::platform {

#if defined(__APPLE__)

// dyld keeps the path the kernel was asked to execute.
std::string StartedExecutablePath() {
  uint32_t size = 1024;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.assign(size, '\0');  // size now holds what the path needs
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

#else

// The kernel leaves the path handed to execve in the auxiliary vector.
std::string StartedExecutablePath() {
  if (const char* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
    if (*fn != '\0') return fn;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

#endif

}  // namespace common::platform
