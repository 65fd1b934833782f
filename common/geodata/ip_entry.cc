// The networks of IP-list entries, from the entry's bytes into a set.
//
// Decoding an entry into messages costs one or two heap allocations per
// network and a copy of every address, which for the largest entries of
// real lists dominates a query. The body is walked once, in place, instead,
// and each network goes straight to the set builder. The walk takes only
// the shape every encoder writes: one-byte tags of the fields code (1), cidr
// (2) and reverse_match (3) in the entry and ip (1) and prefix (2) in a
// network, lengths and values in their shortest varint form. At anything
// else (unknown fields, groups, other wire types, longer encodings) the
// protobuf runtime parses the body and decides, and the networks it finds
// past those already handed on follow; so the networks and the failures are
// always exactly those of the runtime's own parse.
#include "common/geodata/ip_entry_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/wire_format_internal.h"
#include "common/log/log.h"
#include "common/net/ip.h"
#include "common/text/text.h"
#include "common/varint/varint.h"

namespace geodata {

using common::log::Record;
using common::log::Severity;
using common::net::Uint128;

namespace {

// "[1 2 3]"
std::string byteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out.push_back(']');
  return out;
}

// The usual text of 4 or 16 address bytes; an IPv4-mapped IPv6 address
// keeps its IPv4 part dotted (::ffff:10.0.0.0).
std::string addrText(std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  if (b.size() == 4) {
    return common::net::Addr::From4({p[0], p[1], p[2], p[3]}).String();
  }
  common::net::Addr::Bytes16 b16;
  std::memcpy(b16.data(), p, 16);
  common::net::Addr a = common::net::Addr::From16(b16);
  if (a.Is4In6()) return "::ffff:" + a.Unmap().String();
  return a.String();
}

uint8_t maxOf(int maxBits) {
  if (maxBits < 0) return 255;
  if (maxBits == 0) return 254;
  return static_cast<uint8_t>(maxBits);
}

// The layout of a family's plain record.
template <typename F>
struct plainShape {
  static constexpr size_t kSize = 6 + F::kAddrBytes;
  static constexpr size_t kAddrAt = 4;
  static constexpr size_t kPrefixTagAt = 4 + F::kAddrBytes;
  static constexpr size_t kPrefixAt = kPrefixTagAt + 1;
  // The first four bytes, compared as one word in the order they lie in.
  static constexpr uint8_t kHead[4] = {kIPCIDRTag, uint8_t(kSize - 2),
                                       kCIDRIPTag, uint8_t(F::kAddrBytes)};
  static uint32_t head() {
    uint32_t h;
    std::memcpy(&h, kHead, 4);
    return h;
  }
  static uint32_t headAt(const uint8_t* p) {
    uint32_t h;
    std::memcpy(&h, p, 4);
    return h;
  }
};

// A family's plain record, the one every encoder writes for nearly every
// network: kIPCIDRTag and the record's length, kCIDRIPTag and the address
// length, the address, kCIDRPrefixTag and a one-byte prefix. `misses` is
// the tight walks' test of one such record: its prefix is in the family's
// range and its network does not hold `a`; `holds` is the sink's test of a
// network of any prefix, on the same comparison of the leading bits
// (`sameTop`, for a prefix of 1 to kBits).
struct family4 : ipv4Family {
  static bool sameTop(addr net, uint32_t prefix, addr a) {
    // Shifted by 32 - prefix, which is in range only when the prefix is.
    return ((net ^ a) >> ((32 - prefix) & 31)) == 0;
  }
  static bool misses(const uint8_t* record, addr a) {
    using shape = plainShape<family4>;
    const uint32_t prefix = record[shape::kPrefixAt];
    const uint32_t net = load(record + shape::kAddrAt);
    return !((prefix - 1 >= 32u) | sameTop(net, prefix, a));
  }
  static bool holds(addr net, uint32_t prefix, addr a) {
    return prefix == 0 || sameTop(net, prefix, a);
  }
};

struct family16 : ipv6Family {
  static bool sameTop(addr net, uint32_t prefix, addr a) {
    const uint64_t hi = net.hi ^ a.hi;
    const uint64_t lo = net.lo ^ a.lo;
    return prefix <= 64 ? (hi >> (64 - prefix)) == 0
                        : hi == 0 && (lo >> (128 - prefix)) == 0;
  }
  static bool misses(const uint8_t* record, addr a) {
    using shape = plainShape<family16>;
    const uint32_t prefix = record[shape::kPrefixAt];
    if (prefix - 1 >= 127u) return false;
    return !sameTop(load(record + shape::kAddrAt), prefix, a);
  }
  static bool holds(addr net, uint32_t prefix, addr a) {
    return prefix == 0 || sameTop(net, prefix, a);
  }
};

// The walk's family of the sinks' family tag F.
template <typename F>
using walkFamily = std::conditional_t<F::kAddrBytes == 4, family4, family16>;

// The tight walks below start on a cache line, so that their speed does not
// follow where the linker puts them.
//
// The plain records of family F from p on whose network does not hold
// `addr`, counted in `handed`: the walk of a family with one probe. Stops
// at the first record of any other kind, one whose prefix is out of range
// or one that holds `addr`, which the walk then takes one record at a time.
// Out of line, so that its values stay in registers. Saves the sink's add
// of nearly every network of an IP query: BuildIP/probed against BuildIP,
// and bench/e2e_ip.sh.
template <typename F>
[[gnu::noinline, gnu::aligned(64)]] const uint8_t* skipMisses(
    const uint8_t* p, const uint8_t* end, typename F::addr addr,
    size_t& handed) {
  using shape = plainShape<F>;
  const uint32_t head = shape::head();
  if (end - p < ptrdiff_t{shape::kSize}) return p;
  const uint8_t* const start = p;
  const uint8_t* const last = end - shape::kSize;
  while (p <= last) {
    if ((shape::headAt(p) != head) |
        (p[shape::kPrefixTagAt] != kCIDRPrefixTag)) {
      break;
    }
    if (!F::misses(p, addr)) break;
    p += shape::kSize;
  }
  handed += static_cast<size_t>(p - start) / shape::kSize;
  return p;
}

// The plain records of family F from p on with a prefix in the family's
// range (1 to 32, or 1 to 127: one byte), four at a time, counted in
// `handed`: the walk of a family whose networks are all turned away. Stops
// before the first four of which one is of another kind or out of range;
// the walk goes on from there one record at a time. Saves the test of each
// network of the family the query does not ask: BuildIP/probed (the IPv6
// networks of 8.8.8.8's query).
template <typename F>
[[gnu::noinline, gnu::aligned(64)]] const uint8_t* skipPlain(const uint8_t* p,
                                                             const uint8_t* end,
                                                             size_t& handed) {
  using shape = plainShape<F>;
  constexpr uint32_t kInRange = F::kBits < 127 ? F::kBits : 127;
  const uint32_t head = shape::head();
  auto plain = [&](const uint8_t* r) {
    return (shape::headAt(r) == head) &
           (r[shape::kPrefixTagAt] == kCIDRPrefixTag) &
           (static_cast<uint8_t>(r[shape::kPrefixAt] - 1) < kInRange);
  };
  constexpr size_t k = shape::kSize;
  size_t n = 0;
  while (end - p >= ptrdiff_t{4 * k} &&
         (plain(p) & plain(p + k) & plain(p + 2 * k) & plain(p + 3 * k))) {
    p += 4 * k;
    n += 4;
  }
  handed += n;
  return p;
}

}  // namespace

