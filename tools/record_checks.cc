#include "tools/record_checks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/destination/destination.h"
#include "common/geodata/domain_matcher.h"
#include "common/text/text.h"
#include "tools/records.h"

namespace ruletool {
namespace {

using u128 = unsigned __int128;

constexpr size_t kMaxName = common::destination::kMaxNameLength;
const std::string kTooLong = "longer than " + std::to_string(kMaxName) +
                             " bytes: no destination is";

// Why no destination name can ever equal `value` (a full or domain pattern
// as the perfect-hash group lower-cases it), or empty when one can. A
// leading "." keeps the group's meaning: the names below the rest.
std::string impossibleName(int32_t type, std::string_view v) {
  if (v.empty()) return "empty value: no destination is empty";
  bool below = v.front() == '.';
  std::string probe = below ? "a" + std::string(v) : std::string(v);
  if (v.back() == '.') return "trailing dot: destinations lose theirs";
  if (probe.find("..") != std::string::npos || probe.front() == '.') {
    return "empty label: no destination has one";
  }
  if (probe.size() > kMaxName) return kTooLong;
  // A domain record of an IPv4 literal still has the names below it.
  if (type == geodata::kFull && common::destination::IPLiteral(probe)) {
    return "an IP literal: domain conditions never see one";
  }
  if (!common::destination::WellFormedLabels(probe)) {
    return "a label the destination check refuses";
  }
  return "";
}

// Why no destination name can contain `keyword` (lower-cased), or empty.
std::string impossibleKeyword(std::string_view k) {
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.';
    if (!ok) return "a byte no destination holds (only a-z, 0-9, \"-\", \".\")";
  }
  for (std::string_view pair : {"..", ".-", "-."}) {
    if (k.find(pair) != std::string_view::npos) {
      return "\"" + std::string(pair) + "\": no destination contains it";
    }
  }
  if (k.size() > kMaxName) return kTooLong;
  return "";
}

// True when lower-casing leaves `s` as it is; decided without ICU for ASCII.
bool isLower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return common::text::ToLower(s) == s;
    }
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// The attribute keys of a record, sorted, without repeats.
std::vector<std::string_view> keysOf(const geodata::Domain& d) {
  std::vector<std::string_view> keys;
  if (d.attribute_size() == 0) return keys;
  for (const geodata::Domain_Attribute& a : d.attribute())
    keys.push_back(a.key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Records by a key of theirs: an open-addressed table of (hash, record)
// pairs with linear probing, one cache line per probe for entries of a
// hundred thousand records. `same(j)` tells whether record j has the key
// asked for.
class recordTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  explicit recordTable(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, slot{0, kNone});
  }

  // The record entered with this key, after entering `i` when there is none
  // (then `added` is set).
  template <typename Same>
  uint32_t insert(uint64_t h, uint32_t i, Same same, bool& added) {
    for (size_t at = h & mask();; at = (at + 1) & mask()) {
      slot& s = slots_[at];
      if (s.record == kNone) {
        s = {h, i};
        added = true;
        return i;
      }
      if (s.hash == h && same(s.record)) {
        added = false;
        return s.record;
      }
    }
  }

  template <typename Same>
  uint32_t find(uint64_t h, Same same) const {
    for (size_t at = h & mask();; at = (at + 1) & mask()) {
      const slot& s = slots_[at];
      if (s.record == kNone) return kNone;
      if (s.hash == h && same(s.record)) return s.record;
    }
  }

 private:
  struct slot {
    uint64_t hash;
    uint32_t record;
  };
  size_t mask() const { return slots_.size() - 1; }
  std::vector<slot> slots_;
};

uint64_t hashBytes(std::string_view v, uint64_t seed = 0) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ seed ^ v.size();
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, v.data() + i, v.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// How many records of one value the cover search looks at: records of one
// value differ only in type and attributes, and a hostile entry of many
// such records would otherwise cost the square of their number.
constexpr int kMaxCoverCandidates = 64;

}  // namespace

void Linter::Add(const std::string& code, int64_t index, bool error,
                 std::string message, std::string record) {
  errors_ = errors_ || error;
  findings_.push_back(
      {code, index, error, std::move(message), std::move(record)});
}

void Linter::sortFrom(size_t from) {
  std::stable_sort(
      findings_.begin() + static_cast<std::ptrdiff_t>(from), findings_.end(),
      [](const Finding& x, const Finding& y) { return x.index < y.index; });
}

