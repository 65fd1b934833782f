/*
 * Turns a text source of "[CODE]" headers and content lines into a serialized site list or IP
 * list. Both builders take the same path: the source is read whole, readLines hands each header
 * and content line to callbacks that fill the list, a Linter goes over the finished entries, and
 * writeOut delivers the bytes. The line numbers in sourceLines grow in step with the list's
 * entries and records, which is how a finding is traced back to its line. A read or parse error
 * ends the build before OUT is opened; lint errors do so only under the strict option.
 */
#include "tools/source_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/net/ip.h"
#include "common/text/text.h"
#include "tools/record_checks.h"
#include "tools/records.h"
#include "tools/rule_file.h"

namespace ruletool {
namespace {

using common::Error;
using common::Result;

// Takes errno as it stands, so a message must be built before a cleanup call such as close or
// unlink can change it.
std::string errnoText() { return std::strerror(errno); }

// The whole of SOURCE: a failure to read any part of it (a directory, an
// I/O error) is an error, never an early end.
Result<std::string> readSource(const std::string& path) {
  if (path == "-") {
    // Sources are text; a bound keeps a runaway pipe from taking all memory.
    return ReadStandardInput(uint64_t{4} << 30, "geodat");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return common::Fail(Error::Plain("cannot open " + path + ": " + errnoText()));
  }
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    // Opening a directory for reading succeeds on Linux; it is this read that fails, with EISDIR,
    // so a directory given as SOURCE is reported below.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::Plain("cannot read " + path + ": " + errnoText());
      ::close(fd);
      return common::Fail(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Dropping the carriage return lets sources with CRLF line ends parse like any other. A line of
// blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits at runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  // The fields are views into `s` and last only as long as its text. Blanks at either end give no
  // empty field: " a  b " yields "a" and "b".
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

// Calls `section` for each "[CODE]" header and `line` for each content line
// inside an entry, with its 1-based line number.
template <typename Section, typename Line>
Error readLines(const std::string& name, std::string_view text,
                Section section, Line line) {
  int number = 0;
  bool inEntry = false;
  while (!text.empty()) {
    // Without a further line feed `nl` is npos: substr then takes all that is left and the text
    // becomes empty, so a last line with no line feed is still read.
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    std::string_view s = trim(raw);
    // Skipped lines have already been counted, which keeps reported numbers true to the source. A
    // '#' opens a comment only at the start of a line, and comments may hold bytes that are not
    // UTF-8, since that check comes later.
    if (s.empty() || s.front() == '#') continue;
    auto where = [&] { return name + ":" + std::to_string(number) + ": "; };
    if (!common::text::ValidUTF8(s)) {
      return Error::Plain(where() + "not valid UTF-8");
    }
    if (s.front() == '[') {
      // The size test refuses "[]", whose code would be empty. Blanks inside the brackets are kept
      // as part of the code.
      if (s.back() != ']' || s.size() < 3) {
        return Error::Plain(where() + "bad entry header");
      }
      std::string_view code = s.substr(1, s.size() - 2);
      if (code.size() > 127) {
        return Error::Plain(where() + "code longer than 127 bytes");
      }
      section(std::string(code), number);
      inEntry = true;
      continue;
    }
    // The builders' line callbacks rely on this check: they use the current entry's index, which
    // is -1 until a header has been seen.
    if (!inEntry) return Error::Plain(where() + "line outside an entry");
    // The callback answers with an error text, empty for success, and the place in the source is
    // put before it here.
    std::string err = line(s, number);
    if (!err.empty()) return Error::Plain(where() + err);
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

// Needs a trimmed line that is not empty, as readLines passes it, so that parts[0] exists. On an
// error the record may already stand half filled in `site`; the builder then gives up the whole
// list.
std::string parsePattern(std::string_view s, geodata::GeoSite& site) {
  std::vector<std::string_view> parts = fields(s);
  // The first colon ends the kind, so "regexp:a:b" has the value "a:b". A value cannot contain a
  // blank, because what follows one is read as an attribute.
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
    // A kind may also be given as a number, which lets a source hold types without a name here:
    // "7:seven.example" gets type 7. The number must fill the whole kind, so "7x", an empty kind
    // and a number too large for int are refused.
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
    // "@ads" becomes true, "@ads=false" false and "@ads=5" the integer 5. With no '=' the key is
    // everything after the '@'.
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
    // An empty value, trailing characters and an integer beyond 64 bits are all refused here.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) {
      return "attribute value must be true, false or an integer";
    }
    attr->set_int_value(n);
  }
  return "";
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
  // Filled from the last byte backwards, so the address ends up in network byte order. Bits of `v`
  // beyond the prefix are written as they are.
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
  // `lo` must not be above `hi`, because the unsigned hi - lo would wrap to a huge distance.
  // parseNetwork checks this before calling.
  const int width = v4 ? 32 : 128;
  const u128 max = v4 ? u128{0xFFFFFFFFu} : ~u128{0};
  while (true) {
    int k = 0;
    while (k < width && ((lo >> k) & 1) == 0) ++k;
    // A 128-bit value cannot be shifted by 128, yet the full IPv6 range needs a block of just that
    // size, hence the separate case.
    auto span = [](int k) { return k == 128 ? ~u128{0} : (u128{1} << k) - 1; };
    while (span(k) > hi - lo) --k;
    addCIDR(entry, lo, width - k, v4);
    // The end is tested before `lo` moves on. In a range up to the highest IPv6 address, the next
    // `lo` would wrap to 0 and the loop would start over.
    if (lo + span(k) >= hi || lo + span(k) == max) return;
    lo += span(k) + 1;
  }
}

// An IPv4-mapped address as the IPv4 address it carries: the rule engine
// matches such addresses as IPv4, never against IPv6 networks.
common::net::Addr unmapped(const common::net::Addr& a) {
  return a.Is4In6() ? a.Unmap() : a;
}

std::string parseNetwork(std::string_view s, geodata::GeoIP& entry) {
  // The line is already trimmed, so this finds inner blanks only; a range written with blanks
  // around its dash is refused too.
  if (s.find_first_of(" \t") != std::string_view::npos) {
    return "one network per line";
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    auto lo = common::net::ParseAddr(s.substr(0, dash));
    auto hi = common::net::ParseAddr(s.substr(dash + 1));
    // A zone is refused because a record holds only address bytes and a prefix length, and
    // dropping the zone silently would change what was written.
    if (!lo || !hi || !lo->zone().empty() || !hi->zone().empty()) {
      return "bad address range";
    }
    if (lo->Is4In6() && hi->Is4In6()) {
      lo = lo->Unmap();
      hi = hi->Unmap();
    } else if (lo->Is4In6() || hi->Is4In6()) {
      return "range from an IPv4-mapped address to another kind: write it "
             "as IPv4";
    }
    // The families must agree before the numbers are compared, since toInt gives values that can
    // be ordered only within one family.
    if (lo->Is4() != hi->Is4()) return "bad address range";
    if (toInt(*lo) > toInt(*hi)) return "range ends before it starts";
    addRange(entry, toInt(*lo), toInt(*hi), lo->Is4());
    return "";
  }
  if (s.find('/') != std::string_view::npos) {
    auto p = common::net::ParsePrefix(s);
    if (!p) return "bad prefix";
    if (p->addr.Is4In6() && p->bits >= 96) {
      addCIDR(entry, toInt(p->addr.Unmap()), p->bits - 96, true);
      return "";
    }
    addCIDR(entry, toInt(p->addr), p->bits, p->addr.Is4());
    return "";
  }
  auto a = common::net::ParseAddr(s);
  if (!a || !a->zone().empty()) return "bad address";
  const common::net::Addr u = unmapped(*a);
  // A single address is stored as a network whose prefix is the address's full length, after a
  // mapped one has been turned into IPv4.
  addCIDR(entry, toInt(u), u.BitLen(), u.Is4());
  return "";
}

// Entries in order of first appearance; a repeated header adds to its entry.
template <typename List, typename Entry>
Entry& entryFor(List& list, std::map<std::string, int>& index,
                const std::string& code) {
  // The current entry count is the index a new entry will get, so it is taken before add_entry.
  // For a known code try_emplace leaves the stored index alone.
  auto [it, added] = index.try_emplace(code, list.entry_size());
  if (added) list.add_entry()->set_code(code);
  return *list.mutable_entry(it->second);
}

// Where each entry and record came from.
struct sourceLines {
  std::vector<int> header;              // per entry: its first header line
  std::vector<std::vector<int>> lines;  // per entry: each record's line
};

// Reports lint's errors about what was built, with the line of each.
// Returns whether there was one.
bool warn(const std::string& name, const sourceLines& where,
          const std::vector<std::string>& codes, Linter& l, bool strict) {
  bool any = false;
  for (const Finding& f : l.findings()) {
    // Findings that are not errors are neither printed nor counted, so they cannot refuse a strict
    // build.
    if (!f.error) continue;
    any = true;
    // Repeated headers were merged into one entry, so a code occurs once and the first hit is the
    // right one. If none is found the line is reported as 0.
    size_t entry = 0;
    while (entry < codes.size() && codes[entry] != f.code) ++entry;
    int line = 0;
    if (entry < codes.size()) {
      // A finding's index counts records within its entry, so `lines` must hold exactly one number
      // for each record, in the same order.
      line = f.index == kEntry
                 ? where.header[entry]
                 : where.lines[entry][static_cast<size_t>(f.index)];
    }
    std::fprintf(stderr, "geodat: %s:%d: %s: %s (%s)\n", name.c_str(), line,
                 strict ? "error" : "warning", Escaped(f.message).c_str(),
                 f.index == kEntry ? ("[" + Escaped(f.code) + "]").c_str()
                                   : f.record.c_str());
  }
  return any;
}

void checkCode(Linter& l, const std::string& code) {
  // Filed as an error about the entry itself, so it is reported at the header's line and refuses
  // the build under the strict option.
  if (common::text::ToUpper(code) != code) {
    l.Add(code, kEntry, true,
          "code is not upper case: rules look codes up in upper case", "-");
  }
}

// Writes `bytes` whole to the open descriptor `fd`, named `name`.
Error writeStream(int fd, const std::string& name, const std::string& bytes) {
  // A write may take only part of the bytes, as pipes often do, so the loop goes on from where it
  // stopped. Empty `bytes` succeed without any write.
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied to keep a stale reason out of the
      // message.
      if (n == 0) errno = EIO;
      return Error::Plain("cannot write " + name + ": " + errnoText());
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

// Writes `bytes` to OUT: standard output for "-"; a terminal, pipe or other
// character device (/dev/stdout, a FIFO) as a stream, since such a file
// cannot be replaced; else a temporary file beside OUT, written, synced,
// read back and compared, then renamed over OUT, or over the file OUT
// links to, so that a link stays a link. On any failure the temporary file
// is removed and OUT left as it was.
Error writeOut(const std::string& given, const std::string& bytes) {
  if (given == "-") {
    // Data may still sit in the stdio buffer after fwrite, so a full disk or closed pipe may show
    // only at the flush.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      return Error::Plain("write: " + errnoText());
    }
    return Error();
  }
  std::string path = given;
  struct stat st;
  if (::stat(given.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Error::Plain("cannot write " + given + ": Is a directory");
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      const int fd = ::open(given.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return Error::Plain("cannot open " + given + ": " + errnoText());
      }
      Error e = writeStream(fd, given, bytes);
      // Some write errors are reported only by close. An earlier error is kept, since it is the
      // first cause.
      if (::close(fd) != 0 && e.ok()) {
        e = Error::Plain("cannot write " + given + ": " + errnoText());
      }
      return e;
    }
    if (!S_ISREG(st.st_mode)) {
      return Error::Plain("cannot write " + given + ": not a regular file");
    }
    struct stat link;
    if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // stat has followed the link, but rename would replace the link itself, so the path is
      // resolved through all links to the real file. realpath allocates the result, which is freed
      // once copied.
      char* target = ::realpath(given.c_str(), nullptr);
      if (target == nullptr) {
        return Error::Plain("cannot resolve " + given + ": " + errnoText());
      }
      path = target;
      std::free(target);
    }
  } else if (struct stat link;
             ::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to a file not built yet: the file it names is created, in the
    // link's own directory when the link is relative.
    std::string target(static_cast<size_t>(link.st_size) + 1, '\0');
    // readlink adds no terminating byte and cuts silently. The buffer is one byte larger than the
    // reported length, so a result that fills it means the link has changed and may be cut.
    const ssize_t n = ::readlink(given.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return Error::Plain("cannot resolve " + given + ": " + errnoText());
    }
    target.resize(static_cast<size_t>(n));
    const size_t slash = given.rfind('/');
    // A relative target counts from the link's directory: "out/a.dat" linking to "b.dat" means
    // "out/b.dat". If `given` has no slash, the link is in the working directory and the target
    // serves as it is.
    if (!target.starts_with('/') && slash != std::string::npos) {
      target = given.substr(0, slash + 1) + target;
    }
    path = target;
  }
  // The temporary file lies in the same directory because rename cannot move a file across file
  // systems. mkstemp puts the real name into `tmp`, which later messages and unlink calls use.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    return Error::Plain("cannot create " + tmp + ": " + errnoText());
  }
  // Builds the message first, while errno still tells of the failed step, and only then cleans up.
  // It may be used only while `fd` is open.
  auto fail = [&](std::string what) {
    Error e = Error::Plain(what + ": " + errnoText());
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (Error e = writeStream(fd, tmp, bytes); !e.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::fsync(fd) != 0) return fail("cannot write " + tmp);
  // The file as it lies on disk must be what was built.
  std::string back;
  char buf[1 << 16];
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("cannot read " + tmp);
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + tmp);
    if (n == 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  if (back != bytes) {
    // No system call has failed at this point, so errno is set for the message that `fail` builds.
    errno = EIO;
    return fail(tmp + " reads back differently");
  }
  // Created private; a rule-data file is for everyone to read.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can be read only by setting it, hence the two umask calls. With a mask of 022 the
  // mode becomes 0644.
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail("cannot chmod " + tmp);
  // `fail` is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    Error e = Error::Plain("cannot write " + tmp + ": " + errnoText());
    ::unlink(tmp.c_str());
    return e;
  }
  // The last step that can fail: rename swaps the name in one go, so a reader opening the path
  // finds the old file or the new one, never a partial one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::Plain("cannot rename " + tmp + " to " + path + ": " +
                           errnoText());
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

std::string sourceName(const std::string& source) {
  return source == "-" ? std::string("standard input") : source;
}

}  // namespace

Error BuildSite(const std::string& source, const std::string& out,
                const BuildOptions& options) {
  Result<std::string> text = readSource(source);
  if (!text) return text.error();
  const std::string name = sourceName(source);
  geodata::GeoSiteList list;
  std::map<std::string, int> index;
  sourceLines where;
  int current = -1;
  Error e = readLines(
      name, *text,
      [&](const std::string& code, int line) {
        entryFor<geodata::GeoSiteList, geodata::GeoSite>(list, index, code);
        current = index[code];
        // The index equals the number of headers only for a code just added. A repeated header
        // keeps its first line number, and its records join the earlier ones.
        if (static_cast<size_t>(current) == where.header.size()) {
          where.header.push_back(line);
          where.lines.emplace_back();
        }
      },
      [&](std::string_view s, int line) {
        where.lines[static_cast<size_t>(current)].push_back(line);
        // Each content line adds one record, so the single line number pushed above keeps both
        // lists equally long.
        return parsePattern(s, *list.mutable_entry(current));
      });
  if (!e.ok()) return e;
  // Swapping with an empty string gives the memory back, which clear() need not do. The list holds
  // its own copies of codes and values, so nothing refers to the text any more.
  std::string().swap(*text);

  Linter l;
  std::vector<std::string> codes;
  for (const geodata::GeoSite& site : list.entry()) {
    codes.push_back(site.code());
    checkCode(l, site.code());
    l.Site(site.code(), site);
  }
  // warn comes first in the condition so that its messages are printed with or without the strict
  // option. Without it, the records complained of are still written.
  if (warn(name, where, codes, l, options.strict) && options.strict) {
    return Error::Plain(name + ": refused: records the rule engine skips or "
                               "can never match (see above)");
  }
  return writeOut(out, list.SerializeAsString());
}

Error BuildIP(const std::string& source, const std::string& out,
              const BuildOptions& options) {
  Result<std::string> text = readSource(source);
  if (!text) return text.error();
  const std::string name = sourceName(source);
  geodata::GeoIPList list;
  std::map<std::string, int> index;
  sourceLines where;
  int current = -1;
  Error e = readLines(
      name, *text,
      [&](const std::string& code, int line) {
        entryFor<geodata::GeoIPList, geodata::GeoIP>(list, index, code);
        current = index[code];
        if (static_cast<size_t>(current) == where.header.size()) {
          where.header.push_back(line);
          where.lines.emplace_back();
        }
      },
      [&](std::string_view s, int line) {
        geodata::GeoIP& entry = *list.mutable_entry(current);
        const int before = entry.cidr_size();
        std::string err = parseNetwork(s, entry);
        // A range may stand for many networks, all of its line.
        for (int k = before; k < entry.cidr_size(); ++k) {
          where.lines[static_cast<size_t>(current)].push_back(line);
        }
        return err;
      });
  if (!e.ok()) return e;
  std::string().swap(*text);

  Linter l;
  std::vector<std::string> codes;
  for (const geodata::GeoIP& ip : list.entry()) {
    codes.push_back(ip.code());
    checkCode(l, ip.code());
    std::vector<Network> networks;
    // The networks keep the order of the entry's records, so an index in a finding also fits
    // `where.lines`.
    for (const geodata::CIDR& c : ip.cidr()) {
      networks.push_back(NetworkOf(c.ip(), c.prefix()));
    }
    l.IP(ip.code(), networks);
  }
  if (warn(name, where, codes, l, options.strict) && options.strict) {
    return Error::Plain(name + ": refused: networks the rule engine skips or "
                               "can never match (see above)");
  }
  return writeOut(out, list.SerializeAsString());
}

}  // namespace ruletool