// ---- the set builder ----

ipSetBuilder::ipSetBuilder(std::span<const std::string> probes)
    : filter_(!probes.empty()) {
  for (const std::string& p : probes) {
    ipAddr a = ipAddr::From(p);
    if (a.kind == ipAddr::kV4) v4_.probes.push_back(a.v4);
    if (a.kind == ipAddr::kV6) v6_.probes.push_back(a.v6);
  }
}

namespace {

// The log record of a skipped network, out of the way of the walk.
[[gnu::noinline]] void skipInvalid(std::string_view ip, uint32_t prefix) {
  if (ip.size() != 4 && ip.size() != 16) {
    // The bytes are neither looked at nor spelled out unless the log keeps
    // the record.
    if (common::log::Enabled(Severity::kError)) {
      Record(Severity::kError,
             common::Concat("ignore invalid IP byte slice: ", byteList(ip)));
    }
    return;
  }
  if (common::log::Enabled(Severity::kError)) {
    Record(Severity::kError,
           common::Concat("ignore created invalid prefix from addr ",
                          addrText(ip), " and length ", prefix));
  }
}

}  // namespace

// The builder's add, inlined into the walk below, which calls it once per
// network. The builder's state is copied in and the marks written back at
// the end, so that the walk keeps it in registers.
struct ipSetSink {
  explicit ipSetSink(ipSetBuilder& b)
      : b_(b), filter_(b.filter_), v4_(b.filter_, b.v4_), v6_(b.filter_, b.v6_) {}
  ~ipSetSink() {
    b_.v4_.kept = v4_.kept;
    b_.v6_.kept = v6_.kept;
  }