void Linter::Site(const std::string& code, const geodata::GeoSite& entry) {
  const size_t from = findings_.size();
  const size_t n = static_cast<size_t>(entry.domain_size());
  auto text = [&](size_t i) {
    return SiteRecordText(entry.domain(static_cast<int>(i)));
  };
  // Per record: its value as the matchers see it, its attribute keys, and
  // whether it is a usable full or domain record that is no duplicate.
  std::vector<std::string> ownLower(n);
  std::vector<std::string_view> value(n);
  std::vector<std::vector<std::string_view>> keys(n);
  std::vector<uint8_t> usable(n, 0);
  bool dotted = false;  // some usable record is written with a leading dot
  // Records by value, the first of each identity only, chained through
  // `next` (kNone ends a chain).
  constexpr uint32_t kNone = recordTable::kNone;
  recordTable byValue(n);
  std::vector<uint32_t> next(n, kNone);
  std::vector<uint32_t> tail(n, kNone);  // of each chain, at its head
  recordTable byIdentity(n);             // type, value and attribute names

  for (uint32_t i = 0; i < n; ++i) {
    const geodata::Domain& d = entry.domain(static_cast<int>(i));
    const int32_t type = d.type();
    for (const geodata::Domain_Attribute& a : d.attribute()) {
      if (!isLower(a.key())) {
        Add(code, i, true,
            "attribute @" + a.key() +
                " has upper case: filters are lower-cased and never select it",
            text(i));
      }
    }
    const bool simple = type == geodata::kFull || type == geodata::kDomain ||
                        type == geodata::kSubstr;
    if (!simple) {
      common::Result<strmatcher::MatcherPtr> m =
          geodata::ParseSiteRecord(type, d.value());
      if (!m) {
        if (type == geodata::kRegex) {
          Add(code, i, true, "invalid regex, skipped: " + m.error().Text(),
              text(i));
        } else {
          Add(code, i, true,
              "unknown domain type " + std::to_string(type) + ", skipped",
              text(i));
        }
        continue;
      }
    }
    value[i] = d.value();
    if (simple && !isLower(d.value())) {
      ownLower[i] = common::text::ToLower(d.value());
      value[i] = ownLower[i];
    }
    if (type == geodata::kSubstr) {
      if (value[i].empty()) {
        Add(code, i, false, "empty keyword: matches every name", text(i));
      } else if (std::string why = impossibleKeyword(value[i]); !why.empty()) {
        Add(code, i, true, "keyword never matches: " + why, text(i));
      }
    } else if (type != geodata::kRegex) {
      if (std::string why = impossibleName(type, value[i]); !why.empty()) {
        Add(code, i, true, "never matches: " + why, text(i));
        continue;
      }
      usable[i] = 1;
      dotted = dotted || value[i].front() == '.';
    }
    keys[i] = keysOf(d);
    uint64_t h = hashBytes(value[i]);
    uint64_t id = hashBytes(value[i], static_cast<uint32_t>(type));
    for (std::string_view k : keys[i]) id = hashBytes(k, id);
    bool first;
    const uint32_t twin = byIdentity.insert(
        id, i,
        [&](uint32_t j) {
          return entry.domain(static_cast<int>(j)).type() == type &&
                 value[j] == value[i] && keys[j] == keys[i];
        },
        first);
    if (!first) {
      Add(code, i, false,
          "duplicate of record " + std::to_string(twin) + " (" + text(twin) +
              ")",
          text(i));
      usable[i] = 0;
      continue;
    }
    const uint32_t head = byValue.insert(
        h, i, [&](uint32_t j) { return value[j] == value[i]; }, first);
    if (first) {
      tail[i] = i;
    } else {
      next[tail[head]] = i;
      tail[head] = i;
    }
  }

  // A record is covered when a domain record matches every name it matches
  // and is selected by every filter that selects it (carries all its
  // attributes).
  for (uint32_t i = 0; i < n; ++i) {
    if (!usable[i]) continue;
    const int32_t type = entry.domain(static_cast<int>(i)).type();
    std::string_view base = value[i];
    const bool below = base.front() == '.';
    if (below) base.remove_prefix(1);
    // Records of value `k` that match every name `i` matches: domain records
    // when `k` is written without a leading dot, full or domain records
    // written with it (which match the names below the rest) otherwise.
    auto scan = [&](std::string_view k, bool whole) -> int64_t {
      int candidates = 0;
      for (uint32_t j = byValue.find(hashBytes(k),
                                     [&](uint32_t r) { return value[r] == k; });
           j != kNone && candidates++ < kMaxCoverCandidates; j = next[j]) {
        if (j == i || !usable[j]) continue;
        if (k.front() != '.' &&
            entry.domain(static_cast<int>(j)).type() != geodata::kDomain) {
          continue;
        }
        if (!std::includes(keys[j].begin(), keys[j].end(), keys[i].begin(),
                           keys[i].end())) {
          continue;
        }
        // Two domain records of one key cover each other only by attributes.
        if (whole && type == geodata::kDomain && !below && keys[j] == keys[i]) {
          continue;
        }
        return j;
      }
      return -1;
    };
    // The whole base, or its part from a dot on: the names below the rest.
    auto coveredBy = [&](std::string_view key) -> int64_t {
      if (key.front() != '.') return scan(key, true);
      int64_t j = scan(key.substr(1), false);
      return j >= 0 || !dotted ? j : scan(key, false);
    };
    int64_t by = coveredBy(base);
    for (size_t dot = base.find('.'); by < 0 && dot != std::string_view::npos;
         dot = base.find('.', dot + 1)) {
      by = coveredBy(base.substr(dot));
    }
    if (by >= 0) {
      Add(code, i, false,
          "covered by record " + std::to_string(by) + " (" +
              text(static_cast<size_t>(by)) + ")",
          text(i));
    }
  }
  sortFrom(from);
}

