// The release every program of this build belongs to: the one version the
// build carries (the top CMakeLists.txt's project version), kept in every
// shipped binary as a what(1) string ("@(#)vorn-tools 1.0.0") so that a
// file can be told by `strings` or `what` alone, without running it.
//
// Thread-safe: the text is a constant.
#pragma once

#include <string_view>

namespace common {

// The version number, such as "1.0.0".
std::string_view Version();

}  // namespace common
