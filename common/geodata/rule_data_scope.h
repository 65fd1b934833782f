// Rule-data files as one query reads them.
//
// While a RuleDataScope is alive, every check and load of a rule-data file
// made on the thread that created it (the check while rules are parsed, the
// loads while matchers are built) reads the file through one open
// descriptor, and each code is looked up in a file once. A query that refers
// to a file in many rules thus opens it once and scans it once for each
// code. Files are seen with the length they had when the scope first opened
// them: one that grows reads as it was, one that shrinks fails the reads
// that meet the missing bytes as a short file does. The files are closed
// when the scope ends.
//
// Without a scope, every check and load opens, reads and closes its file.
//
// REQUIRES: a scope is used by the thread that made it only, and scopes on
// one thread end in the reverse order of their creation.
#ifndef COMMON_GEODATA_RULE_DATA_SCOPE_H_
#define COMMON_GEODATA_RULE_DATA_SCOPE_H_

#include <memory>

namespace geodata {

class RuleDataScope {
 public:
  RuleDataScope();
  ~RuleDataScope();
  RuleDataScope(const RuleDataScope&) = delete;
  RuleDataScope& operator=(const RuleDataScope&) = delete;

  struct files;  // the files opened in the scope, by name

 private:
  std::unique_ptr<files> files_;
  files* outer_;  // the scope that was current before this one
};

}  // namespace geodata

#endif  // COMMON_GEODATA_RULE_DATA_SCOPE_H_