  // Whether every later network of a family is turned away whatever its
  // address: the filter has kept one of the family and holds no probe of
  // it. Only a prefix out of range, which add then reports, still counts.
  template <typename F>
  bool drops() const {
    const family<F>& f = of<F>();
    return f.unasked && f.kept;
  }
  // Whether every later network of a family is turned away unless it holds
  // the one probe of that family, which `addr` then is.
  template <typename F>
  bool asksOne(typename F::addr* addr) const {
    const family<F>& f = of<F>();
    if (!(filter_ && f.kept && f.probesEnd - f.probes == 1)) return false;
    *addr = *f.probes;
    return true;
  }

  // add for the F::kAddrBytes address bytes at `p`.
  template <typename F>
  [[gnu::always_inline]] inline void add(const uint8_t* p, uint32_t prefix) {
    if (prefix > F::kBits) {
      skipInvalid(std::string_view(reinterpret_cast<const char*>(p), F::kAddrBytes),
                  prefix);
      return;
    }
    family<F>& f = of<F>();
    const typename F::addr net = F::load(p);
    if (filter_ && f.kept) {
      bool hit = false;
      for (const typename F::addr* a = f.probes; a != f.probesEnd; ++a) {
        hit |= walkFamily<F>::holds(net, prefix, *a);
      }
      if (!hit) return;
    }
    f.kept = true;
    f.set.Add(net, static_cast<int>(prefix));
  }

  [[gnu::always_inline]] inline void add(std::string_view ip,
                                         uint32_t prefix) {
    const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
    if (ip.size() == 4) {
      add<ipv4Family>(p, prefix);
    } else if (ip.size() == 16) {
      add<ipv6Family>(p, prefix);
    } else {
      skipInvalid(ip, prefix);
    }
  }

 private:
  // The builder's state of one family, copied in.
  template <typename F>
  struct familyOf {
    familyOf(bool filter, ipSetBuilder::family<F>& b)
        : set(*b.set),
          probes(b.probes.data()),
          probesEnd(b.probes.data() + b.probes.size()),
          unasked(filter && b.probes.empty()),
          kept(b.kept) {}
    typename F::setBuilder& set;
    const typename F::addr* const probes;
    const typename F::addr* const probesEnd;
    const bool unasked;  // filtered, and no probe of the family
    bool kept;
  };
  template <typename F>
  using family = familyOf<std::conditional_t<F::kAddrBytes == 4, ipv4Family,
                                             ipv6Family>>;
  template <typename F>
  family<F>& of() {
    if constexpr (F::kAddrBytes == 4) {
      return v4_;
    } else {
      return v6_;
    }
  }
  template <typename F>
  const family<F>& of() const {
    if constexpr (F::kAddrBytes == 4) {
      return v4_;
    } else {
      return v6_;
    }
  }

  ipSetBuilder& b_;
  const bool filter_;
  familyOf<ipv4Family> v4_;
  familyOf<ipv6Family> v6_;
};

