// geodat match: the records of one entry that match each name or address
// read from standard input, decided by the rule engine's own matchers.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/destination/destination.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/site_selector.h"
#include "common/log/log.h"
#include "common/net/prefix_set.h"
#include "common/text/text.h"
#include "tools/match.h"
#include "tools/records.h"
#include "tools/rule_file.h"
#include "tools/site_index.h"

namespace ruletool {

namespace {

using common::Error;
using common::destination::Destination;

// The engine logs the records it skips; here they are simply not named, and
// `geodat lint` is where they are reported.
class quietLog final : public common::log::Handler {
 public:
  void Handle(const common::log::Message&) override {}
  bool Keeps(common::log::Severity) const override { return false; }
};

void silenceEngine() { common::log::SetHandler(std::make_shared<quietLog>()); }

std::string joinAt(const std::vector<std::string>& want) {
  std::string s;
  for (const std::string& w : want) {
    if (!s.empty()) s += '@';
    s += w;
  }
  return s;
}

}  // namespace

Error MatchSite(const std::string& path, const std::string& spec,
                LineReader& in, Output& out) {
  if (path == "-") {
    return Error::Plain("match reads names from standard input; give FILE");
  }
  // Read as the rule parser reads a site reference: the code upper-cased,
  // the names lower-cased.
  common::Result<geodata::SiteSelector> selector =
      geodata::ParseSiteSelector(spec);
  if (!selector) {
    return Error::Plain("bad selector \"" + spec +
                        "\": " + Describe(selector.error()));
  }
  const std::string code = selector->code;
  const std::vector<std::string> want = geodata::SplitAttrs(selector->attrs);
  silenceEngine();
  for (const std::string& w : want) {
    if (w.starts_with('!')) {
      std::fprintf(stderr,
                   "geodat: note: @%s selects records with an attribute "
                   "named \"%s\", as the rule engine does; filters only "
                   "require attributes\n",
                   w.c_str(), w.c_str());
    }
  }

  common::Result<RuleFile> file = RuleFile::Open(path);
  if (!file) return file.error();
  if (Error e = file->Require(ListKind::kSite); !e.ok()) return e;
  std::vector<SiteRecord> records;
  {
    common::Result<std::string> body = file->Body(code, ListKind::kSite);
    if (!body) return body.error();
    geodata::GeoSite site;
    geodata::QuietProtobuf quiet;
    if (!site.ParseFromString(*body)) {
      return Error::Plain("entry " + code + " of " + path +
                          " is not a valid site entry");
    }
    records = SiteRecords(site);
  }

  // The engine's own stream of the entry decides which records take part;
  // the decoded entry only supplies their positions and text forms.
  std::vector<uint32_t> selected;
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (Selected(records[i], want)) selected.push_back(i);
  }
  size_t streamed = 0;
  bool same = true;
  Error err = geodata::ReadSiteEntry(
      path, code, joinAt(want), [&](int32_t type, std::string_view value) {
        if (streamed < selected.size()) {
          const SiteRecord& r = records[selected[streamed]];
          same = same && r.type == type && r.value == value;
        }
        ++streamed;
      });
  if (!err.ok()) {
    return Error::Plain("entry " + code + " of " + path + ": " + Describe(err));
  }
  if (!same || streamed != selected.size()) {
    return Error::Plain("entry " + code + " of " + path +
                        " reads differently through the rule engine");
  }

  SiteIndex index;
  for (uint32_t i : selected) index.Add(i, records[i].type, records[i].value);
  if (Error e = index.Build(); !e.ok()) return e;

  std::string_view line;
  bool cut;
  std::vector<uint32_t> hits;
  while (!out.failed() && in.Next(line, cut)) {
    const Destination dest = Destination::FromAddress(line);
    const std::string& name = dest.name();
    std::string& o = out.text();
    AppendEscaped(o, name);
    o += '\t';
    if (cut) {
      o += "!invalid";
    } else if (dest.ip()) {
      o += "!ip";
    } else if (!dest.wellFormed()) {
      o += "!invalid";
    } else if (!index.Matching(name, hits)) {
      o += '-';
    } else {
      for (size_t k = 0; k < hits.size(); ++k) {
        if (k > 0) o += '\t';
        o += records[hits[k]].text;
      }
    }
    o += '\n';
    out.MaybeFlush();
  }
  return Error();
}

namespace {

using common::net::Uint128;

// The networks of one family, for naming those that hold an address: each
// network's address as stored (host bits and all), its entry position and
// its prefix, sorted by prefix, then by the network the address and prefix
// make, then by position. 12 bytes per IPv4 network and 24 per IPv6 one,
// besides the array of where each prefix's run starts. An address is looked
// up with one binary search per prefix present.
template <typename Word>
class familyIndex {
 public:
  static constexpr int kWidth = sizeof(Word) == 4 ? 32 : 128;

  void add(Word addr, int bits, uint32_t index) {
    nets_.push_back({addr, index, static_cast<uint8_t>(bits)});
  }

  void build() {
    std::sort(nets_.begin(), nets_.end(), [](const net& x, const net& y) {
      if (x.bits != y.bits) return x.bits < y.bits;
      const Word mx = mask(x.addr, x.bits), my = mask(y.addr, y.bits);
      if (mx != my) return mx < my;
      return x.index < y.index;
    });
    nets_.shrink_to_fit();
    for (size_t i = 0; i < nets_.size(); ++i) {
      if (i == 0 || nets_[i].bits != nets_[i - 1].bits) {
        runs_.push_back({nets_[i].bits, i});
      }
    }
    runs_.push_back({0, nets_.size()});
  }

