/*
 * Each build runs the factory over the caller's rules, then joins the compiled matcher and those
 * rules in one reloadable wrapper. The caller gets the pointer that the weak table returns for
 * that wrapper. The overload without probes passes an empty span, which selects the whole-list
 * build.
 */
#include "common/geodata/domain_registry.h"
#include "common/geodata/domain_registry_internal.h"

#include <cstring>

#include "common/geodata/domain_matcher_internal.h"
#include "common/geodata/uuid_internal.h"

namespace geodata {

DomainRegistry::DomainRegistry(std::shared_ptr<DomainMatcherFactory> factory)
    : factory_(std::move(factory)) {}

common::Result<std::shared_ptr<DomainMatcher>>
DomainRegistry::BuildDomainMatcher(DomainRuleList rules) {
  return BuildDomainMatcher(std::move(rules), {});
}

common::Result<std::shared_ptr<DomainMatcher>>
DomainRegistry::BuildDomainMatcher(DomainRuleList rules,
                                   std::span<const std::string> probes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::span<const DomainRule> list;
  // A null rule list is compiled as an empty one.
  if (rules) list = *rules;
  common::Result<std::shared_ptr<const DomainMatcher>> compiled =
      probes.empty() ? factory_->BuildMatcher(list)
                     : factory_->BuildMatcher(list, probes);
  if (!compiled) return common::Fail(compiled.error());
  // `rules` is moved only now because `list` views the vector it points to.
  std::shared_ptr<DynamicDomainMatcher> wrapper =
      NewDynamicDomainMatcher(std::move(rules), std::move(*compiled));
  return std::shared_ptr<DomainMatcher>(table_.Store(newUUIDv4(), std::move(wrapper)));
}

std::unique_ptr<DomainRegistry> newDomainRegistry(
    std::shared_ptr<DomainMatcherFactory> factory) {
  return std::make_unique<DomainRegistry>(std::move(factory));
}

DomainRegistry& ProcessDomainRegistry() {
  // release() gives up ownership, so no destructor runs at process exit.
  static DomainRegistry* registry =
      newDomainRegistry(newDomainMatcherFactory()).release();
  return *registry;
}

}  // namespace geodata
