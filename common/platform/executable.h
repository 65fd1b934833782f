// The path the running program was started by, as the system reports it.
//
// Safe for concurrent use.
#ifndef COMMON_PLATFORM_EXECUTABLE_H_
#define COMMON_PLATFORM_EXECUTABLE_H_

#include <string>

namespace common::platform {

// The path handed to exec when the process started, symbolic links kept (a
// link to the program names the link). It may be relative to the working
// directory the process started in. Where the system keeps no such path, the
// resolved path of the executable file; empty when that is unknown too.
std::string StartedExecutablePath();

}  // namespace common::platform

#endif  // COMMON_PLATFORM_EXECUTABLE_H_
