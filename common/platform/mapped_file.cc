#include "common/platform/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace common::platform {
namespace {

// The live mappings the SIGBUS handler may repair. A slot is claimed before
// its range is published and its range withdrawn before it is unmapped, so
// the handler never repairs memory that is no longer a mapping of ours.
struct guardSlot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

constexpr int kSlots = 64;
guardSlot slots[kSlots];
uintptr_t pageSize = 4096;
struct sigaction previous;

void passOn(int sig, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // With the default action back in place, returning repeats the faulting
  // access, which then ends the process as it would have without us.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// mmap is not on POSIX's list of async-signal-safe functions, but it is a
// plain system call on the systems this runs on, and replacing the faulting
// pages is the only way to let the reader resume.
void onBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (guardSlot& s : slots) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    const uintptr_t page = addr & ~(pageSize - 1);
    void* got = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (got != MAP_FAILED) {
      s.faulted.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  passOn(sig, info, context);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0) pageSize = static_cast<uintptr_t>(ps);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previous);
  });
}

int claimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots[i].used.compare_exchange_strong(expected, true,
                                              std::memory_order_acq_rel)) {
      slots[i].faulted.store(false, std::memory_order_relaxed);
      return i;
    }
  }
  return -1;
}

Error mapError(int err) {
  return Error::Plain(Concat("mmap: ", std::strerror(err)));
}

}  // namespace

Result<MappedFile> MappedFile::Map(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(mapError(errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return Fail(mapError(ENODEV));
  const auto length = static_cast<uint64_t>(st.st_size);
  MappedFile m;
  if (length == 0) return m;
  installHandler();
  const uint64_t rounded = (length + pageSize - 1) & ~uint64_t{pageSize - 1};
  if (rounded < length || rounded > SIZE_MAX) return Fail(mapError(EFBIG));
  const int slot = claimSlot();
  if (slot < 0) return Fail(mapError(EMFILE));
  void* p = mmap(nullptr, static_cast<size_t>(rounded), PROT_READ, MAP_PRIVATE,
                 fd, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    slots[slot].used.store(false, std::memory_order_release);
    return Fail(mapError(err));
  }
  m.base_ = p;
  m.length_ = static_cast<size_t>(length);
  m.mapped_ = static_cast<size_t>(rounded);
  m.slot_ = slot;
  // Scans skip from record header to record header; read-ahead in file
  // order serves them better than the default window around each fault.
  madvise(p, m.mapped_, MADV_SEQUENTIAL);
  const auto begin = reinterpret_cast<uintptr_t>(p);
  slots[slot].end.store(begin + m.mapped_, std::memory_order_release);
  slots[slot].begin.store(begin, std::memory_order_release);
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(other.base_),
      length_(other.length_),
      mapped_(other.mapped_),
      slot_(other.slot_) {
  other.base_ = nullptr;
  other.length_ = other.mapped_ = 0;
  other.slot_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    base_ = other.base_;
    length_ = other.length_;
    mapped_ = other.mapped_;
    slot_ = other.slot_;
    other.base_ = nullptr;
    other.length_ = other.mapped_ = 0;
    other.slot_ = -1;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (slot_ < 0) return;
  guardSlot& s = slots[slot_];
  s.begin.store(0, std::memory_order_release);
  s.end.store(0, std::memory_order_release);
  munmap(base_, mapped_);
  s.used.store(false, std::memory_order_release);
  base_ = nullptr;
  length_ = mapped_ = 0;
  slot_ = -1;
}

bool MappedFile::Truncated() const {
  return slot_ >= 0 && slots[slot_].faulted.load(std::memory_order_acquire);
}

void MappedFile::WillRead(uint64_t offset, uint64_t length) const {
  if (slot_ < 0 || offset >= length_) return;
  if (length > length_ - offset) length = length_ - offset;
  const auto start = reinterpret_cast<uintptr_t>(base_) + offset;
  const uintptr_t page = start & ~(pageSize - 1);
  const size_t span = static_cast<size_t>(start + length - page);
  // Advice only: a refusal changes nothing but the speed.
  madvise(reinterpret_cast<void*>(page), span, MADV_WILLNEED);
}

}  // namespace common::platform