  // Appends the networks that hold `a` with their positions.
  void find(Word a, std::vector<std::pair<uint32_t, Network>>& out) const {
    for (size_t k = 0; k + 1 < runs_.size(); ++k) {
      const int bits = runs_[k].bits;
      const Word m = mask(a, bits);
      auto first = nets_.begin() + static_cast<std::ptrdiff_t>(runs_[k].start);
      auto last =
          nets_.begin() + static_cast<std::ptrdiff_t>(runs_[k + 1].start);
      auto it = std::lower_bound(first, last, m, [&](const net& n, Word w) {
        return mask(n.addr, bits) < w;
      });
      for (; it != last && mask(it->addr, bits) == m; ++it) {
        out.emplace_back(it->index, network(*it));
      }
    }
  }

 private:
  struct net {
    Word addr;
    uint32_t index;
    uint8_t bits;
  };
  struct run {
    int bits;
    size_t start;
  };

  static Network network(const net& n) {
    Network out;
    out.prefix = n.bits;
    if constexpr (sizeof(Word) == 4) {
      out.length = 4;
      for (int k = 0; k < 4; ++k) {
        out.addr[static_cast<size_t>(k)] =
            static_cast<uint8_t>(n.addr >> (24 - 8 * k));
      }
    } else {
      out.length = 16;
      for (int k = 0; k < 8; ++k) {
        out.addr[static_cast<size_t>(k)] =
            static_cast<uint8_t>(n.addr.hi >> (56 - 8 * k));
        out.addr[static_cast<size_t>(k + 8)] =
            static_cast<uint8_t>(n.addr.lo >> (56 - 8 * k));
      }
    }
    return out;
  }

  static uint32_t mask(uint32_t v, int bits) {
    return bits == 0 ? 0 : v & ~uint32_t{0} << (32 - bits);
  }
  static Uint128 mask(Uint128 v, int bits) {
    if (bits <= 64) {
      return {bits == 0 ? 0 : v.hi & ~uint64_t{0} << (64 - bits), 0};
    }
    return {v.hi, bits == 128 ? v.lo : v.lo & ~uint64_t{0} << (128 - bits)};
  }

  std::vector<net> nets_;
  std::vector<run> runs_;  // each prefix's first position, then the end
};

}  // namespace

Error MatchIP(const std::string& path, const std::string& spec, LineReader& in,
              Output& out) {
  if (path == "-") {
    return Error::Plain(
        "match reads addresses from standard input; give FILE");
  }
  if (spec.find('@') != std::string::npos) {
    return Error::Plain("IP-list entries take no attribute filter: " + spec);
  }
  std::string code = common::text::ToUpper(spec);
  if (code.empty()) return Error::Plain("empty code");
  silenceEngine();
  common::Result<RuleFile> file = RuleFile::Open(path);
  if (!file) return file.error();
  if (Error e = file->Require(ListKind::kIP); !e.ok()) return e;

  // The networks as the engine's set builder takes them, skipping those it
  // skips, which are never named.
  uint32_t count = 0;
  familyIndex<uint32_t> v4;
  familyIndex<Uint128> v6;
  {
    common::Result<std::string> body = file->Body(code, ListKind::kIP);
    if (!body) return body.error();
    bool decoded = geodata::DecodeIPBody(
        *body, [&](std::string_view ip, uint32_t prefix) {
          const uint32_t i = count++;
          const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
          if (ip.size() == 4 && prefix <= 32) {
            v4.add(common::net::LoadWord4(p), static_cast<int>(prefix), i);
          } else if (ip.size() == 16 && prefix <= 128) {
            v6.add(common::net::LoadWord16(p), static_cast<int>(prefix), i);
          }
        });
    if (!decoded) {
      return Error::Plain("entry " + code + " of " + path +
                          " is not a valid IP entry");
    }
  }
  v4.build();
  v6.build();

  std::string_view line;
  bool cut;
  std::vector<std::pair<uint32_t, Network>> hits;
  while (!out.failed() && in.Next(line, cut)) {
    const Destination dest = Destination::FromAddress(line);
    std::string ip = cut ? std::string() : dest.ip16();
    std::string& o = out.text();
    AppendEscaped(o, dest.name());
    o += '\t';
    hits.clear();
    if (!ip.empty()) {
      // Matched as the engine's matchers match it: an IPv4-mapped address
      // as the IPv4 address it carries.
      geodata::ipAddr a = geodata::ipAddr::From(ip);
      if (a.kind == geodata::ipAddr::kV4) {
        v4.find(a.v4, hits);
      } else {
        v6.find(a.v6, hits);
      }
    }
    if (ip.empty()) {
      o += "!invalid";
    } else if (hits.empty()) {
      o += '-';
    } else {
      std::sort(hits.begin(), hits.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      for (size_t k = 0; k < hits.size(); ++k) {
        if (k > 0) o += '\t';
        o += CIDRText(hits[k].second);
      }
    }
    o += '\n';
    out.MaybeFlush();
  }
  return Error();
}

}  // namespace ruletool
