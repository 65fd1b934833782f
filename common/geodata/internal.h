// Private operations of the rule engine, shared by its sources and tests.
// Nothing outside common/geodata includes this header but its tests, fuzz
// targets and benchmarks.
#ifndef COMMON_GEODATA_INTERNAL_H_
#define COMMON_GEODATA_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"
#include "common/geodata/domain_registry.h"
#include "common/geodata/ip_matcher.h"
#include "common/net/prefix_set.h"
#include "common/geodata/strmatcher/valuematcher_mph.h"

namespace geodata {

// The origin of every chained error the engine makes.
inline constexpr std::string_view kOrigin = "common/geodata";

// A chained error of the engine: the parts concatenated (texts as they are,
// numbers in decimal, errors by their text).
template <typename... Parts>
common::Error newError(const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...));
}

// ---- Rule-data store (geodat_loader.cc, site_decoder.cc) ----
//
// A rule-data file is a plain sequence of top-level records: a one-byte tag,
// a varint body length L and L body bytes. An entry is found by a linear scan
// that looks only at the first n + 2 bytes of each body (the code field) and
// skips the rest unread. checkFile, loadIP and loadSite read the file through
// a read-only mapping, which a RuleDataScope (rule_data_scope.h) shares among
// the calls on its thread, with each code's lookup; without a scope each call
// maps its file and releases it before it returns. A file that cannot be
// mapped, or that shrinks under its mapping, is read through a 64 KiB buffer
// as the reader-based operations below do, with the same results. Every
// operation here is safe for concurrent use: a call shares its mapping only
// with calls on the same thread.

// Confirms that `file` opens and holds an entry with `code`, reading none of
// the entry. Fails with "failed to open " + file or "failed to check code " +
// code + " from " + file, the open or search failure as cause.
common::Error checkFile(std::string_view file, std::string_view code);

// The `cidr` list of one entry of an IP-list file.
common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code);

// The names a probe-directed build will be asked, and the test of whether a
// site record could match one of them. Admission is a superset of matching:
// the matchers built from what it admits still decide, so it may admit more
// but never less. Immutable after construction; safe for concurrent use.
class domainProbe {
 public:
  explicit domainProbe(std::span<const std::string> names);

  // Whether a record of `type` with the `value` as stored (not yet
  // lower-cased) could match a name: a full or domain value whose
  // lower-cased form ends some name (every key the perfect-hash group makes
  // of it, a leading dot's included, is then a suffix of a name that it
  // matches), a keyword whose symbols occur in some name's (an empty one
  // always), and any value of another type, which the receiver judges.
  // Full and domain values of MphMatcherGroup::kHugePattern bytes or more
  // are admitted too, so that the group fails on them as it would unfiltered.
  // `ascii` says that the caller has found the value ASCII.
  bool admits(int32_t type, std::string_view value, bool ascii = false) const {
    // Most records of a list are longer than any name or end in a byte that
    // no name ends in: one bit test, without a branch on either (lengths and
    // last bytes vary too much for branches to be predicted), turns them
    // away before any loop. The empty value looks up byte 0, which is in the
    // set.
    if ((type == kDomain || type == kFull) && ascii) {
      const size_t n = value.size();
      uint8_t last = n != 0 ? static_cast<uint8_t>(value[n - 1]) : 0;
      last = static_cast<uint8_t>(last | ((last - 'A' < 26u) << 5));
      const bool maybe =
          ((lastBytes_[last >> 6] >> (last & 63)) & 1) & (n <= longest_);
      const bool huge = n >= strmatcher::MphMatcherGroup::kHugePattern;
      if (!(maybe | huge)) return false;
    }
    return admitsAny(type, value, ascii);
  }

  // Whether the regular expression's prefilter lets some name through.
  bool admitsRegex(std::string_view expression) const;

  std::span<const std::string> names() const { return names_; }

 private:
  bool admitsAny(int32_t type, std::string_view value, bool ascii) const;
  bool admitsSuffix(std::string_view value, bool ascii) const;
  bool admitsKeyword(std::string_view value, bool ascii) const;

  std::vector<std::string> names_;
  std::vector<std::string> symbols_;  // each name in the automaton's alphabet
  size_t longest_ = 0;
  // The last bytes of the names, and byte 0 for the empty value, as a set.
  uint64_t lastBytes_[4] = {1};
};

// What a probe-directed load drops: the probe, and the number of records
// that passed the attribute filter and not the probe. REQUIRES: external
// synchronization.
struct siteFilter {
  const domainProbe* probe = nullptr;
  uint64_t dropped = 0;
};