static_assert(ipEntrySink<ipSetSink>);

void ipSetBuilder::add(std::string_view ip, uint32_t prefix) {
  ipSetSink(*this).add(ip, prefix);
}

common::Result<std::shared_ptr<const IPSet>> ipSetBuilder::finish() {
  auto v4 = v4_.set->Finish();
  if (!v4) {
    return common::Fail(common::Error::Chained(
        kOrigin, "failed to build IPv4 set", v4.error()));
  }
  v4_.set.reset();
  auto v6 = v6_.set->Finish();
  if (!v6) {
    return common::Fail(common::Error::Chained(
        kOrigin, "failed to build IPv6 set", v6.error()));
  }
  v6_.set.reset();
  auto set = std::make_shared<IPSet>();
  set->ipv4 = std::move(*v4);
  set->ipv6 = std::move(*v6);
  set->max4 = maxOf(set->ipv4->MaxPrefixBits());
  set->max6 = maxOf(set->ipv6->MaxPrefixBits());
  return std::shared_ptr<const IPSet>(std::move(set));
}

// ---- the entry walk ----

namespace {

// A varint in its shortest form of at most `maxBytes` bytes; false for
// anything else, which the runtime then judges.
inline bool shortVarint(const uint8_t*& p, const uint8_t* end, int maxBytes,
                        uint64_t* out) {
  const size_t n = std::min<size_t>(static_cast<size_t>(end - p),
                                    static_cast<size_t>(maxBytes));
  uint64_t v;
  size_t used;
  if (common::varint::Read(p, n, &v, &used) != common::varint::Status::kOK) {
    return false;
  }
  // A longer form than needed ends in a zero byte.
  if (used > 1 && p[used - 1] == 0) return false;
  *out = v;
  p += used;
  return true;
}

// A length-delimited value after its tag: at most four length bytes, so
// below the runtime's own limit on lengths.
inline bool shortBytes(const uint8_t*& p, const uint8_t* end,
                       std::string_view* out) {
  uint64_t n;
  if (!shortVarint(p, end, 4, &n) || n > uint64_t(end - p)) return false;
  *out = std::string_view(reinterpret_cast<const char*>(p), size_t(n));
  p += n;
  return true;
}

// One network: the last ip and the last prefix win, as in the runtime.
// Only the address view is taken; its bytes are not read here.
inline bool walkCIDR(std::string_view body, std::string_view* ip,
                     uint32_t* prefix) {
  auto p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* end = p + body.size();
  *ip = {};
  *prefix = 0;
  while (p < end) {
    const uint8_t tag = *p++;
    if (tag == kCIDRIPTag) {
      if (!shortBytes(p, end, ip)) return false;
    } else if (tag == kCIDRPrefixTag) {
      uint64_t v;
      if (!shortVarint(p, end, 5, &v) || v > UINT32_MAX) return false;
      *prefix = uint32_t(v);
    } else {
      return false;
    }
  }
  return true;
}

// The plain records of family F from p on, up to the first record of any
// other shape, each handed to `out` unless the sink's answers let a tight
// walk pass it by. A prefix here is one byte of 1 to 127: in range for
// IPv6, and for IPv4 up to 32. Once a family's networks are all turned
// away, its run looks at nothing else.
template <typename F, ipEntrySink Sink>
[[gnu::always_inline]] inline void plainRun(const uint8_t*& p,
                                            const uint8_t* end, Sink& out,
                                            size_t& handed) {
  using shape = plainShape<F>;
  auto plain = [&] {
    return end - p >= ptrdiff_t{shape::kSize} &&
           std::memcmp(p, shape::kHead, 4) == 0 &&
           p[shape::kPrefixTagAt] == kCIDRPrefixTag &&
           uint8_t(p[shape::kPrefixAt] - 1) < 0x7f;
  };
  while (plain()) {
    if (out.template drops<F>()) {
      p = skipPlain<F>(p, end, handed);
      while (plain()) {
        if constexpr (F::kBits < 127) {
          if (p[shape::kPrefixAt] > F::kBits) {
            out.template add<F>(p + shape::kAddrAt, p[shape::kPrefixAt]);
          }
        }
        p += shape::kSize;
        ++handed;
      }
      break;
    }
    if (typename F::addr addr; out.template asksOne<F>(&addr)) {
      p = skipMisses<F>(p, end, addr, handed);
      if (!plain()) break;
    }
    out.template add<F>(p + shape::kAddrAt, p[shape::kPrefixAt]);
    p += shape::kSize;
    ++handed;
  }
}

// The walk over the plain records at the start of `window`, which begins
// on a record. Returns false for a body the runtime refuses; otherwise sets
// `used` to the bytes of the whole records handed on (counted in `handed`)
// and `plain` to false when it stopped at a record it leaves to the
// runtime. With `partial` the body goes on past the window, and a record cut
// by the window's end stops the walk without being judged.
template <ipEntrySink Sink>
[[gnu::always_inline]] inline bool walkEntry(std::string_view window,
                                             bool partial, Sink& out,
                                             size_t& handedOut, size_t& used,
                                             bool& plain) {
  // Counted in a register, not through the reference, which the compiler
  // must assume the set builders' stores may change.
  size_t handed = 0;
  const auto base = reinterpret_cast<const uint8_t*>(window.data());
  auto p = base;
  const uint8_t* end = p + window.size();
  plain = true;
  // The two records nearly every network is written as, an IPv4 or IPv6
  // address followed by a one-byte prefix, are matched whole (plainShape),
  // in runs of one family, since lists keep each family together.
  while (p < end) {
    const uint8_t* const run = p;
    plainRun<family4>(p, end, out, handed);
    plainRun<family16>(p, end, out, handed);
    if (p != run) continue;
    const uint8_t* const start = p;
    const uint8_t tag = *p++;
    std::string_view v;
    if (tag == kIPCIDRTag) {
      std::string_view ip;
      uint32_t prefix;
      if (!shortBytes(p, end, &v)) {
        p = start;
        plain = partial;
        break;
      }
      if (!walkCIDR(v, &ip, &prefix)) {
        p = start;
        plain = false;
        break;
      }
      out.add(ip, prefix);
      ++handed;
    } else if (tag == kIPCodeTag) {
      if (!shortBytes(p, end, &v)) {
        p = start;
        plain = partial;
        break;
      }
      if (!common::text::ValidUTF8(v)) {
        handedOut += handed;
        return false;
      }
    } else if (tag == kIPReverseTag && p < end && *p < 0x80) {
      ++p;
    } else if (tag == kIPReverseTag && p == end && partial) {
      p = start;
      break;
    } else {
      p = start;
      plain = false;
      break;
    }
  }
  used = static_cast<size_t>(p - base);
  handedOut += handed;
  return true;
}

// The rest of a body the walk stopped in: the runtime parses the whole
// body, and the networks after the first `handed` go on.
template <ipEntrySink Sink>
bool finishEntry(std::string_view body, size_t handed, Sink& out) {
  GeoIP entry;
  {
    // The runtime reports invalid UTF-8 through its log as well.
    QuietProtobuf quiet;
    if (!entry.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      return false;
    }
  }
  for (size_t i = handed; i < static_cast<size_t>(entry.cidr_size()); ++i) {
    out.add(entry.cidr(static_cast<int>(i)).ip(),
            entry.cidr(static_cast<int>(i)).prefix());
  }
  return true;
}

template <ipEntrySink Sink>
bool decodeEntry(std::string_view body, Sink& out) {
  size_t handed = 0, used = 0;
  bool plain;
  if (!walkEntry(body, false, out, handed, used, plain)) return false;
  return plain || finishEntry(body, handed, out);
}

}  // namespace

