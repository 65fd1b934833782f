// The ASCII form of an internationalised name, for telling a rule author
// what to write instead: each label holding a non-ASCII character becomes
// "xn--" and its Punycode (RFC 3492) encoding. The name is lower-cased
// first; no other mapping or normalisation is applied.
//
// Pure function: safe for concurrent use.
#ifndef TOOLS_PUNYCODE_H_
#define TOOLS_PUNYCODE_H_

#include <optional>
#include <string>
#include <string_view>

namespace ruletool {

// nullopt when `name` is not valid UTF-8.
std::optional<std::string> ASCIIName(std::string_view name);

}  // namespace ruletool

#endif  // TOOLS_PUNYCODE_H_
