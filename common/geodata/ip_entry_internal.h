// IP-list entries into IP sets, private to the rule engine (ip_entry.cc):
// the set builder, and the walk that hands an entry's networks to it in
// place.
#ifndef COMMON_GEODATA_IP_ENTRY_INTERNAL_H_
#define COMMON_GEODATA_IP_ENTRY_INTERNAL_H_

#include <concepts>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/ip_set.h"
#include "common/net/prefix_set.h"

namespace geodata {

// The two address families, as the walk and its sinks tell them apart: the
// address as the prefix sets take it, its bytes in a record, its bits.
struct ipv4Family {
  using addr = uint32_t;
  using setBuilder = common::net::IPv4SetBuilder;
  static constexpr size_t kAddrBytes = 4;
  static constexpr uint32_t kBits = 32;
  static addr load(const uint8_t* p) { return common::net::LoadWord4(p); }
};
struct ipv6Family {
  using addr = common::net::Uint128;
  using setBuilder = common::net::IPv6SetBuilder;
  static constexpr size_t kAddrBytes = 16;
  static constexpr uint32_t kBits = 128;
  static addr load(const uint8_t* p) { return common::net::LoadWord16(p); }
};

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
  friend class ipEntryWalk;

  // What the builder holds of one family.
  template <typename F>
  struct family {
    std::unique_ptr<typename F::setBuilder> set =
        std::make_unique<typename F::setBuilder>();
    std::vector<typename F::addr> probes;
    bool kept = false;  // a network of the family went into the set
  };

  bool filter_;
  family<ipv4Family> v4_;
  family<ipv6Family> v6_;
};

// What the entry walk hands networks to. `add` takes a network as its
// record has it (an address of any length); `add<F>` one of a plain record
// of family F, F::kAddrBytes address bytes at `p` and a prefix the record
// gives in one byte (it may still be out of the family's range, which the
// sink judges). The two questions let the walk pass by records unread:
// `drops<F>` whether every later network of the family is turned away
// whatever its address (only a prefix out of range still reaches add<F>),
// `asksOne<F>` whether every later network of the family is turned away
// unless it holds the one address it then stores in `*addr`. A sink that
// says no to both gets every network. The walk asks the questions once per
// run of records of a family, and the sink's answers must hold until the
// run ends.
template <typename S>
concept ipEntrySink = requires(S& sink, const S& asked, std::string_view ip,
                               const uint8_t* p, uint32_t prefix,
                               uint32_t* addr4, common::net::Uint128* addr16) {
  sink.add(ip, prefix);
  sink.template add<ipv4Family>(p, prefix);
  sink.template add<ipv6Family>(p, prefix);
  { asked.template drops<ipv4Family>() } -> std::same_as<bool>;
  { asked.template drops<ipv6Family>() } -> std::same_as<bool>;
  { asked.template asksOne<ipv4Family>(addr4) } -> std::same_as<bool>;
  { asked.template asksOne<ipv6Family>(addr16) } -> std::same_as<bool>;
};

// The sink that keeps every network, whatever its address: each goes to a
// function of the caller's as its record has it (the view is valid during
// the call only).
struct everyNetwork {
  const std::function<void(std::string_view ip, uint32_t prefix)>& to;
  void add(std::string_view ip, uint32_t prefix) { to(ip, prefix); }
  template <typename F>
  void add(const uint8_t* p, uint32_t prefix) {
    to(std::string_view(reinterpret_cast<const char*>(p), F::kAddrBytes),
       prefix);
  }
  template <typename F>
  bool drops() const {
    return false;
  }
  template <typename F>
  bool asksOne(typename F::addr*) const {
    return false;
  }
};
static_assert(ipEntrySink<everyNetwork>);

// Hands every network of one GeoIP body to `out`, in order, exactly as the
// protobuf runtime's parse of the body lists them. False when the runtime
// refuses the body (networks handed on before then are to be dropped).
bool decodeIPEntry(std::string_view body, ipSetBuilder& out);
bool decodeIPEntry(std::string_view body, everyNetwork& out);

// What a step of the walk came to.
enum class ipWalkOutcome : uint8_t {
  kDone,           // the window's whole records are handed on
  kRefused,        // the runtime refuses the body
  kLeftToRuntime,  // a record only the runtime can judge: finish the body
  kLongRecord,     // the window starts with a record longer than a window
};

// decodeIPEntry in steps, for a body read window by window: `step` takes
// each window in order, starting where the last step's `used` ended, and
// hands on the networks of its whole plain records. After kLongRecord,
// `longRecord` reads that record through `r`, positioned on it with `rest`
// bytes of the body left, and returns the bytes it took, or 0 for a record
// it leaves to the runtime. After kLeftToRuntime (or a long record left to
// it), `finish` takes the whole body and hands on the networks the steps
// did not, as decodeIPEntry does, or returns false when the runtime refuses
// it. REQUIRES: external synchronization.
class ipEntryWalk {
 public:
  explicit ipEntryWalk(ipSetBuilder& out) : out_(out) {}
  ipWalkOutcome step(std::string_view window, bool partial, size_t* used);
  common::Result<uint64_t> longRecord(bufReader& r, uint64_t rest);
  bool finish(std::string_view body);

 private:
  ipSetBuilder& out_;
  size_t handed_ = 0;
};

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_ENTRY_INTERNAL_H_