ipWalkOutcome ipEntryWalk::step(std::string_view window, bool partial,
                                size_t* used) {
  ipSetSink sink(out_);
  bool plain;
  if (!walkEntry(window, partial, sink, handed_, *used, plain)) {
    return ipWalkOutcome::kRefused;
  }
  if (!plain) return ipWalkOutcome::kLeftToRuntime;
  // A record cut by the end of a whole window is longer than any window.
  if (partial && *used == 0) return ipWalkOutcome::kLongRecord;
  return ipWalkOutcome::kDone;
}

namespace {

// A varint of at most `maxBytes` bytes in its shortest form, read through
// `r` from a record of which `left` bytes remain: the bytes it took, or 0
// for any other form, which the runtime then judges.
common::Result<size_t> readShortVarint(bufReader& r, uint64_t left,
                                       int maxBytes, uint64_t* value) {
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(maxBytes)));
  if (want == 0) return size_t{0};
  if (common::Error e = r.fill(want); !e.ok()) {
    return common::Fail(cutShort(e));
  }
  auto p = reinterpret_cast<const uint8_t*>(r.buffered().data());
  size_t used = 0;
  if (common::varint::Read(p, want, value, &used) != common::varint::Status::kOK ||
      (used > 1 && p[used - 1] == 0)) {
    return size_t{0};
  }
  // The varint lies within the `want` bytes just filled: nothing is read,
  // so the discard cannot fail.
  (void)r.discard(used);
  return used;
}

}  // namespace

