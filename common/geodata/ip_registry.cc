#include "common/geodata/ip_registry.h"

#include "common/errors/errors.h"
#include "common/geodata/ip_matcher_internal.h"
#include "common/geodata/uuid_internal.h"

namespace geodata {

common::Result<std::shared_ptr<IPMatcher>> IPRegistry::BuildIPMatcher(
    IPRuleList rules, std::span<const std::string> probes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::span<const IPRule> list;
  if (rules) list = *rules;
  common::Result<std::unique_ptr<IPMatcher>> compiled =
      buildOptimizedIPMatcher(factory_, list, probes);
  if (!compiled) return common::Fail(compiled.error());
  auto m = std::make_shared<DynamicIPMatcher>(std::move(rules));
  m->Reload(std::move(*compiled));
  return std::shared_ptr<IPMatcher>(matchers_.Store(newUUIDv4(), std::move(m)));
}

IPRegistry& ProcessIPRegistry() {
  static IPRegistry* r = new IPRegistry();
  return *r;
}

}  // namespace geodata
