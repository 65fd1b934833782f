// geodat: builds site-list and IP-list files from text, and inspects them.
//
//   geodat site [--strict] SOURCE OUT   write a site list from SOURCE
//   geodat ip [--strict] SOURCE OUT     write an IP list from SOURCE
//   geodat list FILE            print each entry's code and body size
//   geodat dump site|ip FILE CODE
//                               print one entry in the source format
//   geodat raw FILE CODE        write one entry's body bytes to stdout
//   geodat match [--ip] FILE CODE[@attr...]
//                               the records that match each name on stdin
//   geodat lint [--json] FILE   what the rule engine skips or never matches
//   geodat explain [QUERY]      why wayvane answers a query as it does
//   geodat --version            print the release this program belongs to
//
// The source format is described in tools/README.md. "-" stands for
// standard input as FILE, SOURCE and QUERY, and for standard output as OUT.
// Exit status: 0 on success, 1 on a failure (reported on standard error),
// 2 on wrong usage, on input that match and lint cannot use, and when
// memory runs out.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/text/text.h"
#include "common/version/version.h"
#include "tools/explain.h"
#include "tools/lint.h"
#include "tools/match.h"
#include "tools/records.h"
#include "tools/rule_file.h"
#include "tools/source_build.h"
#include "tools/streams.h"


