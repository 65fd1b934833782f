// geodat match: the records of one entry that match each name or address
// read from standard input, decided by the rule engine's own matchers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/ip_matcher.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "tools/commands.h"
#include "tools/records.h"
#include "tools/site_index.h"
#include "wayvane/route.h"

namespace geodat {

void Fail(const std::string& text, int status) { throw Failure{text, status}; }

namespace {

// Lines of standard input without their line feed.
class lineReader {
 public:
  lineReader() : buf_(kChunk) {}

  bool next(std::string_view& line) {
    while (true) {
      const char* start = buf_.data() + r_;
      const void* nl = std::memchr(start, '\n', w_ - r_);
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line = std::string_view(start, n);
        r_ += n + 1;
        return true;
      }
      if (eof_) {
        if (r_ == w_) return false;
        line = std::string_view(start, w_ - r_);
        r_ = w_;
        return true;
      }
      std::memmove(buf_.data(), start, w_ - r_);
      w_ -= r_;
      r_ = 0;
      if (buf_.size() - w_ < kChunk / 2) buf_.resize(buf_.size() * 2);
      size_t got = std::fread(buf_.data() + w_, 1, buf_.size() - w_, stdin);
      if (got == 0) {
        if (std::ferror(stdin)) Fail("cannot read standard input");
        eof_ = true;
      }
      w_ += got;
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  std::vector<char> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
};

// Standard output through one large buffer.
class output {
 public:
  ~output() { flush(); }
  std::string& text() { return out_; }
  void maybeFlush() {
    if (out_.size() >= (1 << 16)) flush();
  }
  void flush() {
    if (!out_.empty() &&
        std::fwrite(out_.data(), 1, out_.size(), stdout) != out_.size()) {
      Fail(std::string("write: ") + std::strerror(errno));
    }
    out_.clear();
  }

 private:
  std::string out_;
};

// The engine logs the records it skips; here they are simply not named, and
// `geodat lint` is where they are reported.
class quietLog final : public common::log::Handler {
 public:
  void Handle(const common::log::Message&) override {}
  bool Keeps(common::log::Severity) const override { return false; }
};

void silenceEngine() { common::log::SetHandler(std::make_shared<quietLog>()); }

std::string entryBody(const std::string& path, const std::string& code) {
  common::Result<std::string> body = geodata::ReadEntry(path, code);
  if (!body) Fail(body.error().Text(), 2);
  return std::move(*body);
}

// The code and the filter names of "CODE@attr@attr", read as the rule parser
// reads a site reference: the code upper-cased, the names lower-cased.
void splitSpec(std::string_view spec, std::string& code,
               std::vector<std::string>& want) {
  if (spec.ends_with('@') || spec.find("@@") != std::string_view::npos) {
    Fail("empty attribute name in " + std::string(spec), 2);
  }
  size_t at = spec.find('@');
  code = common::text::ToUpper(spec.substr(0, at));
  if (code.empty()) Fail("empty code in " + std::string(spec), 2);
  if (at == std::string_view::npos) return;
  std::string attrs = common::text::ToLower(spec.substr(at + 1));
  std::string_view rest = attrs;
  while (true) {
    size_t next = rest.find('@');
    want.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
}

std::string joinAt(const std::vector<std::string>& want) {
  std::string s;
  for (const std::string& w : want) {
    if (!s.empty()) s += '@';
    s += w;
  }
  return s;
}

}  // namespace

int MatchSite(const std::string& path, const std::string& spec) {
  if (path == "-") Fail("match reads names from standard input; give FILE", 2);
  std::string code;
  std::vector<std::string> want;
  splitSpec(spec, code, want);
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

  geodata::GeoSite site;
  {
    geodata::QuietProtobuf quiet;
    if (!site.ParseFromString(entryBody(path, code))) {
      Fail("entry " + code + " of " + path + " is not a valid site entry", 2);
    }
  }
  std::vector<SiteRecord> records = SiteRecords(site);
  site.Clear();

  // The engine's own stream of the entry decides which records take part;
  // the decoded entry only supplies their positions and text forms.
  std::vector<uint32_t> selected;
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (Selected(records[i], want)) selected.push_back(i);
  }
  size_t streamed = 0;
  bool same = true;
  common::Error err = geodata::ReadSiteEntry(
      path, code, joinAt(want), [&](int32_t type, std::string_view value) {
        if (streamed < selected.size()) {
          const SiteRecord& r = records[selected[streamed]];
          same = same && r.type == type && r.value == value;
        }
        ++streamed;
      });
  if (!err.ok()) Fail(err.Text(), 2);
  if (!same || streamed != selected.size()) {
    Fail("entry " + code + " of " + path +
             " reads differently through the rule engine",
         2);
  }

