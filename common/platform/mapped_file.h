// Read-only views of files through private mappings.
//
// A mapped file that another process shrinks faults (SIGBUS) when a page
// past its new end is read. So that such a file can never end the process,
// the first mapping installs a process-wide SIGBUS handler: a fault inside a
// live mapping replaces the rest of that mapping with zero pages and marks
// it, and the reading resumes. A reader therefore checks Truncated() after
// it has read: when it is set, the bytes it saw are not the file's, and it
// treats the file as ending early. Faults anywhere else go to the handler
// that was installed before, or end the process as they would have.
//
// Thread safety: distinct MappedFile objects may be used on any threads at
// once; one object REQUIRES external synchronization.
#ifndef COMMON_PLATFORM_MAPPED_FILE_H_
#define COMMON_PLATFORM_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors/result.h"

namespace common::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the open file `fd` for reading, as long as it is now (an empty
  // view for an empty file). Fails when the system refuses the mapping
  // (address space, a size beyond the address width, a file that cannot be
  // mapped) or too many mappings are live at once; the caller then reads
  // the file instead.
  static Result<MappedFile> Map(int fd);

  std::string_view bytes() const {
    return std::string_view(static_cast<const char*>(base_), length_);
  }

  // True once a read of the view faulted because the file had shrunk; the
  // view then reads as zeros from the faulting page on.
  bool Truncated() const;

  // Tells the system that the bytes [offset, offset + length) of the view
  // are about to be read once, in order.
  void WillRead(uint64_t offset, uint64_t length) const;

 private:
  void release();

  void* base_ = nullptr;
  size_t length_ = 0;
  size_t mapped_ = 0;  // length_ rounded up to whole pages
  int slot_ = -1;      // guard slot, -1 for an empty view
};

}  // namespace common::platform

#endif  // COMMON_PLATFORM_MAPPED_FILE_H_
