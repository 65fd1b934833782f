// geodat: builds site-list and IP-list files from text, and inspects them.
//
//   geodat site SOURCE OUT      write a site list from SOURCE
//   geodat ip SOURCE OUT        write an IP list from SOURCE
//   geodat list FILE            print each entry's code and body size
//   geodat dump site|ip FILE CODE
//                               print one entry in the source format
//   geodat raw FILE CODE        write one entry's body bytes to stdout
//   geodat match [--ip] FILE CODE[@attr...]
//                               the records that match each name on stdin
//   geodat lint [--json] FILE   what the rule engine skips or never matches
//
// The source format is described in tools/README.md. Exit status: 0 on
// success, 1 on a failure (reported on standard error), 2 on wrong usage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/net/ip.h"
#include "tools/commands.h"
#include "tools/records.h"

namespace {

constexpr const char* kUsage =
    "usage: geodat site SOURCE OUT\n"
    "       geodat ip SOURCE OUT\n"
    "       geodat list FILE\n"
    "       geodat dump site|ip FILE CODE\n"
    "       geodat raw FILE CODE\n"
    "       geodat match [--ip] FILE CODE[@attr...]   (names on stdin)\n"
    "       geodat lint [--json] FILE|-\n";

[[noreturn]] void fail(const std::string& text) { geodat::Fail(text); }

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits at runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads SOURCE and calls `line` for each content line inside an entry and
// `section` for each "[CODE]" header, with its 1-based line number.
template <typename Section, typename Line>
void readSource(const std::string& path, Section section, Line line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + ": " + std::strerror(errno));
  std::string raw;
  int number = 0;
  bool inEntry = false;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view s = trim(raw);
    if (s.empty() || s.front() == '#') continue;
    auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
    if (s.front() == '[') {
      if (s.back() != ']' || s.size() < 3) fail(where() + "bad entry header");
      std::string_view code = s.substr(1, s.size() - 2);
      if (code.size() > 127) fail(where() + "code longer than 127 bytes");
      section(std::string(code));
      inEntry = true;
      continue;
    }
    if (!inEntry) fail(where() + "line outside an entry");
    std::string err = line(s);
    if (!err.empty()) fail(where() + err);
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    fail("cannot rename " + tmp + ": " + std::strerror(errno));
  }
}

// Kinds of the source format and their types.
struct kindName {
  std::string_view name;
  geodata::Domain_Type type;
};
constexpr kindName kKinds[] = {{"domain", geodata::kDomain},
                               {"full", geodata::kFull},
                               {"keyword", geodata::kSubstr},
                               {"regexp", geodata::kRegex}};

std::string parsePattern(std::string_view s, geodata::GeoSite& site) {
  std::vector<std::string_view> parts = fields(s);
  size_t colon = parts[0].find(':');
  if (colon == std::string_view::npos) return "pattern needs a kind: kind:value";
  std::string_view kind = parts[0].substr(0, colon);
  std::string_view value = parts[0].substr(colon + 1);
  geodata::Domain* d = site.add_domain();
  bool known = false;
  for (const kindName& k : kKinds) {
    if (k.name == kind) {
      d->set_type(k.type);
      known = true;
    }
  }
  if (!known) {
    int n;
    auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), n);
    if (ec != std::errc() || end != kind.data() + kind.size()) {
      return "unknown kind \"" + std::string(kind) + "\"";
    }
    d->set_type(static_cast<geodata::Domain_Type>(n));
  }
  d->set_value(std::string(value));
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view a = parts[i];
    if (a.size() < 2 || a.front() != '@') return "attributes are written @name";
    a.remove_prefix(1);
    geodata::Domain_Attribute* attr = d->add_attribute();
    size_t eq = a.find('=');
    attr->set_key(std::string(a.substr(0, eq)));
    if (eq == std::string_view::npos) {
      attr->set_bool_value(true);
      continue;
    }
    std::string_view v = a.substr(eq + 1);
    if (v == "true" || v == "false") {
      attr->set_bool_value(v == "true");
      continue;
    }
    int64_t n;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) {
      return "attribute value must be true, false or an integer";
    }
    attr->set_int_value(n);
  }
  return "";
}

// Entries in order of first appearance; a repeated header adds to its entry.
template <typename List, typename Entry>
Entry& entryFor(List& list, std::map<std::string, int>& index,
                const std::string& code) {
  auto [it, added] = index.try_emplace(code, list.entry_size());
  if (added) list.add_entry()->set_code(code);
  return *list.mutable_entry(it->second);
}

int buildSite(const std::string& src, const std::string& out) {
  geodata::GeoSiteList list;
  std::map<std::string, int> index;
  geodata::GeoSite* current = nullptr;
  readSource(
      src,
      [&](const std::string& code) {
        current = &entryFor<geodata::GeoSiteList, geodata::GeoSite>(list, index,
                                                                    code);
      },
      [&](std::string_view s) { return parsePattern(s, *current); });
  writeFile(out, list.SerializeAsString());
  return 0;
}

using u128 = unsigned __int128;

u128 toInt(const common::net::Addr& a) {
  u128 v = 0;
  if (a.Is4()) {
    for (uint8_t b : a.As4()) v = v << 8 | b;
  } else {
    for (uint8_t b : a.As16()) v = v << 8 | b;
  }
  return v;
}

