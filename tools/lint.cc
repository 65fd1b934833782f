// geodat lint: what the rule engine skips in a rule-data file or can never
// match, and what is legal there but surprising.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "common/geodata/domain_matcher.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/text/text.h"
#include "tools/commands.h"
#include "tools/records.h"
#include "wayvane/route.h"

namespace geodat {
namespace {

using u128 = unsigned __int128;

constexpr int64_t kEntry = -1;  // index of a finding about the whole entry

struct finding {
  std::string code;
  int64_t index;
  bool error;
  std::string message;
  std::string record;
};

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
  if (probe.size() > 253) return "longer than 253 bytes: no destination is";
  // A domain record of an IPv4 literal still has the names below it.
  if (type == geodata::kFull && !wayvane::DestinationIP(probe).empty()) {
    return "an IP literal: domain conditions never see one";
  }
  if (!wayvane::WellFormedName(probe)) {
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
  if (k.size() > 253) return "longer than 253 bytes: no destination is";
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

class linter {
 public:
  std::vector<finding> findings;
  bool errors = false;

  void add(const std::string& code, int64_t index, bool error,
           std::string message, std::string record) {
    errors = errors || error;
    findings.push_back(
        {code, index, error, std::move(message), std::move(record)});
  }

  void site(const std::string& code, const geodata::GeoSite& entry);
  // Puts the findings of one entry, from `from` on, in record order.
  void sortFrom(size_t from) {
    std::stable_sort(
        findings.begin() + static_cast<std::ptrdiff_t>(from), findings.end(),
        [](const finding& x, const finding& y) { return x.index < y.index; });
  }
  void ip(const std::string& code, const geodata::GeoIP& entry);
};

// The attribute keys of a record, sorted, without repeats.
std::vector<std::string_view> keysOf(const geodata::Domain& d) {
  std::vector<std::string_view> keys;
  if (d.attribute_size() == 0) return keys;
  for (const geodata::Domain_Attribute& a : d.attribute()) keys.push_back(a.key());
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

void linter::site(const std::string& code, const geodata::GeoSite& entry) {
  const size_t from = findings.size();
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
  recordTable byIdentity(n);  // type, value and attribute names

  for (uint32_t i = 0; i < n; ++i) {
    const geodata::Domain& d = entry.domain(static_cast<int>(i));
    const int32_t type = d.type();
    for (const geodata::Domain_Attribute& a : d.attribute()) {
      if (!isLower(a.key())) {
        add(code, i, true,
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
          add(code, i, true, "invalid regex, skipped: " + m.error().Text(),
              text(i));
        } else {
          add(code, i, true,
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
        add(code, i, false, "empty keyword: matches every name", text(i));
      } else if (std::string why = impossibleKeyword(value[i]); !why.empty()) {
        add(code, i, true, "keyword never matches: " + why, text(i));
      }
    } else if (type != geodata::kRegex) {
      if (std::string why = impossibleName(type, value[i]); !why.empty()) {
        add(code, i, true, "never matches: " + why, text(i));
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
      add(code, i, false,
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
      add(code, i, false,
          "covered by record " + std::to_string(by) + " (" +
              text(static_cast<size_t>(by)) + ")",
          text(i));
    }
  }
  sortFrom(from);
}

void linter::ip(const std::string& code, const geodata::GeoIP& entry) {
  const size_t from = findings.size();
  // Usable networks, masked, to find repeats by sorting.
  struct network {
    u128 masked;
    uint32_t prefix;  // with 0x100 set for IPv6
    uint32_t index;
    auto key() const { return std::pair(masked, prefix); }
  };
  std::vector<network> networks;
  networks.reserve(static_cast<size_t>(entry.cidr_size()));
  for (int n = 0; n < entry.cidr_size(); ++n) {
    const auto i = static_cast<uint32_t>(n);
    const geodata::CIDR& c = entry.cidr(n);
    auto text = [&c] { return CIDRText(c); };
    const std::string& b = c.ip();
    if (b.size() != 4 && b.size() != 16) {
      add(code, i, true,
          "address of " + std::to_string(b.size()) +
              " bytes, not 4 or 16: skipped",
          text());
      continue;
    }
    const uint32_t width = b.size() == 4 ? 32 : 128;
    if (c.prefix() > width) {
      add(code, i, true,
          "prefix longer than " + std::to_string(width) + " bits: skipped",
          text());
      continue;
    }
    static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, '\xff', '\xff'};
    if (width == 128 && c.prefix() >= 96 &&
        std::memcmp(b.data(), kMapped, 12) == 0) {
      add(code, i, true,
          "IPv4-mapped network: such addresses are matched as IPv4, never "
          "against it",
          text());
      continue;
    }
    u128 v = 0;
    for (char ch : b) v = v << 8 | static_cast<uint8_t>(ch);
    const uint32_t drop = width - c.prefix();
    const u128 masked = drop >= 128 ? 0 : (v >> drop) << drop;
    if (masked != v) {
      geodata::CIDR m;
      std::string bytes(b.size(), '\0');
      u128 x = masked;
      for (size_t k = b.size(); k-- > 0;) {
        bytes[k] = static_cast<char>(static_cast<uint8_t>(x));
        x >>= 8;
      }
      m.set_ip(bytes);
      m.set_prefix(c.prefix());
      add(code, i, false, "host bits set: matched as " + CIDRText(m), text());
    }
    networks.push_back({masked, c.prefix() | (width == 128 ? 0x100u : 0u), i});
  }
  std::sort(networks.begin(), networks.end(), [](const network& x, const network& y) {
    return x.key() != y.key() ? x.key() < y.key() : x.index < y.index;
  });
  for (size_t k = 1, first = 0; k < networks.size(); ++k) {
    if (networks[k].key() != networks[first].key()) {
      first = k;
      continue;
    }
    const uint32_t j = networks[first].index;
    add(code, networks[k].index, false,
        "duplicate of record " + std::to_string(j) + " (" +
            CIDRText(entry.cidr(static_cast<int>(j))) + ")",
        CIDRText(entry.cidr(static_cast<int>(networks[k].index))));
  }
  sortFrom(from);
}

// The top-level records of a rule-data file as the store walks them: a
// one-byte tag, a varint body length, the body. `bytes` has passed the
// store's own listing, so every record is whole.
std::vector<std::string_view> bodies(std::string_view bytes) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < bytes.size()) {
    ++p;  // tag
    uint64_t length = 0;
    for (unsigned shift = 0; p < bytes.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(bytes[p++]);
      length |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
    }
    out.push_back(bytes.substr(p, static_cast<size_t>(length)));
    p += static_cast<size_t>(length);
  }
  return out;
}

// The first byte of the first non-empty record (field 2) of an entry body,
// or -1: a domain record starts with its type, value or attribute (tags
// 0x08, 0x12, 0x1A), a network with its address or prefix (0x0A, 0x10).
int firstRecordByte(std::string_view body) {
  size_t p = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; p < body.size() && shift < 64; shift += 7) {
      uint8_t b = static_cast<uint8_t>(body[p++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  while (p < body.size()) {
    uint64_t tag, n;
    if (!varint(tag)) return -1;
    switch (tag & 7) {
      case 0:
        if (!varint(n)) return -1;
        break;
      case 1:
        p += 8;
        break;
      case 5:
        p += 4;
        break;
      case 2:
        if (!varint(n) || n > body.size() - p) return -1;
        if (tag >> 3 == 2 && n > 0) return static_cast<uint8_t>(body[p]);
        p += static_cast<size_t>(n);
        break;
      default:
        return -1;
    }
  }
  return -1;
}

// Whether the file is an IP list, by the first record of its entries.
bool isIPList(const std::vector<std::string_view>& entries) {
  for (std::string_view body : entries) {
    int b = firstRecordByte(body);
    if (b == 0x0A || b == 0x10) return true;
    if (b >= 0) return false;
  }
  return false;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void jsonString(std::string& o, std::string_view s) {
  o += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else if (c < 0x80) {
      o += static_cast<char>(c);
    } else if (common::text::DecodeRune(s, i, &len) >= 0) {
      o.append(s.substr(i, len));
    } else {
      o += "\\ufffd";
    }
    i += len;
  }
  o += '"';
}

// Standard input copied into a file the store can open by path.
class stdinFile {
 public:
  stdinFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
            "/geodat-lint.XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) Fail("cannot make a temporary file: " + std::string(std::strerror(errno)), 2);
    ::close(fd);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << std::cin.rdbuf();
    if (!out.flush()) Fail("cannot copy standard input", 2);
  }
  ~stdinFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int Lint(const std::string& given, bool json) {
  std::unique_ptr<stdinFile> copy;
  if (given == "-") copy = std::make_unique<stdinFile>();
  const std::string& path = copy ? copy->path() : given;

  common::Result<std::vector<geodata::EntryInfo>> entries =
      geodata::ListEntries(path);
  if (!entries) Fail(entries.error().Text(), 2);
  const std::string bytes = readAll(path);
  std::vector<std::string_view> all = bodies(bytes);
  if (all.size() != entries->size()) {
    Fail(given + " changed while it was read", 2);
  }
  google::protobuf::LogSilencer quiet;
  const bool ipList = isIPList(all);

  linter l;
  std::unordered_map<std::string, size_t> codes;
  for (size_t e = 0; e < all.size(); ++e) {
    const geodata::EntryInfo& info = (*entries)[e];
    std::string_view body = all[e];
    geodata::GeoSite site;
    geodata::GeoIP ip;
    bool decoded = ipList ? ip.ParseFromArray(body.data(), static_cast<int>(body.size()))
                          : site.ParseFromArray(body.data(), static_cast<int>(body.size()));
    std::string code = info.findable ? info.code
                       : decoded     ? (ipList ? ip.code() : site.code())
                                     : "";
    if (code.empty()) code = "?";
    if (!info.findable) {
      l.add(code, kEntry, true,
            "entry #" + std::to_string(e) +
                " does not start with its code field: never found",
            "-");
    } else {
      auto [it, first] = codes.try_emplace(info.code, e);
      if (!first) {
        l.add(code, kEntry, true,
              "code appears again (entry #" + std::to_string(e) +
                  "): only entry #" + std::to_string(it->second) + " is read",
              "-");
        continue;
      }
      if (common::text::ToUpper(info.code) != info.code) {
        l.add(code, kEntry, true,
              "code is not upper case: rules look codes up in upper case",
              "-");
      }
    }
    if (!decoded) {
      l.add(code, kEntry, true,
            std::string("entry does not decode as ") +
                (ipList ? "networks" : "domain records") +
                ": every rule that references it fails",
            "-");
      continue;
    }
    if (ipList) {
      l.ip(code, ip);
    } else {
      l.site(code, site);
    }
  }

  std::string o;
  for (const finding& f : l.findings) {
    const char* severity = f.error ? "error" : "warn";
    if (json) {
      o += "{\"code\":";
      jsonString(o, f.code);
      o += ",\"index\":";
      o += f.index == kEntry ? "null" : std::to_string(f.index);
      o += ",\"severity\":\"";
      o += severity;
      o += "\",\"message\":";
      jsonString(o, f.message);
      o += ",\"record\":";
      if (f.index == kEntry) {
        o += "null";
      } else {
        jsonString(o, f.record);
      }
      o += "}\n";
    } else {
      o += f.code;
      o += '\t';
      o += f.index == kEntry ? "-" : std::to_string(f.index);
      o += '\t';
      o += severity;
      o += '\t';
      o += f.message;
      o += '\t';
      o += f.record;
      o += '\n';
    }
  }
  std::fwrite(o.data(), 1, o.size(), stdout);
  if (std::fflush(stdout) != 0) Fail(std::string("write: ") + std::strerror(errno));
  return l.errors ? 1 : 0;
}

}  // namespace geodat
