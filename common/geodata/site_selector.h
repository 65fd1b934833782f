// The selector of a site-list entry, as a rule's reference and the rule-data
// tool's command line write it: "CODE" or "CODE@attr@attr...". The code is
// looked up upper-cased and the attribute names lower-cased, so a selector
// means the same wherever it is written.
//
// Pure functions: safe for concurrent use.
#ifndef COMMON_GEODATA_SITE_SELECTOR_H_
#define COMMON_GEODATA_SITE_SELECTOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace geodata {

struct SiteSelector {
  std::string code;   // upper-cased
  std::string attrs;  // lower-cased, "@"-separated; empty for no filter
};

// Fails with the engine's "empty attr" when an attribute name is empty (a
// trailing "@" or "@@"), then with "empty code".
common::Result<SiteSelector> ParseSiteSelector(std::string_view text);

// The names of an attribute filter ("a@b"), in order; none for "".
std::vector<std::string> SplitAttrs(std::string_view attrs);

}  // namespace geodata

#endif  // COMMON_GEODATA_SITE_SELECTOR_H_
