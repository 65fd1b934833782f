// Placeholder until the IP rule engine lands: every IP condition fails, which
// ends the query with status 1 rather than a wrong verdict.
#include "common/geodata/ip_registry.h"

namespace geodata {

namespace {
common::Error notBuilt() {
  return common::Error::Chained("common/geodata", "ip rules not supported");
}
}  // namespace

common::Result<IPRuleList> ParseIPRules(const std::vector<std::string>&) {
  return common::Fail(notBuilt());
}

common::Result<std::shared_ptr<IPMatcher>> IPRegistry::BuildIPMatcher(
    IPRuleList) {
  return common::Fail(notBuilt());
}

IPRegistry& ProcessIPRegistry() {
  static IPRegistry* r = new IPRegistry();
  return *r;
}

}  // namespace geodata
