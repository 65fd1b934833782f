#include "common/geodata/geodat.h"

namespace geodata {

std::string TypeName(int type) {
  switch (type) {
    case kSubstr:
      return "Substr";
    case kRegex:
      return "Regex";
    case kDomain:
      return "Domain";
    case kFull:
      return "Full";
    default:
      return std::to_string(type);
  }
}

}  // namespace geodata
