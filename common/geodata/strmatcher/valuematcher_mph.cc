#include "common/geodata/strmatcher/valuematcher_mph.h"

namespace strmatcher {

void MphValueMatcher::Add(const MatcherPtr& matcher, uint32_t value) {
  if (!matcher) return;
  const Matcher* m = matcher.get();
  if (dynamic_cast<const FullMatcher*>(m) != nullptr) {
    if (!mph_) mph_ = std::make_unique<MphMatcherGroup>();
    mph_->AddFullMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const DomainMatcher*>(m) != nullptr) {
    if (!mph_) mph_ = std::make_unique<MphMatcherGroup>();
    mph_->AddDomainMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const SubstrMatcher*>(m) != nullptr) {
    if (!ac_) ac_ = std::make_unique<ACAutomatonMatcherGroup>();
    ac_->AddSubstrMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const RegexMatcher*>(m) != nullptr) {
    if (!regex_) regex_ = std::make_unique<SimpleMatcherGroup>();
    regex_->AddMatcher(matcher, value);
  }
}

void MphValueMatcher::AddPattern(Type type, std::string_view pattern,
                                 uint32_t value) {
  switch (type) {
    case Type::Full:
      if (!mph_) mph_ = std::make_unique<MphMatcherGroup>();
      mph_->AddFullMatcher(pattern, value);
      break;
    case Type::Domain:
      if (!mph_) mph_ = std::make_unique<MphMatcherGroup>();
      mph_->AddDomainMatcher(pattern, value);
      break;
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomatonMatcherGroup>();
      ac_->AddSubstrMatcher(pattern, value);
      break;
    default:
      break;
  }
}

common::Error MphValueMatcher::Build() {
  // The perfect-hash group drops its build scratch before the automaton
  // allocates its own, so only one group's scratch exists at a time.
  if (mph_) {
    if (common::Error err = mph_->Build()) return err;
  }
  if (ac_) ac_->Build();
  return common::Error();
}

bool MphValueMatcher::MatchAny(std::string_view name) const {
  if (mph_ && mph_->MatchAny(name)) return true;
  if (ac_ && ac_->MatchAny(name)) return true;
  return regex_ && regex_->MatchAny(name);
}

}  // namespace strmatcher
