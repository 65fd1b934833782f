#include "common/geodata/strmatcher/key_order.h"

#include <algorithm>

namespace strmatcher::keyorder {

namespace {

// Stable insertion sort by prefix, for the short runs the radix sort
// leaves.
void insertionSortByPrefix(sortItem* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const sortItem it = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1].prefix > it.prefix; --j) a[j] = a[j - 1];
    a[j] = it;
  }
}

// Stable MSD radix sort of a[0, n) by the prefix bytes from `byte` (0: the
// most significant) on, through the scratch `tmp` of the same length. Keys
// of a site list part ways within their first few bytes, so the groups are
// down to a handful of items, left to insertion sort, after two or three
// passes; a byte that all items of a group share costs one counting pass.
void msdSortByPrefix(sortItem* a, sortItem* tmp, size_t n, int byte) {
  constexpr size_t kSmall = 24;
  while (true) {
    if (n <= kSmall) {
      insertionSortByPrefix(a, n);
      return;
    }
    if (byte == 8) return;  // equal prefixes: entry order is kept
    const int shift = 56 - 8 * byte;
    uint32_t start[257] = {};
    for (size_t i = 0; i < n; ++i) start[((a[i].prefix >> shift) & 0xFF) + 1]++;
    bool shared = false;
    for (int d = 0; d < 256; ++d) {
      if (start[d + 1] == n) shared = true;
      start[d + 1] += start[d];
    }
    ++byte;
    if (shared) continue;
    uint32_t fill[256];
    std::copy(start, start + 256, fill);
    for (size_t i = 0; i < n; ++i) {
      tmp[fill[(a[i].prefix >> shift) & 0xFF]++] = a[i];
    }
    std::copy(tmp, tmp + n, a);
    for (int d = 0; d < 256; ++d) {
      const size_t size = start[d + 1] - start[d];
      if (size > 1) msdSortByPrefix(a + start[d], tmp + start[d], size, byte);
    }
    return;
  }
}

}  // namespace

void sortByPrefix(std::vector<sortItem>& items) {
  std::vector<sortItem> tmp(items.size());
  msdSortByPrefix(items.data(), tmp.data(), items.size(), 0);
}

}  // namespace strmatcher::keyorder
