// String matchers: one pattern each, tested against a domain name.
//
// Four kinds exist: full (the text equals the pattern), domain (the text is
// the pattern or ends with "." and the pattern), substring (the pattern occurs
// in the text) and regular expression (an RE2 search finds a match). Patterns
// and texts are byte strings compared byte by byte; only regular expressions
// may fold letter case, and only when they say so.
//
// A RegexMatcher carries a prefilter derived once from the expression's
// syntax tree: literals every match must contain and a guard on the bytes at
// the end of the text. Both only ever reject texts the expression cannot
// match, so Match is exactly the RE2 search, only cheaper on misses.
//
// Matchers are immutable after creation: safe for concurrent use.
#ifndef COMMON_GEODATA_STRMATCHER_MATCHERS_H_
#define COMMON_GEODATA_STRMATCHER_MATCHERS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "common/geodata/strmatcher/byte_set.h"

namespace re2 {
class RE2;
}

namespace strmatcher {

// Matcher kinds. The numbering is the one rule data and callers rely on.
enum class Type : uint8_t {
  kFull = 0,
  kDomain = 1,
  kSubstr = 2,
  kRegex = 3,
};

class Matcher {
 public:
  virtual ~Matcher() = default;

  // True when `text` matches the pattern. Never fails; any byte string,
  // including the empty one and invalid UTF-8, gets an answer.
  virtual bool Match(std::string_view text) const = 0;
  // The pattern text; for a regular expression, its source text. The view
  // lives as long as the matcher.
  virtual std::string_view Pattern() const = 0;
  // "full:", "domain:", "keyword:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
  virtual strmatcher::Type Type() const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;

// The text equals the pattern.
class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view text) const override;
  std::string_view Pattern() const override { return pattern_; }
  std::string String() const override;
  strmatcher::Type Type() const override { return strmatcher::Type::kFull; }

 private:
  std::string pattern_;
};

// The text is the pattern or ends with "." followed by the pattern.
class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view text) const override;
  std::string_view Pattern() const override { return pattern_; }
  std::string String() const override;
  strmatcher::Type Type() const override { return strmatcher::Type::kDomain; }

 private:
  std::string pattern_;
};

// The pattern occurs somewhere in the text; the empty pattern in every text.
class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view text) const override;
  std::string_view Pattern() const override { return pattern_; }
  std::string String() const override;
  strmatcher::Type Type() const override { return strmatcher::Type::kSubstr; }

 private:
  std::string pattern_;
};

// A compiled regular expression with its prefilter. Created only through
// newRegexMatcher (or New with Type::kRegex).
class RegexMatcher final : public Matcher {
 public:
  ~RegexMatcher() override;
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // The prefilter, then an unanchored search.
  bool Match(std::string_view text) const override;
  std::string_view Pattern() const override;
  std::string String() const override;
  strmatcher::Type Type() const override { return strmatcher::Type::kRegex; }

  // False when the tail guard proves that `text` cannot match. Reads at most
  // the last tail().size() bytes unless rest() is set; allocates nothing.
  bool mayMatch(std::string_view text) const;

  // The prefilter as derived at creation; all empty when the expression's
  // syntax tree could not be read.
  const std::vector<std::string>& literals() const { return literals_; }
  std::span<const byteSet> tail() const { return {tail_.data(), tailLen_}; }
  const std::optional<byteSet>& rest() const { return rest_; }
  // The compiled expression, for callers that search it directly.
  const re2::RE2& regexp() const { return *pattern_; }

 private:
  friend common::Result<std::shared_ptr<const RegexMatcher>> newRegexMatcher(
      std::string_view pattern);
  RegexMatcher() = default;

  // The guard is kept inline: it is read for every text, the rest only
  // for the few texts that pass it.
  std::array<byteSet, 8> tail_{};  // index 0: the last byte of the text
  uint8_t tailLen_ = 0;
  std::optional<byteSet> rest_;    // every byte before the tail, if set
  std::unique_ptr<re2::RE2> pattern_;
  std::vector<std::string> literals_;  // longest first
};

// Compiles `pattern` with RE2's Perl-like options ("^"/"$" at the text's ends
// only, "." not matching a newline, leftmost-first) and derives its
// prefilter. An invalid expression fails with RE2's error text unchanged.
common::Result<std::shared_ptr<const RegexMatcher>> newRegexMatcher(
    std::string_view pattern);

// A matcher of `type` for `pattern`. Full, domain and substring patterns are
// kept unchanged. A type outside 0..3 fails with "unknown matcher type".
common::Result<MatcherPtr> New(Type type, std::string_view pattern);

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERS_H_
