// A rule-data file as the tool's commands open it: named by its path, or
// read whole from standard input ("-"); checked to its end before a command
// answers from it, and told apart as a site list or an IP list.
//
// Failures read as a rule author reads them: the file, the entry and what
// is wrong ("no entry ADS in my.dat", "notes.txt: not a rule-data file"),
// never the engine's internal origin. REQUIRES: external synchronization.
#ifndef TOOLS_RULE_FILE_H_
#define TOOLS_RULE_FILE_H_

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat_file.h"

namespace ruletool {

// The text of `e` and its causes, " > " between them, without origins.
std::string Describe(const common::Error& e);

// What the first record of a file's entries says it is; kUnknown for a file
// whose entries hold no record at all (an empty file, say), which either
// kind may be.
enum class ListKind { kUnknown, kSite, kIP };

// "site list" or "IP list"; "rule-data file" for kUnknown.
std::string_view KindText(ListKind kind);

class RuleFile {
 public:
  // Opens `path`, or reads standard input whole for "-" (at most
  // geodata::MaxEntryBytes() bytes), and walks every top-level record:
  // a file whose records do not parse is "not a rule-data file".
  static common::Result<RuleFile> Open(const std::string& path);

  RuleFile(RuleFile&&) = default;
  RuleFile& operator=(RuleFile&&) = default;

  // The name failures use: the path, or "standard input".
  const std::string& name() const { return name_; }
  ListKind kind() const { return kind_; }

  // Fails, naming the kind found, unless the file may be of `want`.
  common::Error Require(ListKind want) const;

  // A reader from the first record on.
  common::Result<geodata::EntryReader> Reader() const;

  // The body of the entry the rule engine finds for `code` (as given; the
  // caller upper-cases it): "no entry CODE in FILE" when there is none.
  // With `want` set, an entry whose records are of the other kind fails,
  // naming the kind it holds.
  common::Result<std::string> Body(std::string_view code,
                                   ListKind want = ListKind::kUnknown) const;

 private:
  RuleFile() = default;
  std::string path_;   // empty for standard input
  std::string bytes_;  // standard input's bytes
  std::string name_;
  ListKind kind_ = ListKind::kUnknown;
};

// Standard input whole, at most `limit` bytes; `what` names the command in
// the failure for more.
common::Result<std::string> ReadStandardInput(uint64_t limit,
                                              std::string_view what);

}  // namespace ruletool

#endif  // TOOLS_RULE_FILE_H_