// Called once per accepted domain record of a site entry, in file order, with
// the record's type value and a view of its value bytes that is valid only
// during the call.
using SiteCallback = std::function<void(int32_t type, std::string_view value)>;

// Called once, before the first record, with the byte length of the entry's
// body: an upper bound of the value bytes that follow, so that a receiver
// can make room for them at once.
using SiteSizeHint = std::function<void(uint64_t bodyBytes)>;

// Streams the domain records of one site-list entry that carry every
// attribute of `attrs` (names separated by "@"; empty for no filter).
// With `filter`, only records its probe admits reach the callback.
common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback,
                       const SiteSizeHint& sizeHint = nullptr,
                       siteFilter* filter = nullptr);

// The body bytes of one entry, read whole.
common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code);

// The size of the scan buffer, which also bounds the windows of loadSite.
inline constexpr size_t kReadBufferSize = 64 << 10;

// The longest entry body a load reads: about eighty times the largest entry
// of real lists. A longer one fails the load with "entry too large: " and
// its length before anything of that size is allocated or read.
inline constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;

// Where a bufReader gets its bytes. REQUIRES: external synchronization.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to `n` bytes into `p`; 0 means end of input.
  virtual common::Result<size_t> read(char* p, size_t n) = 0;
  // Moves forward by `n` bytes without reading them. Returns false when the
  // source cannot, and the reader then reads through. Moving past the end is
  // allowed: the next read reports the end.
  virtual bool skip(uint64_t n) { return false; }
};

// An in-memory source; the bytes must outlive it.
class memorySource : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  common::Result<size_t> read(char* p, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  std::string_view data_;
};

// A read buffer of fixed capacity in front of a byteSource. End of input is
// common::ErrEOF(); other read failures are the source's, unchanged.
// REQUIRES: external synchronization.
class bufReader {
 public:
  explicit bufReader(byteSource& src, size_t capacity = kReadBufferSize);

  size_t capacity() const { return cap_; }

  // The bytes buffered and not yet consumed.
  std::string_view buffered() const {
    return std::string_view(buf_.get() + r_, w_ - r_);
  }

  // Buffers at least `n` bytes (n <= capacity) without consuming any. At the
  // end of input returns ErrEOF with whatever arrived still buffered.
  common::Error fill(size_t n);

  // One byte, consumed.
  common::Result<uint8_t> readByte();

  // Consumes `n` bytes unread; ErrEOF when the input ends first.
  common::Error discard(uint64_t n);

  // Reads exactly `n` bytes into `p`; ErrUnexpectedEOF when the input ends
  // first, even before the first byte.
  common::Error readFull(char* p, size_t n);

 private:
  byteSource& src_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of buffered bytes
};

// One unsigned base-128 varint of at most ten bytes; "varint overflow" when
// the tenth byte is above 1. Read failures, end of input included, pass
// through unchanged.
common::Result<uint64_t> decodeVarint(bufReader& r);

// Finds the first entry whose body starts with the code field `code` and
// returns its body length L, leaving `r` on the body's first byte. A missing
// code ends in ErrEOF. `size` is the file's size, which bounds L.
common::Result<uint64_t> seek(bufReader& r, std::string_view code,
                              uint64_t size);

// Where seek found an entry in bytes held in memory: the body's offset and
// length.
struct entrySpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// seek over the bytes of a whole file held in memory (a mapping), with the
// same results and failures as seek through a reader of kReadBufferSize
// bytes over the same file.
common::Result<entrySpan> seekIn(std::string_view data, std::string_view code,
                                 uint64_t size);

// seek, then, when `wantBody` is set, the whole body (empty otherwise).
common::Result<std::string> find(bufReader& r, std::string_view code,
                                 bool wantBody, uint64_t size);
common::Result<std::string> find(byteSource& src, std::string_view code,
                                 bool wantBody, uint64_t size);

// loadSite over an already open source, for files that do not come from the
// asset directory; `file` names it in error messages.
common::Error loadSiteFrom(bufReader& r, uint64_t size, std::string_view file,
                           std::string_view code, std::string_view attrs,
                           const SiteCallback& callback,
                           const SiteSizeHint& sizeHint = nullptr,
                           siteFilter* filter = nullptr);

// One wire-format field as consumeField found it. `bytes` (wire type 2) is a
// view into the input.
struct wireField {
  uint32_t number = 0;
  uint32_t wireType = 0;
  std::string_view bytes;
  uint64_t varint = 0;
  size_t length = 0;  // tag and value together
};

