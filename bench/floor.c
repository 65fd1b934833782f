/*
 * The floor of a rule-data query: a process that starts, finds one entry of a
 * rule-data file by the store's lookup (top-level records of tag byte,
 * varint length and body; the first whose body starts with the code field
 * wins) and reads every byte of it. Plain C on the C library alone, so that
 * what a query costs beyond it is the program's own doing.
 *
 *   floor FILE CODE...  status 0 when every entry was found and read
 *
 * With several codes the file is walked once, each entry's body read where
 * the walk meets it: the least a query that names several entries of one
 * file can read.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kBuf = 65536 };

static unsigned char buf[kBuf];
static size_t pos, end;
static int fd;

/* Refills so that at least `want` bytes (at most kBuf) are buffered. */
static int fill(size_t want) {
  if (end - pos >= want) return 1;
  memmove(buf, buf + pos, end - pos);
  end -= pos;
  pos = 0;
  while (end < want) {
    ssize_t n = read(fd, buf + end, kBuf - end);
    if (n <= 0) return 0;
    end += (size_t)n;
  }
  return 1;
}

static int skip(uint64_t n) {
  if (end - pos >= n) {
    pos += (size_t)n;
    return 1;
  }
  n -= end - pos;
  pos = end = 0;
  return lseek(fd, (off_t)n, SEEK_CUR) >= 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > 64) return 2;
  int codes = argc - 2, left = codes;
  char found[64] = {0};
  size_t longest = 0;
  for (int i = 0; i < codes; i++) {
    size_t n = strlen(argv[2 + i]);
    if (n == 0 || n > 127) return 1;
    if (n > longest) longest = n;
  }
  fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  unsigned sum = 0;
  for (;;) {
    if (!fill(1)) return 1;
    unsigned char tag = buf[pos++];
    uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 63 || !fill(1)) return 1;
      unsigned char b = buf[pos++];
      len |= (uint64_t)(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    if (len == 0) return 1;
    size_t look = len < longest + 2 ? (size_t)len : longest + 2;
    if (!fill(look)) return 1;
    int hit = -1;
    if (tag == 0x0a && look >= 2 && buf[pos] == 0x0a) {
      size_t n = buf[pos + 1];
      for (int i = 0; i < codes && hit < 0; i++) {
        if (!found[i] && strlen(argv[2 + i]) == n && len >= n + 2 &&
            n + 2 <= look && memcmp(buf + pos + 2, argv[2 + i], n) == 0) {
          hit = i;
        }
      }
    }
    if (hit >= 0) {
      /* Read the body through the same buffer, as a query must. */
      found[hit] = 1;
      while (len > 0) {
        size_t want = len < kBuf ? (size_t)len : kBuf;
        if (!fill(want)) return 1;
        sum += buf[pos + want - 1];
        pos += want;
        len -= want;
      }
      if (--left == 0) return sum == 0xffffffffu ? 3 : 0;
      continue;
    }
    if (!skip(len)) return 1;
  }
}
