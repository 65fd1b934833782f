/*
 * Implements the four matcher kinds and the factory that picks one by type. For a regular
 * expression, creation does the costly work: a size check, the RE2 compile, then a separate parse
 * whose tree yields the required literals and the tail guard. Matching then goes from the guard to
 * the literals to RE2 and stops at the first refusal.
 */
#include "common/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/geodata/strmatcher/regex_prefilter_internal.h"
#include "common/geodata/strmatcher/regex_syntax.h"

namespace strmatcher {

bool FullMatcher::Match(std::string_view text) const {
  return text == pattern_;
}

std::string FullMatcher::String() const { return "full:" + pattern_; }

bool DomainMatcher::Match(std::string_view text) const {
  if (!text.ends_with(pattern_)) return false;
  if (text.size() == pattern_.size()) return true;
  // The byte before the suffix must be a dot: for pattern example.com, mail.example.com has one at
  // index 4, while myexample.com has "y" at index 1. The index cannot wrap, because equal sizes
  // returned above.
  return text[text.size() - pattern_.size() - 1] == '.';
}

std::string DomainMatcher::String() const { return "domain:" + pattern_; }

bool SubstrMatcher::Match(std::string_view text) const {
  return text.find(pattern_) != std::string_view::npos;
}

std::string SubstrMatcher::String() const { return "keyword:" + pattern_; }

// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
RegexMatcher::~RegexMatcher() = default;

std::string_view RegexMatcher::Pattern() const { return pattern_->pattern(); }

std::string RegexMatcher::String() const {
  return "regexp:" + pattern_->pattern();
}

bool RegexMatcher::mayMatch(std::string_view text) const {
  return guardAdmits(tail(), rest_, text);
}

bool RegexMatcher::Match(std::string_view text) const {
  if (!mayMatch(text)) return false;
  for (const std::string& lit : literals_) {
    if (text.find(lit) == std::string_view::npos) return false;
  }
  return RE2::PartialMatch(text, *pattern_);
}

common::Result<std::shared_ptr<const RegexMatcher>> newRegexMatcher(
    std::string_view pattern) {
  // RE2 would refuse it too, but only after a parse that can take seconds.
  if (common::Error refused = oversizedRegex(pattern); !refused.ok()) {
    return common::Fail(refused);
  }
  // RE2's defaults are the Perl-like set: Perl classes and \b, \p{...},
  // non-capturing groups, "^"/"$" at the text's ends only, "." excluding
  // "\n", negated classes free to match "\n", leftmost-first.
  RE2::Options opts;
  // The error text goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return common::Fail(common::Error::Plain(re->error()));
  // make_shared cannot reach the private constructor; this function can, as a friend.
  std::shared_ptr<RegexMatcher> m(new RegexMatcher());
  m->pattern_ = std::move(re);
  // Without a tree there is simply no prefilter: RE2 alone is still exact.
  if (auto tree = parseRegex(pattern)) {
    requiredLiterals(**tree, m->literals_);
    // A longer literal is less likely to occur by chance, so trying it first tends to end Match's
    // loop sooner.
    std::stable_sort(m->literals_.begin(), m->literals_.end(),
                     [](const std::string& a, const std::string& b) {
                       return a.size() > b.size();
                     });
    tailGuardResult guard = tailGuard(**tree);
    // tail_ has room for eight sets, so this relies on tailGuard returning no more.
    std::copy(guard.tail.begin(), guard.tail.end(), m->tail_.begin());
    m->tailLen_ = static_cast<uint8_t>(guard.tail.size());
    m->rest_ = guard.rest;
  }
  return std::shared_ptr<const RegexMatcher>(std::move(m));
}

common::Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::kFull:
      return MatcherPtr(std::make_shared<FullMatcher>(std::string(pattern)));
    case Type::kDomain:
      return MatcherPtr(std::make_shared<DomainMatcher>(std::string(pattern)));
    case Type::kSubstr:
      return MatcherPtr(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case Type::kRegex: {
      auto m = newRegexMatcher(pattern);
      if (!m) return common::Fail(m.error());
      return MatcherPtr(std::move(*m));
    }
  }
  // Reached only by a value cast from outside the enum; each named kind returns above.
  return common::Fail(common::Error::Plain("unknown matcher type"));
}

}  // namespace strmatcher
