// The checks of `geodat lint` on the records of one entry: what the rule
// engine skips or can never match, and what is legal there but surprising.
//
// REQUIRES: external synchronization.
#ifndef TOOLS_RECORD_CHECKS_H_
#define TOOLS_RECORD_CHECKS_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/geodata/geodat.h"
#include "tools/records.h"

namespace ruletool {

// The index of a finding about an entry as a whole.
inline constexpr int64_t kEntry = -1;

struct Finding {
  std::string code;
  int64_t index;  // the record's position in its entry, or kEntry
  bool error;     // else a warning
  std::string message;
  std::string record;  // in text form; "-" for an entry
};

// Findings in the order they were reported, those of one entry's records in
// record order.
class Linter {
 public:
  void Add(const std::string& code, int64_t index, bool error,
           std::string message, std::string record);

  // The records of one site-list entry.
  void Site(const std::string& code, const geodata::GeoSite& entry);
  // The networks of one IP-list entry, in entry order.
  void IP(const std::string& code, std::span<const Network> entry);

  const std::vector<Finding>& findings() const { return findings_; }
  bool errors() const { return errors_; }

 private:
  // Puts the findings from `from` on in record order.
  void sortFrom(size_t from);

  std::vector<Finding> findings_;
  bool errors_ = false;
};

}  // namespace ruletool

#endif  // TOOLS_RECORD_CHECKS_H_
