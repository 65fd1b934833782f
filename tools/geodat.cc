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
//   geodat --version            print the release this program belongs to
//
// The source format is described in tools/README.md. Exit status: 0 on
// success, 1 on a failure (reported on standard error), 2 on wrong usage,
// on input that match and lint cannot use, and when memory runs out.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/net/ip.h"
#include "common/version/version.h"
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
    "       geodat lint [--json] FILE|-\n"
    "       geodat --version\n";

using common::Error;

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
Error readSource(const std::string& path, Section section, Line line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::Plain("cannot open " + path + ": " + std::strerror(errno));
  }
  std::string raw;
  int number = 0;
  bool inEntry = false;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view s = trim(raw);
    if (s.empty() || s.front() == '#') continue;
    auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
    if (s.front() == '[') {
      if (s.back() != ']' || s.size() < 3) {
        return Error::Plain(where() + "bad entry header");
      }
      std::string_view code = s.substr(1, s.size() - 2);
      if (code.size() > 127) {
        return Error::Plain(where() + "code longer than 127 bytes");
      }
      section(std::string(code));
      inEntry = true;
      continue;
    }
    if (!inEntry) return Error::Plain(where() + "line outside an entry");
    std::string err = line(s);
    if (!err.empty()) return Error::Plain(where() + err);
  }
  return Error();
}

Error writeFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return Error::Plain("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Plain("cannot rename " + tmp + ": " + std::strerror(errno));
  }
  return Error();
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

Error buildSite(const std::string& src, const std::string& out) {
  geodata::GeoSiteList list;
  std::map<std::string, int> index;
  geodata::GeoSite* current = nullptr;
  Error e = readSource(
      src,
      [&](const std::string& code) {
        current = &entryFor<geodata::GeoSiteList, geodata::GeoSite>(list, index,
                                                                    code);
      },
      [&](std::string_view s) { return parsePattern(s, *current); });
  if (!e.ok()) return e;
  return writeFile(out, list.SerializeAsString());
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

Error buildIP(const std::string& src, const std::string& out) {
  geodata::GeoIPList list;
  std::map<std::string, int> index;
  geodata::GeoIP* current = nullptr;
  Error e = readSource(
      src,
      [&](const std::string& code) {
        current =
            &entryFor<geodata::GeoIPList, geodata::GeoIP>(list, index, code);
      },
      [&](std::string_view s) { return parseNetwork(s, *current); });
  if (!e.ok()) return e;
  return writeFile(out, list.SerializeAsString());
}

Error list(const std::string& path) {
  auto entries = geodata::ListEntries(path);
  if (!entries) return entries.error();
  for (const geodata::EntryInfo& e : *entries) {
    std::cout << (e.findable ? e.code : "?") << '\t' << e.size << '\n';
  }
  return Error();
}

Error dumpSite(const std::string& path, const std::string& code) {
  common::Result<std::string> body = geodata::ReadEntry(path, code);
  if (!body) return body.error();
  geodata::GeoSite site;
  geodata::QuietProtobuf quiet;
  if (!site.ParseFromString(*body)) {
    return Error::Plain("entry " + code + " of " + path +
                        " is not a valid site entry");
  }
  std::string().swap(*body);
  std::cout << '[' << site.code() << "]\n";
  for (const geodata::Domain& d : site.domain()) {
    std::cout << ruletool::SiteRecordText(d) << '\n';
  }
  return Error();
}

Error dumpIP(const std::string& path, const std::string& code) {
  common::Result<std::string> body = geodata::ReadEntry(path, code);
  if (!body) return body.error();
  geodata::GeoIP ip;
  geodata::QuietProtobuf quiet;
  if (!ip.ParseFromString(*body)) {
    return Error::Plain("entry " + code + " of " + path +
                        " is not a valid IP entry");
  }
  std::string().swap(*body);
  std::cout << '[' << ip.code() << "]\n";
  for (const geodata::CIDR& c : ip.cidr()) {
    std::cout << ruletool::CIDRText(c) << '\n';
  }
  return Error();
}

Error raw(const std::string& path, const std::string& code) {
  common::Result<std::string> body = geodata::ReadEntry(path, code);
  if (!body) return body.error();
  std::string_view rest = *body;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Error::Plain(std::string("write: ") + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Reports a failure and gives the status it ends with.
int failed(const Error& e, int status) {
  std::cerr << "geodat: " << e.Text() << '\n';
  return status;
}

// Commands that build or show report every failure with status 1.
int done(const Error& e) { return !e.ok() ? failed(e, 1) : 0; }

// The inspecting commands report input they cannot use (arguments, the
// file) with status 2, and a failure of their own standard streams with 1.
int inspected(const Error& e, int status, const ruletool::LineReader* in,
              ruletool::Output& out) {
  if (!e.ok()) return failed(e, 2);
  out.Flush();
  if (in != nullptr && !in->error().ok()) return failed(in->error(), 1);
  if (!out.error().ok()) return failed(out.error(), 1);
  return status;
}

int run(const std::vector<std::string>& a) {
  if (a.size() == 1 && a[0] == "--version") {
    std::cout << "geodat " << common::Version() << "\n" << std::flush;
    return std::cout ? 0 : 1;
  }
  if (a.size() == 3 && a[0] == "site") return done(buildSite(a[1], a[2]));
  if (a.size() == 3 && a[0] == "ip") return done(buildIP(a[1], a[2]));
  if (a.size() == 2 && a[0] == "list") return done(list(a[1]));
  if (a.size() == 4 && a[0] == "dump" && a[1] == "site") {
    return done(dumpSite(a[2], a[3]));
  }
  if (a.size() == 4 && a[0] == "dump" && a[1] == "ip") {
    return done(dumpIP(a[2], a[3]));
  }
  if (a.size() == 3 && a[0] == "raw") return done(raw(a[1], a[2]));
  if (!a.empty() && a[0] == "match" && (a.size() == 3 ||
                                        (a.size() == 4 && a[1] == "--ip"))) {
    ruletool::LineReader in;
    ruletool::Output out;
    Error e = a.size() == 3 ? ruletool::MatchSite(a[1], a[2], in, out)
                            : ruletool::MatchIP(a[2], a[3], in, out);
    return inspected(e, 0, &in, out);
  }
  if (!a.empty() && a[0] == "lint" &&
      (a.size() == 2 || (a.size() == 3 && a[1] == "--json"))) {
    ruletool::Output out;
    common::Result<int> status = ruletool::Lint(a.back(), a.size() == 3, out);
    return inspected(status ? Error() : status.error(), status.value_or(0),
                     nullptr, out);
  }
  std::cerr << kUsage;
  return 2;
}

// An allocation that fails ends the run at once with a message of our own,
// wherever it happens, rather than with the runtime's abort.
[[noreturn]] void outOfMemory() {
  static constexpr char kText[] = "geodat: out of memory\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    outOfMemory();
  }
}