void Linter::IP(const std::string& code, std::span<const Network> entry) {
  const size_t from = findings_.size();
  // Usable networks, masked, to find repeats by sorting.
  struct network {
    u128 masked;
    uint32_t prefix;  // with 0x100 set for IPv6
    uint32_t index;
    auto key() const { return std::pair(masked, prefix); }
  };
  std::vector<network> networks;
  networks.reserve(entry.size());
  for (size_t n = 0; n < entry.size(); ++n) {
    const auto i = static_cast<uint32_t>(n);
    const Network& c = entry[n];
    auto text = [&c] { return CIDRText(c); };
    if (c.length != 4 && c.length != 16) {
      Add(code, i, true,
          "address of " + std::to_string(c.length) +
              " bytes, not 4 or 16: skipped",
          text());
      continue;
    }
    const uint32_t width = c.length == 4 ? 32 : 128;
    if (c.prefix > width) {
      Add(code, i, true,
          "prefix longer than " + std::to_string(width) + " bits: skipped",
          text());
      continue;
    }
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
    if (width == 128 && c.prefix >= 96 &&
        std::memcmp(c.addr.data(), kMapped, 12) == 0) {
      Add(code, i, true,
          "IPv4-mapped network: such addresses are matched as IPv4, never "
          "against it",
          text());
      continue;
    }
    u128 v = 0;
    for (uint32_t k = 0; k < c.length; ++k) v = v << 8 | c.addr[k];
    const uint32_t drop = width - c.prefix;
    const u128 masked = drop >= 128 ? 0 : (v >> drop) << drop;
    if (masked != v) {
      Network m = c;
      u128 x = masked;
      for (size_t k = c.length; k-- > 0;) {
        m.addr[k] = static_cast<uint8_t>(x);
        x >>= 8;
      }
      Add(code, i, false, "host bits set: matched as " + CIDRText(m), text());
    }
    networks.push_back({masked, c.prefix | (width == 128 ? 0x100u : 0u), i});
  }
  std::sort(networks.begin(), networks.end(),
            [](const network& x, const network& y) {
              return x.key() != y.key() ? x.key() < y.key() : x.index < y.index;
            });
  for (size_t k = 1, first = 0; k < networks.size(); ++k) {
    if (networks[k].key() != networks[first].key()) {
      first = k;
      continue;
    }
    const uint32_t j = networks[first].index;
    Add(code, networks[k].index, false,
        "duplicate of record " + std::to_string(j) + " (" +
            CIDRText(entry[j]) + ")",
        CIDRText(entry[networks[k].index]));
  }
  sortFrom(from);
}

}  // namespace ruletool
