#include "common/geodata/ip_registry.h"

#include "common/errors/errors.h"
#include "common/geodata/internal.h"
#include "common/platform/random.h"

namespace geodata {
namespace {

// 16 bytes from the system's secure random source, laid out as a version-4
// UUID.
std::string newIdentifier() {
  std::string id(16, '\0');
  if (common::platform::SecureRandomBytes(id.data(), id.size()) != 0) {
    common::Fatal("random source failed");
  }
  id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace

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
  return std::shared_ptr<IPMatcher>(matchers_.Store(newIdentifier(), std::move(m)));
}

IPRegistry& ProcessIPRegistry() {
  static IPRegistry* r = new IPRegistry();
  return *r;
}

}  // namespace geodata
