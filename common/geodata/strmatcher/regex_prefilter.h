// The regex prefilter asked without a matcher: whether an expression can
// match any of a few names, decided without compiling it. Safe for
// concurrent use.
#ifndef COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_H_
#define COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_H_

#include <span>
#include <string>
#include <string_view>

namespace strmatcher {

// Whether the prefilter that newRegexMatcher derives for `pattern` lets one
// of `texts` through, decided without compiling the expression: a text it
// refuses cannot match, so an expression refusing every text need not be
// compiled for them. True when the syntax tree cannot be read, invalid
// expressions included (RE2 then has the final word).
bool RegexPrefilterAdmits(std::string_view pattern,
                          std::span<const std::string> texts);

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_H_