// Reads the field at the start of `in`. A field that runs past the end of
// `in` fails with ErrUnexpectedEOF; a number above 536,870,911 with "invalid
// field number N"; malformed wire data with a plain wire-format error. Groups
// are skipped whole.
common::Result<wireField> consumeField(std::string_view in);

// The key of one Attribute record (empty when it has none).
common::Result<std::string_view> decodeAttributeKey(std::string_view in);

// The type and value of one Domain record. Sets has[i] for every want[i]
// among the record's attribute keys, after clearing all marks.
struct domainRecord {
  int32_t type = 0;
  std::string_view value;
};
common::Result<domainRecord> decodeDomain(std::string_view in,
                                          const std::vector<std::string>& want,
                                          std::vector<uint8_t>& has);

// Decodes the body of one site entry window by window and hands on every
// domain record that carries all wanted attributes. Keeps nothing between
// windows but the filter and its marks. REQUIRES: external synchronization.
class siteDecoder {
 public:
  // With `filter`, records that its probe does not admit are decoded and
  // checked as any other, and counted there instead of being handed on.
  siteDecoder(std::vector<std::string> want, const SiteCallback& fn,
              siteFilter* filter = nullptr);

  // Consumes the whole fields at the start of `window` and returns how many
  // bytes they take. With `partial` set the entry continues past the window,
  // and a field cut by its end is left for the next window; otherwise such a
  // field fails with ErrUnexpectedEOF.
  common::Result<size_t> decode(std::string_view window, bool partial);

 private:
  std::vector<std::string> want_;
  std::vector<uint8_t> has_;
  const SiteCallback& fn_;
  siteFilter* filter_;
};

// A decoder for the filter text `attrs` (names separated by "@"; empty for
// none). `fn` and `filter` must outlive the decoder.
siteDecoder newSiteDecoder(std::string_view attrs, const SiteCallback& fn,
                           siteFilter* filter = nullptr);

// The error returned for every invalid UTF-8 string field.
const common::Error& errInvalidUTF8();

// ---- IP rules, sets and matchers (rule_parser_ip.cc, ip_matcher.cc,
// ip_registry.cc) ----

// The text after a file-reference prefix ("file:code", the code optionally
// led by "!" marks); `reverse` is the negation found before the prefix.
common::Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse);

// One network in CIDR notation (or a single address).
common::Result<CIDRRule> parseCustomIPRule(std::string_view text,
                                           bool reverse);
common::Result<CIDR> parseCIDR(std::string_view text);

// The cache key of a set of IP-list references: the distinct file:code
// pairs, sorted, each followed by ",".
std::string buildGeoIPRulesKey(std::span<const GeoIPRule> rules);

// A source of CIDR records: calls `add` once per record and returns an
// error to abandon the build.
using CIDRAdd = std::function<void(const CIDR&)>;
using CIDRSource = std::function<common::Error(const CIDRAdd& add)>;

// Collects the networks of one IPSet. A record whose address is neither 4
// nor 16 bytes long, or whose prefix is longer than its family, is skipped
// with an Error log record; its bytes are formatted only when the log keeps
// the record.
//
// Given probes (addresses of 4 or 16 bytes, as IP matchers take them), the
// builder keeps only networks that contain a probe, and besides them the
// first valid network of each family: a matcher answers false for a family
// its set holds no network of, inverted or not, so a family the unfiltered
// set has networks of must not be empty in the filtered one. The filtered
// set then tells for every probe what the unfiltered set tells, and is fit
// to be asked about the probes only. Without probes every valid network is
// kept. REQUIRES: external synchronization.
class ipSetBuilder {
 public:
  explicit ipSetBuilder(std::span<const std::string> probes = {});

  void add(std::string_view ip, uint32_t prefix);
  common::Result<std::shared_ptr<const IPSet>> finish();

 private:
  friend struct ipSetSink;

  std::unique_ptr<common::net::IPv4SetBuilder> b4_;
  std::unique_ptr<common::net::IPv6SetBuilder> b6_;
  bool filter_;
  std::vector<uint32_t> probes4_;
  std::vector<common::net::Uint128> probes6_;
  bool kept4_ = false;  // a network of the family went into the set
  bool kept6_ = false;
};

// The networks of a body in a list, as decodeIPEntry hands them on.
struct cidrRecords {
  std::vector<std::pair<std::string, uint32_t>> list;
  void add(std::string_view ip, uint32_t prefix) {
    list.emplace_back(std::string(ip), prefix);
  }
};

