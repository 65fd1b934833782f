// Differential check of IP-list entries, decoded and built for given
// addresses, against the protobuf runtime and the full build.
//
// The input is a small program that writes one GeoIP body: IPv4, IPv6 and
// IPv4-mapped networks with prefixes in and out of range, addresses of the
// wrong length, code fields (some not UTF-8), reverse flags, unknown fields
// and raw bytes; and the probe addresses, some of them taken from inside the
// networks written. Then:
//   - the one-pass decoder lists exactly the networks of the runtime's
//     parse, and refuses exactly what the runtime refuses;
//   - a set built for the probes answers, for every probe, inverted or
//     not, exactly as the set built from every network does.
//
// fuzz-libs: geodata geodata_proto common_platform common_errors common_text common_net common_log
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/log/log.h"

namespace {

// Keeps the records of skipped networks, so that they are formatted, and
// drops them, so that the run is not spent writing them.
struct droppingLog final : common::log::Handler {
  void Handle(const common::log::Message&) override {}
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "ip_build_fuzz: %s\n", what);
  std::abort();
}

struct input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(size_t k) {
    std::string out;
    while (k-- > 0) out.push_back(static_cast<char>(byte()));
    return out;
  }
};

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string field(uint64_t num, int wt, const std::string& payload) {
  std::string out = varint(num << 3 | static_cast<uint64_t>(wt));
  if (wt == 2) out += varint(payload.size());
  return out + payload;
}

std::string cidr(const std::string& ip, uint64_t prefix) {
  return field(1, 2, ip) + field(2, 0, varint(prefix));
}

const std::string kMapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

// Sets the host bits after `keep` leading bits of `ip` from the input, so
// that the address lies inside the network of that prefix.
std::string inside(const std::string& ip, unsigned keep, input& in) {
  std::string out = ip;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned fixed = keep > 8 * i ? keep - 8 * static_cast<unsigned>(i) : 0;
    if (fixed >= 8) continue;
    uint8_t mask = static_cast<uint8_t>(0xff >> fixed);
    out[i] = static_cast<char>((out[i] & ~mask) | (in.byte() & mask));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::SetHandler(std::make_shared<droppingLog>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{data, size};
  std::string body = field(1, 2, "XX");
  std::vector<std::string> probes;
  std::string lastIP;
  unsigned lastBits = 0;
  for (int step = 0; step < 64 && in.n > 0; ++step) {
    const uint8_t op = in.byte();
    const uint8_t arg = in.byte();
    switch (op % 12) {
      case 0:
      case 1: {  // IPv4 network, mostly a valid prefix
        lastIP = in.bytes(4);
        lastBits = arg % 40;
        body += field(2, 2, cidr(lastIP, lastBits));
        break;
      }
      case 2:
      case 3: {  // IPv6 network
        lastIP = in.bytes(16);
        lastBits = arg % 140;
        body += field(2, 2, cidr(lastIP, lastBits));
        break;
      }
      case 4: {  // IPv4-mapped network
        lastIP = kMapped + in.bytes(4);
        lastBits = 96 + arg % 40;
        body += field(2, 2, cidr(lastIP, lastBits));
        break;
      }
      case 5:  // an address of the wrong length, or none
        body += field(2, 2, cidr(in.bytes(arg % 20), arg));
        break;
      case 6:  // code field, UTF-8 or not
        body += field(1, 2, in.bytes(arg % 4));
        break;
      case 7:  // reverse flag
        body += field(3, 0, varint(arg));
        break;
      case 8:  // unknown field, at the entry or inside a network
        if (arg & 1) {
          body += field(9 + arg % 5, 0, varint(arg));
        } else {
          body += field(2, 2, cidr(in.bytes(4), arg % 33) + field(5, 5, "abcd"));
        }
        break;
      case 9:  // raw bytes
        body += in.bytes(arg % 8);
        break;
      case 10:  // a probe inside the last network, or next to it
        if (!lastIP.empty()) {
          std::string a = inside(lastIP, arg & 1 ? lastBits : lastBits / 2, in);
          if (a.size() == 4 && (arg & 2)) a = kMapped + a;
          probes.push_back(a);
        }
        break;
      case 11:  // an arbitrary probe of either family
        probes.push_back(in.bytes(arg & 1 ? 16 : 4));
        break;
    }
  }
  if (probes.empty()) probes.push_back(std::string("\x0a\0\0\x01", 4));

  // The decoder against the runtime.
  geodata::GeoIP parsed;
  bool ok;
  {
    geodata::QuietProtobuf quiet;
    ok = parsed.ParseFromArray(body.data(), static_cast<int>(body.size()));
  }
  std::vector<std::pair<std::string, uint32_t>> records;
  const std::function<void(std::string_view, uint32_t)> keep =
      [&](std::string_view ip, uint32_t prefix) {
        records.emplace_back(std::string(ip), prefix);
      };
  geodata::everyNetwork every{keep};
  if (geodata::decodeIPEntry(body, every) != ok) {
    broken("the decoder and the runtime disagree on failure");
  }
  if (!ok) return 0;
  if (records.size() != static_cast<size_t>(parsed.cidr_size())) {
    broken("the decoder lists another number of networks");
  }
  for (int i = 0; i < parsed.cidr_size(); ++i) {
    const auto& [ip, prefix] = records[static_cast<size_t>(i)];
    if (ip != parsed.cidr(i).ip() || prefix != parsed.cidr(i).prefix()) {
      broken("the decoder lists another network");
    }
  }

  // The build for the probes against the full build.
  geodata::ipSetBuilder full;
  geodata::ipSetBuilder probed(probes);
  if (!geodata::decodeIPEntry(body, full) ||
      !geodata::decodeIPEntry(body, probed)) {
    broken("a build fails where the decoder succeeded");
  }
  auto fullSet = full.finish();
  auto probedSet = probed.finish();
  if (!fullSet || !probedSet) broken("a set failed to build");
  if (((*fullSet)->max4 == 255) != ((*probedSet)->max4 == 255) ||
      ((*fullSet)->max6 == 255) != ((*probedSet)->max6 == 255)) {
    broken("a family is empty in one set and not in the other");
  }
  for (bool reverse : {false, true}) {
    geodata::HeuristicIPMatcher a(*fullSet, reverse);
    geodata::HeuristicIPMatcher b(*probedSet, reverse);
    for (const std::string& p : probes) {
      if (a.Match(p) != b.Match(p)) broken("the two builds answer differently");
    }
  }
  return 0;
}