void addCIDR(geodata::GeoIP& entry, u128 v, int bits, bool v4) {
  int len = v4 ? 4 : 16;
  std::string ip(static_cast<size_t>(len), '\0');
  for (int i = len - 1; i >= 0; --i) {
    ip[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  geodata::CIDR* c = entry.add_cidr();
  c->set_ip(ip);
  c->set_prefix(static_cast<uint32_t>(bits));
}

// The fewest prefixes that cover exactly lo..hi.
void addRange(geodata::GeoIP& entry, u128 lo, u128 hi, bool v4) {
  const int width = v4 ? 32 : 128;
  const u128 max = v4 ? u128{0xFFFFFFFFu} : ~u128{0};
  while (true) {
    int k = 0;
    while (k < width && ((lo >> k) & 1) == 0) ++k;
    auto span = [](int k) { return k == 128 ? ~u128{0} : (u128{1} << k) - 1; };
    while (span(k) > hi - lo) --k;
    addCIDR(entry, lo, width - k, v4);
    if (lo + span(k) >= hi || lo + span(k) == max) return;
    lo += span(k) + 1;
  }
}

std::string parseNetwork(std::string_view s, geodata::GeoIP& entry) {
  if (s.find_first_of(" \t") != std::string_view::npos) {
    return "one network per line";
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    auto lo = common::net::ParseAddr(s.substr(0, dash));
    auto hi = common::net::ParseAddr(s.substr(dash + 1));
    if (!lo || !hi || lo->Is4() != hi->Is4() || !lo->zone().empty() ||
        !hi->zone().empty()) {
      return "bad address range";
    }
    if (toInt(*lo) > toInt(*hi)) return "range ends before it starts";
    addRange(entry, toInt(*lo), toInt(*hi), lo->Is4());
    return "";
  }
  if (s.find('/') != std::string_view::npos) {
    auto p = common::net::ParsePrefix(s);
    if (!p) return "bad prefix";
    addCIDR(entry, toInt(p->addr), p->bits, p->addr.Is4());
    return "";
  }
  auto a = common::net::ParseAddr(s);
  if (!a || !a->zone().empty()) return "bad address";
  addCIDR(entry, toInt(*a), a->BitLen(), a->Is4());
  return "";
}

int buildIP(const std::string& src, const std::string& out) {
  geodata::GeoIPList list;
  std::map<std::string, int> index;
  geodata::GeoIP* current = nullptr;
  readSource(
      src,
      [&](const std::string& code) {
        current =
            &entryFor<geodata::GeoIPList, geodata::GeoIP>(list, index, code);
      },
      [&](std::string_view s) { return parseNetwork(s, *current); });
  writeFile(out, list.SerializeAsString());
  return 0;
}

int list(const std::string& path) {
  auto entries = geodata::ListEntries(path);
  if (!entries) fail(entries.error().Text());
  for (const geodata::EntryInfo& e : *entries) {
    std::cout << (e.findable ? e.code : "?") << '\t' << e.size << '\n';
  }
  return 0;
}

std::string entryBody(const std::string& path, const std::string& code) {
  auto body = geodata::ReadEntry(path, code);
  if (!body) fail(body.error().Text());
  return std::move(*body);
}

int dumpSite(const std::string& path, const std::string& code) {
  geodata::GeoSite site;
  geodata::QuietProtobuf quiet;
  if (!site.ParseFromString(entryBody(path, code))) {
    fail("entry " + code + " of " + path + " is not a valid site entry");
  }
  std::cout << '[' << site.code() << "]\n";
  for (const geodata::Domain& d : site.domain()) {
    std::cout << geodat::SiteRecordText(d) << '\n';
  }
  return 0;
}

int dumpIP(const std::string& path, const std::string& code) {
  geodata::GeoIP ip;
  geodata::QuietProtobuf quiet;
  if (!ip.ParseFromString(entryBody(path, code))) {
    fail("entry " + code + " of " + path + " is not a valid IP entry");
  }
  std::cout << '[' << ip.code() << "]\n";
  for (const geodata::CIDR& c : ip.cidr()) {
    std::cout << geodat::CIDRText(c) << '\n';
  }
  return 0;
}

int raw(const std::string& path, const std::string& code) {
  std::string body = entryBody(path, code);
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(STDOUT_FILENO, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("write: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return 0;
}

int run(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "site") return buildSite(a[1], a[2]);
  if (a.size() == 3 && a[0] == "ip") return buildIP(a[1], a[2]);
  if (a.size() == 2 && a[0] == "list") return list(a[1]);
  if (a.size() == 4 && a[0] == "dump" && a[1] == "site") {
    return dumpSite(a[2], a[3]);
  }
  if (a.size() == 4 && a[0] == "dump" && a[1] == "ip") return dumpIP(a[2], a[3]);
  if (a.size() == 3 && a[0] == "raw") return raw(a[1], a[2]);
  if (!a.empty() && a[0] == "match") {
    if (a.size() == 3) return geodat::MatchSite(a[1], a[2]);
    if (a.size() == 4 && a[1] == "--ip") return geodat::MatchIP(a[2], a[3]);
  }
  if (!a.empty() && a[0] == "lint") {
    if (a.size() == 2) return geodat::Lint(a[1], false);
    if (a.size() == 3 && a[1] == "--json") return geodat::Lint(a[2], true);
  }
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const geodat::Failure& f) {
    std::cerr << "geodat: " << f.text << '\n';
    return f.status;
  }
}
