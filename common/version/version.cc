#include "common/version/version.h"

#ifndef VORN_VERSION
#error "VORN_VERSION is set by the build"
#endif

namespace common {
namespace {

// Kept by the linker even where nothing reads it. The programs link this
// object itself, not an archive member that could be left out; on macOS its
// section is marked no_dead_strip, which every Mach-O linker keeps under
// -dead_strip (the cross build's linker ignores the per-symbol mark that
// `used` alone gives).
#if defined(__APPLE__)
#define VORN_KEPT gnu::used, gnu::section("__TEXT,__vorn_version,regular,no_dead_strip")
#else
#define VORN_KEPT gnu::used
#endif
[[VORN_KEPT]] const char kWhat[] = "@(#)vorn-tools " VORN_VERSION;

constexpr std::string_view kPrefix = "@(#)vorn-tools ";

}  // namespace

std::string_view Version() {
  return std::string_view(kWhat + kPrefix.size());
}

}  // namespace common