namespace {

constexpr const char* kUsage =
    "usage: geodat site [--strict] SOURCE OUT\n"
    "       geodat ip [--strict] SOURCE OUT\n"
    "       geodat list FILE\n"
    "       geodat dump site|ip FILE CODE\n"
    "       geodat raw FILE CODE\n"
    "       geodat match [--ip] FILE CODE[@attr...]   (names on stdin)\n"
    "       geodat lint [--json] FILE\n"
    "       geodat explain [QUERY]\n"
    "       geodat --help | --version\n"
    "\"-\" is standard input for FILE, SOURCE and QUERY, standard output for "
    "OUT.\n";

using common::Error;
using ruletool::ListKind;
using ruletool::Output;
using ruletool::RuleFile;

// Opens FILE for a command that shows one entry of it.
common::Result<RuleFile> openKind(const std::string& path, ListKind want) {
  common::Result<RuleFile> file = RuleFile::Open(path);
  if (!file) return file;
  if (Error e = file->Require(want); !e.ok()) return common::Fail(e);
  return file;
}

Error list(const std::string& path, Output& out) {
  common::Result<RuleFile> file = RuleFile::Open(path);
  if (!file) return file.error();
  common::Result<geodata::EntryReader> reader = file->Reader();
  if (!reader) return Error::Plain(ruletool::Describe(reader.error()));
  while (!out.failed()) {
    common::Result<geodata::EntryInfo> e = reader->Next();
    if (!e) {
      if (e.error() == common::ErrEOF()) break;
      return Error::Plain(ruletool::Describe(e.error()));
    }
    std::string& o = out.text();
    if (e->findable) {
      ruletool::AppendEscaped(o, e->code);
    } else {
      o += '?';
    }
    o += '\t';
    o += std::to_string(e->size);
    o += '\n';
    out.MaybeFlush();
  }
  return Error();
}

Error dumpSite(const std::string& path, const std::string& given,
               Output& out) {
  const std::string code = common::text::ToUpper(given);
  common::Result<RuleFile> file = openKind(path, ListKind::kSite);
  if (!file) return file.error();
  common::Result<std::string> body = file->Body(code, ListKind::kSite);
  if (!body) return body.error();
  geodata::GeoSite site;
  geodata::QuietProtobuf quiet;
  if (!site.ParseFromString(*body)) {
    return Error::Plain("entry " + code + " of " + file->name() +
                        " is not a valid site entry");
  }
  std::string().swap(*body);
  std::string& o = out.text();
  o += '[';
  ruletool::AppendEscaped(o, site.code());
  o += "]\n";
  for (const geodata::Domain& d : site.domain()) {
    if (out.failed()) break;
    out.text() += ruletool::SiteRecordText(d);
    out.text() += '\n';
    out.MaybeFlush();
  }
  return Error();
}

Error dumpIP(const std::string& path, const std::string& given, Output& out) {
  const std::string code = common::text::ToUpper(given);
  common::Result<RuleFile> file = openKind(path, ListKind::kIP);
  if (!file) return file.error();
  common::Result<std::string> body = file->Body(code, ListKind::kIP);
  if (!body) return body.error();
  geodata::GeoIP ip;
  geodata::QuietProtobuf quiet;
  if (!ip.ParseFromString(*body)) {
    return Error::Plain("entry " + code + " of " + file->name() +
                        " is not a valid IP entry");
  }
  std::string().swap(*body);
  std::string& o = out.text();
  o += '[';
  ruletool::AppendEscaped(o, ip.code());
  o += "]\n";
  for (const geodata::CIDR& c : ip.cidr()) {
    if (out.failed()) break;
    out.text() += ruletool::CIDRText(c);
    out.text() += '\n';
    out.MaybeFlush();
  }
  return Error();
}

Error raw(const std::string& path, const std::string& given, Output& out) {
  common::Result<RuleFile> file = RuleFile::Open(path);
  if (!file) return file.error();
  common::Result<std::string> body =
      file->Body(common::text::ToUpper(given));
  if (!body) return body.error();
  out.text() = std::move(*body);
  return Error();
}

// Reports a failure, in a rule author's words (no engine origin), and
// gives the status it ends with.
int failed(const Error& e, int status) {
  std::fprintf(stderr, "geodat: %s\n", ruletool::Describe(e).c_str());
  return status;
}

// The end of a command that writes to standard output: its own failure
// with `status`, else a failure of its standard streams with 1.
int finish(const Error& e, int status, int ok, const ruletool::LineReader* in,
           Output& out) {
  if (!e.ok()) return failed(e, status);
  out.Flush();
  if (in != nullptr && !in->error().ok()) return failed(in->error(), 1);
  if (!out.error().ok()) return failed(out.error(), 1);
  return ok;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Splits off the one flag a command may take.
bool takeFlag(std::vector<std::string>& a, std::string_view flag) {
  if (a.size() > 1 && a[1] == flag) {
    a.erase(a.begin() + 1);
    return true;
  }
  return false;
}

// An operand that looks like an option ("geodat site in.txt --strict") is
// wrong usage, never a file name; "-" alone is standard input or output.
bool isOption(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

int run(std::vector<std::string> a) {
  // "geodat CMD --help" asks for the usage as "geodat --help" does.
  if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) a.erase(a.begin());
  if (a.size() == 1 && (a[0] == "--help" || a[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout)
               ? 0
               : failed(Error::Plain(std::string("write: ") +
                                     std::strerror(errno)),
                        1);
  }
  if (a.size() == 1 && a[0] == "--version") {
    std::string line = "geodat " + std::string(common::Version()) + "\n";
    std::fputs(line.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout)
               ? 0
               : failed(Error::Plain(std::string("write: ") +
                                     std::strerror(errno)),
                        1);
  }
  if (a.empty()) return usage();
  const std::string cmd = a[0];
  Output out;
  if (cmd == "site" || cmd == "ip") {
    ruletool::BuildOptions options;
    options.strict = takeFlag(a, "--strict");
    if (a.size() != 3 || isOption(a[1]) || isOption(a[2])) return usage();
    Error e = cmd == "site" ? ruletool::BuildSite(a[1], a[2], options)
                            : ruletool::BuildIP(a[1], a[2], options);
    return e.ok() ? 0 : failed(e, 1);
  }
  if (cmd == "list" && a.size() == 2 && !isOption(a[1])) {
    return finish(list(a[1], out), 1, 0, nullptr, out);
  }
  if (cmd == "dump" && a.size() == 4 && (a[1] == "site" || a[1] == "ip") &&
      !isOption(a[2])) {
    Error e = a[1] == "site" ? dumpSite(a[2], a[3], out)
                             : dumpIP(a[2], a[3], out);
    return finish(e, 1, 0, nullptr, out);
  }
  if (cmd == "raw" && a.size() == 3 && !isOption(a[1])) {
    return finish(raw(a[1], a[2], out), 1, 0, nullptr, out);
  }
  if (cmd == "match") {
    const bool ip = takeFlag(a, "--ip");
    if (a.size() != 3 || isOption(a[1])) return usage();
    ruletool::LineReader in;
    Error e = ip ? ruletool::MatchIP(a[1], a[2], in, out)
                 : ruletool::MatchSite(a[1], a[2], in, out);
    return finish(e, 2, 0, &in, out);
  }
  if (cmd == "lint") {
    const bool json = takeFlag(a, "--json");
    if (a.size() != 2 || isOption(a[1])) return usage();
    common::Result<int> status = ruletool::Lint(a[1], json, out);
    return finish(status ? Error() : status.error(), 2, status.value_or(0),
                  nullptr, out);
  }
  if (cmd == "explain" && a.size() <= 2 && (a.size() < 2 || !isOption(a[1]))) {
    return ruletool::Explain(a.size() == 2 ? a[1] : "-", out);
  }
  return usage();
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
  // A reader that has gone is a failed write, reported as one.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(outOfMemory);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(std::move(args));
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    outOfMemory();
  }
}
