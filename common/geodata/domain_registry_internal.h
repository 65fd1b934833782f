// The domain registry's private operations (domain_registry.cc).
#ifndef COMMON_GEODATA_DOMAIN_REGISTRY_INTERNAL_H_
#define COMMON_GEODATA_DOMAIN_REGISTRY_INTERNAL_H_

#include <memory>
#include <string>

#include "common/geodata/domain_matcher.h"
#include "common/geodata/domain_registry.h"

namespace geodata {

std::unique_ptr<DomainRegistry> newDomainRegistry(
    std::shared_ptr<DomainMatcherFactory> factory);

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_REGISTRY_INTERNAL_H_
