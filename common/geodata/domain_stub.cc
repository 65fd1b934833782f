// Placeholder until the domain rule engine lands: every domain condition
// fails, which ends the query with status 1 rather than a wrong verdict.
#include "common/geodata/domain_registry.h"

namespace geodata {

namespace {
common::Error notBuilt() {
  return common::Error::Chained("common/geodata", "domain rules not supported");
}
}  // namespace

common::Result<DomainRuleList> ParseDomainRules(
    const std::vector<std::string>&, Domain_Type) {
  return common::Fail(notBuilt());
}

common::Result<std::shared_ptr<DomainMatcher>>
DomainRegistry::BuildDomainMatcher(DomainRuleList) {
  return common::Fail(notBuilt());
}

DomainRegistry& ProcessDomainRegistry() {
  static DomainRegistry* r = new DomainRegistry();
  return *r;
}

}  // namespace geodata
