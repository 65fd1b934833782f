/*
 * The floor of a rule-data query: a process that starts, finds one entry of a
 * rule-data file by the store's lookup (top-level records of tag byte,
 * varint length and body; the first whose body starts with the code field
 * wins) and reads every byte of it. Plain C on the C library alone, so that
 * what a query costs beyond it is the program's own doing.
 *
 *   floor FILE CODE     status 0 when the entry was found and read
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
  if (argc != 3) return 2;
  const char* code = argv[2];
  size_t n = strlen(code);
  fd = open(argv[1], O_RDONLY);
  if (fd < 0 || n == 0 || n > 127) return 1;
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
    size_t look = len < n + 2 ? (size_t)len : n + 2;
    if (!fill(look)) return 1;
    if (tag == 0x0a && len >= n + 2 && buf[pos] == 0x0a && buf[pos + 1] == n &&
        memcmp(buf + pos + 2, code, n) == 0) {
      /* Read the body through the same buffer, as a query must. */
      unsigned sum = 0;
      while (len > 0) {
        size_t want = len < kBuf ? (size_t)len : kBuf;
        if (!fill(want)) return 1;
        sum += buf[pos + want - 1];
        pos += want;
        len -= want;
      }
      return sum == 0xffffffffu ? 3 : 0;
    }
    if (!skip(len)) return 1;
  }
}
