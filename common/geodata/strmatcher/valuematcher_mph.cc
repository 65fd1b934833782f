#include "common/geodata/strmatcher/valuematcher_mph.h"

namespace strmatcher {

void MphValueMatcher::Add(const MatcherPtr& matcher, uint32_t value) {
  if (!matcher) return;
  const Matcher* m = matcher.get();
  if (dynamic_cast<const FullMatcher*>(m) != nullptr) {
    mphGroup().AddFullMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const DomainMatcher*>(m) != nullptr) {
    mphGroup().AddDomainMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const SubstrMatcher*>(m) != nullptr) {
    if (!ac_) ac_ = std::make_unique<ACAutomatonMatcherGroup>();
    ac_->AddSubstrMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const RegexMatcher*>(m) != nullptr) {
    if (!regex_) regex_ = std::make_unique<SimpleMatcherGroup>();
    regex_->AddMatcher(matcher, value);
  }
}

// A site entry of n bytes holds at most n bytes of patterns, and rarely
// more than one pattern per 16 bytes. Room that stays unused is never
// touched, and so takes no memory.
void MphValueMatcher::ReserveFor(uint64_t bytes) {
  if (mph_) {
    mph_->Reserve(bytes, bytes / 16);
  } else {
    reserveHint_ += bytes;
  }
}

MphMatcherGroup& MphValueMatcher::makeMph() {
  mph_ = std::make_unique<MphMatcherGroup>();
  mph_->Reserve(reserveHint_, reserveHint_ / 16);
  return *mph_;
}

void MphValueMatcher::AddPattern(Type type, std::string_view pattern,
                                 uint32_t value) {
  switch (type) {
    case Type::kFull:
      mphGroup().AddFullMatcher(pattern, value);
      break;
    case Type::kDomain:
      mphGroup().AddDomainMatcher(pattern, value);
      break;
    case Type::kSubstr:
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
    if (common::Error err = mph_->Build(); !err.ok()) return err;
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