  SiteIndex index;
  for (uint32_t i : selected) index.Add(i, records[i].type, records[i].value);
  if (common::Error e = index.Build(); !e.ok()) Fail(e.Text(), 2);

  lineReader in;
  output out;
  std::string_view line;
  std::vector<uint32_t> hits;
  while (in.next(line)) {
    std::string name = wayvane::DestinationName(line);
    std::string& o = out.text();
    o += name;
    o += '\t';
    if (!wayvane::DestinationIP(name).empty()) {
      o += "!ip";
    } else if (!wayvane::WellFormedName(name)) {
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
    out.maybeFlush();
  }
  return 0;
}

namespace {

using u128 = unsigned __int128;

struct u128Hash {
  size_t operator()(u128 v) const {
    uint64_t x = static_cast<uint64_t>(v) ^
                 (static_cast<uint64_t>(v >> 64) * 0x9E3779B97F4A7C15ull);
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

u128 bytesValue(std::string_view b) {
  u128 v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// The networks of one family by prefix length, for naming the records that
// contain an address the engine's set matched.
struct familyIndex {
  int width = 32;
  std::vector<std::unordered_map<u128, std::vector<uint32_t>, u128Hash>>
      byLength;
  std::vector<int> lengths;  // present ones, ascending

  u128 mask(u128 v, int bits) const {
    if (bits == 0) return 0;
    int drop = width - bits;
    return drop == 0 ? v : (v >> drop) << drop;
  }
  void add(u128 v, int bits, uint32_t index) {
    if (byLength.empty()) byLength.resize(static_cast<size_t>(width) + 1);
    auto& m = byLength[static_cast<size_t>(bits)];
    if (m.empty()) lengths.push_back(bits);
    m[mask(v, bits)].push_back(index);
  }
  void find(u128 v, std::vector<uint32_t>& out) const {
    for (int bits : lengths) {
      const auto& m = byLength[static_cast<size_t>(bits)];
      auto it = m.find(mask(v, bits));
      if (it != m.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
  }
};

}  // namespace

int MatchIP(const std::string& path, const std::string& spec) {
  if (path == "-") {
    Fail("match reads addresses from standard input; give FILE", 2);
  }
  if (spec.find('@') != std::string::npos) {
    Fail("IP-list entries take no attribute filter: " + spec, 2);
  }
  std::string code = common::text::ToUpper(spec);
  if (code.empty()) Fail("empty code", 2);
  silenceEngine();
  geodata::GeoIP entry;
  {
    geodata::QuietProtobuf quiet;
    if (!entry.ParseFromString(entryBody(path, code))) {
      Fail("entry " + code + " of " + path + " is not a valid IP entry", 2);
    }
  }
  std::vector<geodata::CIDR> cidrs(entry.cidr().begin(), entry.cidr().end());
  std::vector<std::string> texts;
  familyIndex v4, v6;
  v6.width = 128;
  for (uint32_t i = 0; i < cidrs.size(); ++i) {
    const geodata::CIDR& c = cidrs[i];
    texts.push_back(CIDRText(c));
    // The records the set builder skips are never named.
    familyIndex* f = c.ip().size() == 4    ? &v4
                     : c.ip().size() == 16 ? &v6
                                           : nullptr;
    if (f == nullptr || c.prefix() > static_cast<uint32_t>(f->width)) continue;
    f->add(bytesValue(c.ip()), static_cast<int>(c.prefix()), i);
  }
  std::unique_ptr<geodata::HeuristicIPMatcher> matcher;
  if (!cidrs.empty()) {
    geodata::IPSetFactory factory;
    auto set = factory.CreateFromCIDRs(cidrs);
    if (!set) Fail(set.error().Text(), 2);
    matcher = std::make_unique<geodata::HeuristicIPMatcher>(*set, false);
  }

  lineReader in;
  output out;
  std::string_view line;
  std::vector<uint32_t> hits;
  while (in.next(line)) {
    std::string name = wayvane::DestinationName(line);
    std::string ip = wayvane::DestinationIP(name);
    std::string& o = out.text();
    o += name;
    o += '\t';
    if (ip.empty()) {
      o += "!invalid";
    } else if (matcher == nullptr || !matcher->Match(ip)) {
      o += '-';
    } else {
      hits.clear();
      geodata::ipAddr a = geodata::ipAddr::From(ip);
      if (a.kind == geodata::ipAddr::kV4) {
        v4.find(bytesValue(std::string_view(ip).substr(12)), hits);
      } else {
        v6.find(bytesValue(ip), hits);
      }
      std::sort(hits.begin(), hits.end());
      for (size_t k = 0; k < hits.size(); ++k) {
        if (k > 0) o += '\t';
        o += texts[hits[k]];
      }
    }
    o += '\n';
    out.maybeFlush();
  }
  return 0;
}

}  // namespace geodat
