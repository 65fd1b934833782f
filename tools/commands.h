// The commands of the rule-data tool that inspect rule-data files for the
// people who write rule lists: which records match a name, and which records
// the rule engine skips or can never match.
#ifndef TOOLS_COMMANDS_H_
#define TOOLS_COMMANDS_H_

#include <string>

namespace geodat {

// A command's failure: its message for standard error and the exit status.
struct Failure {
  std::string text;
  int status = 1;
};

[[noreturn]] void Fail(const std::string& text, int status = 1);

// Reads names from standard input and writes, per name, the records of the
// entry `spec` ("CODE" or "CODE@attr@attr…") of site list `path` that match.
int MatchSite(const std::string& path, const std::string& spec);

// The same for addresses and the networks of an IP-list entry.
int MatchIP(const std::string& path, const std::string& code);

// Writes the findings of every entry of `path`; status 1 when one of them is
// an error. `path` "-" reads the file from standard input.
int Lint(const std::string& path, bool json);

}  // namespace geodat

#endif  // TOOLS_COMMANDS_H_
