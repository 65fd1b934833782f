#include "common/geodata/site_selector.h"

#include "common/geodata/engine_error_internal.h"
#include "common/text/text.h"

namespace geodata {

common::Result<SiteSelector> ParseSiteSelector(std::string_view text) {
  if (text.ends_with('@') || text.find("@@") != std::string_view::npos) {
    return common::Fail(newError("empty attr"));
  }
  const size_t at = text.find('@');
  std::string_view code = text.substr(0, at);
  if (code.empty()) return common::Fail(newError("empty code"));
  SiteSelector s;
  s.code = common::text::ToUpper(code);
  if (at != std::string_view::npos) {
    s.attrs = common::text::ToLower(text.substr(at + 1));
  }
  return s;
}

std::vector<std::string> SplitAttrs(std::string_view attrs) {
  std::vector<std::string> want;
  if (attrs.empty()) return want;
  while (true) {
    const size_t at = attrs.find('@');
    want.emplace_back(attrs.substr(0, at));
    if (at == std::string_view::npos) break;
    attrs.remove_prefix(at + 1);
  }
  return want;
}

}  // namespace geodata