// Hands every network of one GeoIP body to `out`, in order, exactly as the
// protobuf runtime's parse of the body lists them. False when the runtime
// refuses the body (networks handed on before then are to be dropped).
bool decodeIPEntry(std::string_view body, ipSetBuilder& out);
bool decodeIPEntry(std::string_view body, cidrRecords& out);

// decodeIPEntry over one entry of an IP-list file; fails as loadIP does.
common::Error streamIPEntry(std::string_view file, std::string_view code,
                            ipSetBuilder& out);

// Builds a set from whatever `source` supplies; invalid records are skipped
// with an Error log record.
common::Result<std::shared_ptr<const IPSet>> createFrom(
    const CIDRSource& source);

// Groups `rules` by kind and inversion and compiles each group into one
// prefix-set test. With `probes`, every set is built for those addresses
// only (see ipSetBuilder).
common::Result<std::unique_ptr<IPMatcher>> buildOptimizedIPMatcher(
    IPSetFactory& factory, std::span<const IPRule> rules,
    std::span<const std::string> probes = {});

// ---- Domain rules and matchers (rule_parser.cc, domain_matcher.cc,
// domain_registry.cc) ----

// The text after a file-reference prefix: "file:code" optionally followed by
// "@attr" parts. Checks that the file holds the code, unless `checked`
// already holds the pair (the file's length, ":", the file, the code), which
// a successful check adds to it.
common::Result<GeoSiteRule> parseGeoSiteRule(
    std::string_view text, std::unordered_set<std::string>* checked = nullptr);

// A pattern written in a rule, with or without a kind prefix.
common::Result<Domain> parseCustomDomainRule(std::string_view text,
                                             Domain_Type defaultType);

// Regular expressions compiled during one build, by source text, with the
// outcome of their compilation: a list that repeats an expression compiles
// it once, and its entries share the one matcher.
using regexCache =
    std::map<std::string, common::Result<std::shared_ptr<const strmatcher::Matcher>>,
             std::less<>>;

// The string matcher for one Domain; fails with "domain must not be nil",
// "unknown domain type: " + type, or the regular expression's compile error.
// With `regexes`, an expression seen before is taken from there.
common::Result<std::shared_ptr<const strmatcher::Matcher>> parseDomain(
    const Domain* domain, regexCache* regexes = nullptr);

// The cache key of a domain list; empty when the list references no site
// list and so is not cached.
std::string buildDomainRulesKey(std::span<const DomainRule> rules);

// Streams the patterns of one site-list reference into `add`; records that
// cannot become a matcher are logged and skipped.
// When `addPattern` is given, records of the kinds Full, Domain and Substr
// skip the matcher objects: they arrive there with the matcher kind and the
// pattern, lower-cased as parseDomain would for Substr, as stored for Full
// and Domain (whose receiver, the perfect-hash group, lower-cases them).
using MatcherAdd =
    std::function<void(std::shared_ptr<const strmatcher::Matcher> matcher)>;
using PatternAdd =
    std::function<void(strmatcher::Type kind, std::string_view pattern)>;
// With `probe`, only records it admits are made into matchers or added.
common::Error loadSiteMatchers(const GeoSiteRule& rule, const MatcherAdd& add,
                               const PatternAdd& addPattern = nullptr,
                               const SiteSizeHint& sizeHint = nullptr,
                               const domainProbe* probe = nullptr,
                               regexCache* regexes = nullptr);

// What the factory compiles a list into and caches.
class mphDomainMatcher final : public DomainMatcher {
 public:
  bool MatchAny(std::string_view name) const override {
    return matcher_.MatchAny(name);
  }
  strmatcher::MphValueMatcher& matcher() { return matcher_; }
  const strmatcher::MphValueMatcher& matcher() const { return matcher_; }

 private:
  strmatcher::MphValueMatcher matcher_;
};

std::shared_ptr<MphDomainMatcherFactory> newDomainMatcherFactory();
std::unique_ptr<DomainRegistry> newDomainRegistry(
    std::shared_ptr<DomainMatcherFactory> factory);

// 16 random bytes laid out as a version-4 identifier: the key under which
// both registries keep what they built. Stops the process when the random
// source fails.
std::string newUUIDv4();

// ---- end of domain rules and matchers ----

}  // namespace geodata

#endif  // COMMON_GEODATA_INTERNAL_H_
