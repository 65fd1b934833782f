// geodat site and geodat ip: a site list or an IP list from the text source
// format (tools/README.md), written so that an existing OUT is replaced only
// by a complete build that reads back as written.
//
// REQUIRES: external synchronization.
#ifndef TOOLS_SOURCE_BUILD_H_
#define TOOLS_SOURCE_BUILD_H_

#include <string>

#include "common/errors/errors.h"

namespace ruletool {

struct BuildOptions {
  // Refuse, rather than only warn about, records `geodat lint` calls errors.
  bool strict = false;
};

// SOURCE "-" reads standard input; OUT "-" writes standard output. Warnings
// ("SOURCE:LINE: warning: ...") go to standard error.
common::Error BuildSite(const std::string& source, const std::string& out,
                        const BuildOptions& options);
common::Error BuildIP(const std::string& source, const std::string& out,
                      const BuildOptions& options);

}  // namespace ruletool

#endif  // TOOLS_SOURCE_BUILD_H_