common::Result<uint64_t> ipEntryWalk::longRecord(bufReader& r, uint64_t rest) {
  // The network's tag and length are in the buffer: the walk stopped there.
  if (common::Error e = r.fill(1); !e.ok()) {
    return common::Fail(cutShort(e));
  }
  if (static_cast<uint8_t>(r.buffered()[0]) != kIPCIDRTag) return uint64_t{0};
  (void)r.discard(1);  // the tag byte just filled: cannot fail
  uint64_t length = 0;
  common::Result<size_t> used = readShortVarint(r, rest - 1, 4, &length);
  if (!used) return common::Fail(used.error());
  if (*used == 0 || length > rest - 1 - *used) return uint64_t{0};
  const uint64_t taken = 1 + *used + length;
  // The fields one by one: the last address and the last prefix win, as in
  // the runtime. An address of neither family's length is skipped unread,
  // unless the log keeps the message that spells it out.
  std::string ip;
  uint64_t ipLength = 0;
  uint32_t prefix = 0;
  uint64_t left = length;
  while (left > 0) {
    common::Error e = r.fill(1);
    if (!e.ok()) return common::Fail(cutShort(e));
    const uint8_t tag = static_cast<uint8_t>(r.buffered()[0]);
    (void)r.discard(1);  // the tag byte just filled: cannot fail
    --left;
    uint64_t v = 0;
    if (tag == kCIDRIPTag) {
      used = readShortVarint(r, left, 4, &v);
      if (!used) return common::Fail(used.error());
      if (*used == 0 || v > left - *used) return uint64_t{0};
      left -= *used + v;
      ipLength = v;
      ip.clear();
      if (v <= 16 || common::log::Enabled(Severity::kError)) {
        ip.resize(static_cast<size_t>(v));
        if (common::Error e2 = r.readFull(ip.data(), ip.size()); !e2.ok()) {
          return common::Fail(cutShort(e2));
        }
      } else if (common::Error e2 = r.discard(v); !e2.ok()) {
        return common::Fail(cutShort(e2));
      }
    } else if (tag == kCIDRPrefixTag) {
      used = readShortVarint(r, left, 5, &v);
      if (!used) return common::Fail(used.error());
      if (*used == 0 || v > UINT32_MAX) return uint64_t{0};
      left -= *used;
      prefix = static_cast<uint32_t>(v);
    } else {
      return uint64_t{0};
    }
  }
  if (ip.size() == ipLength) {
    ipSetSink(out_).add(ip, prefix);
  }
  ++handed_;
  return taken;
}

bool ipEntryWalk::finish(std::string_view body) {
  ipSetSink sink(out_);
  return finishEntry(body, handed_, sink);
}

bool decodeIPEntry(std::string_view body, ipSetBuilder& out) {
  ipSetSink sink(out);
  return decodeEntry(body, sink);
}

bool decodeIPEntry(std::string_view body, everyNetwork& out) {
  return decodeEntry(body, out);
}

}  // namespace geodata
