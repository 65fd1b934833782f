// Differential check of the prefix sets against a naive list of prefixes:
// membership of edge and arbitrary addresses, the minimal prefix list and its
// longest length, and the reporting of bad lengths.
//
// Input: byte 0 picks the family (even: IPv4, odd: IPv6) and byte 1 the
// number of prefixes (mod 64); then that many records of address bytes and
// one length byte (a length byte above the width is a bad length); what is
// left is read as probe addresses.
//
// fuzz-libs: common_net common_errors
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/net/prefix_set.h"

namespace {

using common::net::PrefixSetBuilder;
using common::net::Uint128;

void check(bool ok) {
  if (!ok) std::abort();
}

// A naive prefix over big-endian address bytes.
struct Naive {
  std::array<uint8_t, 16> b{};
  int bits = 0;
};

int width(int bytes) { return bytes * 8; }

bool bit(const std::array<uint8_t, 16>& b, int i) {
  return (b[i / 8] >> (7 - i % 8)) & 1;
}

Naive masked(Naive p, int bytes) {
  for (int i = p.bits; i < width(bytes); ++i) {
    p.b[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  }
  return p;
}

// The first `bits` bits of a and b agree.
bool samePrefix(const std::array<uint8_t, 16>& a,
                const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (bit(a, i) != bit(b, i)) return false;
  }
  return true;
}

bool naiveContains(const std::vector<Naive>& list,
                   const std::array<uint8_t, 16>& a) {
  for (const Naive& p : list) {
    if (samePrefix(p.b, a, p.bits)) return true;
  }
  return false;
}

// The maximal aligned blocks of the union: drop contained prefixes, merge
// sibling pairs into their parent, until nothing changes.
std::vector<Naive> naiveMinimal(std::vector<Naive> list, int bytes) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < list.size() && !changed; ++i) {
      for (size_t j = 0; j < list.size() && !changed; ++j) {
        if (i == j) continue;
        const Naive& a = list[i];
        const Naive& b = list[j];
        if (a.bits <= b.bits && samePrefix(a.b, b.b, a.bits)) {
          list.erase(list.begin() + j);  // b inside a
          changed = true;
        } else if (a.bits == b.bits && a.bits > 0 &&
                   samePrefix(a.b, b.b, a.bits - 1)) {
          Naive parent = a;
          parent.bits = a.bits - 1;
          parent = masked(parent, bytes);
          list.erase(list.begin() + std::max(i, j));
          list.erase(list.begin() + std::min(i, j));
          list.push_back(parent);
          changed = true;
        }
      }
    }
  }
  std::sort(list.begin(), list.end(), [&](const Naive& x, const Naive& y) {
    return std::memcmp(x.b.data(), y.b.data(), bytes) < 0;
  });
  return list;
}

uint32_t word(const std::array<uint8_t, 16>& b, uint32_t*) {
  return common::net::LoadWord4(b.data());
}
Uint128 word(const std::array<uint8_t, 16>& b, Uint128*) {
  return common::net::LoadWord16(b.data());
}

void bytesOf(uint32_t w, std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(w >> (24 - 8 * i));
}
void bytesOf(Uint128 w, std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(w.hi >> (56 - 8 * i));
    b[8 + i] = uint8_t(w.lo >> (56 - 8 * i));
  }
}

// The address one above / below (wrapping), over `bytes` bytes.
std::array<uint8_t, 16> step(std::array<uint8_t, 16> b, int bytes, int dir) {
  for (int i = bytes - 1; i >= 0; --i) {
    b[i] = uint8_t(b[i] + dir);
    if (b[i] != (dir > 0 ? 0 : 0xff)) break;
  }
  return b;
}

template <typename Word>
void run(const uint8_t* data, size_t size, int bytes) {
  const int w = width(bytes);
  size_t count = size > 1 ? data[1] % 64 : 0;
  size_t off = 2;
  std::vector<Naive> list;
  PrefixSetBuilder<Word> builder;
  bool bad = false;
  for (size_t i = 0; i < count && off + bytes + 1 <= size; ++i) {
    Naive p;
    std::memcpy(p.b.data(), data + off, bytes);
    int len = data[off + bytes];
    off += bytes + 1;
    // Most length bytes map into range; a few stay out of it on purpose.
    if (len <= 200) len %= (w + 1);
    if (len > w) bad = true;
    builder.Add(word(p.b, static_cast<Word*>(nullptr)), len);
    if (len <= w) {
      p.bits = len;
      list.push_back(masked(p, bytes));
    }
  }
  auto finished = builder.Finish();
  check(finished.has_value() != bad);
  if (!finished) return;
  const auto& set = **finished;

  // Minimal prefix list.
  std::vector<Naive> want = naiveMinimal(list, bytes);
  auto got = set.Prefixes();
  check(got.size() == want.size());
  int maxBits = -1;
  for (size_t i = 0; i < got.size(); ++i) {
    std::array<uint8_t, 16> b{};
    bytesOf(got[i].addr, b);
    check(std::memcmp(b.data(), want[i].b.data(), bytes) == 0);
    check(got[i].bits == want[i].bits);
    maxBits = std::max(maxBits, got[i].bits);
  }
  check(set.MaxPrefixBits() == maxBits);
  check(set.empty() == list.empty());

  // Ranges: ascending, disjoint and not touching.
  auto ranges = set.Ranges();
  check(ranges.size() == set.RangeCount());
  for (size_t i = 0; i < ranges.size(); ++i) {
    check(ranges[i].first <= ranges[i].last);
    if (i > 0) {
      std::array<uint8_t, 16> prev{}, cur{};
      bytesOf(ranges[i - 1].last, prev);
      bytesOf(ranges[i].first, cur);
      check(ranges[i - 1].last < ranges[i].first);
      check(step(prev, bytes, 1) != cur);
    }
  }

  // Membership at every prefix's edges and just outside them, and at the
  // probe addresses.
  auto probe = [&](const std::array<uint8_t, 16>& a) {
    check(set.Contains(word(a, static_cast<Word*>(nullptr))) ==
          naiveContains(list, a));
  };
  for (const Naive& p : list) {
    Naive last = p;
    for (int i = p.bits; i < w; ++i) last.b[i / 8] |= uint8_t(0x80 >> (i % 8));
    probe(p.b);
    probe(last.b);
    probe(step(p.b, bytes, -1));
    probe(step(last.b, bytes, 1));
  }
  for (; off + bytes <= size; off += bytes) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), data + off, bytes);
    probe(a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    run<uint32_t>(data, size, 4);
  } else {
    run<Uint128>(data, size, 16);
  }
  return 0;
}
