// Private operations of package strmatcher, shared by its sources and tests.
// Nothing outside common/geodata/strmatcher includes this header.
#ifndef COMMON_GEODATA_STRMATCHER_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {

// ---- Matchers and the regex prefilter (matchers.cc, regex_prefilter.cc) ----

// ---- end of matchers and the regex prefilter ----

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_INTERNAL_H_
