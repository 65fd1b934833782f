// Asset location: turns the bare name of a rule-data file into an open,
// read-only file.
//
// A name is confined to the asset directory before anything touches the file
// system: it must be a relative, slash-separated path whose elements are
// neither empty, "." nor "..", valid UTF-8 and free of NUL bytes. The asset
// directory comes from the environment ("vorn.location.asset", then
// VORN_LOCATION_ASSET; set even when empty) or, when neither is set, is the
// directory of the running executable. Three system directories are tried
// after it. Nothing is cached: every call reads the environment and the file
// system anew.
//
// Errors are plain: "asset path must stay in asset directory", "invalid
// path", "asset is not a regular file", or the operating system's error for
// the operation and path ("stat /x/geoip.dat: No such file or directory").
//
// Safe for concurrent use: no state of its own.
#ifndef COMMON_PLATFORM_ASSET_H_
#define COMMON_PLATFORM_ASSET_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace common::platform {

// The directories searched after the asset directory, in order.
inline constexpr std::string_view kFallbackAssetDirs[] = {
    "/usr/local/share/vorn/", "/usr/share/vorn/", "/opt/share/vorn/"};

// What tells one version of a file from another: where it lives, its size
// and its last modification. Equal identities of one path taken at two
// times mean the file was, as far as its status can tell, left alone.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity a file status reports (the field names of the modification
// time differ by system).
FileIdentity IdentityOf(const struct stat& status);

// An open, read-only file with the size its status reported before it was
// opened. Owns the descriptor; move-only. REQUIRES: external synchronization.
class AssetFile {
 public:
  AssetFile() = default;
  AssetFile(int fd, uint64_t size, std::string path);
  AssetFile(AssetFile&& other) noexcept;
  AssetFile& operator=(AssetFile&& other) noexcept;
  AssetFile(const AssetFile&) = delete;
  AssetFile& operator=(const AssetFile&) = delete;
  ~AssetFile();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // The identity of the opened file, as its descriptor's status gave it
  // when OpenAsset opened it (zero for files opened otherwise).
  const FileIdentity& identity() const { return identity_; }

  // Reads up to `n` bytes into `p`; 0 means end of file. Retries on EINTR.
  Result<size_t> Read(char* p, size_t n);

  // Moves the file position forward by `n` bytes without reading them.
  Error Skip(uint64_t n);

  // Reads up to `n` bytes at `offset` into `p`, leaving the file position
  // where it is; 0 means end of file. Retries on EINTR.
  Result<size_t> ReadAt(char* p, size_t n, uint64_t offset);

  void Close();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  FileIdentity identity_;

  friend Result<AssetFile> OpenAsset(std::string_view name);
};

// Where a name was found and its status (symbolic links followed).
struct AssetLocation {
  std::string path;
  struct stat status;
};

// Locates `name` and opens it for reading.
Result<AssetFile> OpenAsset(std::string_view name);

// Confines `name`, picks its path and checks that it is a regular file.
Result<AssetLocation> LocateAsset(std::string_view name);

// The first of the asset directory and the fallback directories in which
// `name` does not fail with "no such entry"; the one in the asset directory
// when it is found nowhere. REQUIRES: `name` passed LocateAsset's checks.
std::string AssetPath(std::string_view name);

// The same choice among `dirs`, in order; `dirs` must not be empty.
std::string AssetPathAmong(std::string_view name,
                           std::span<const std::string_view> dirs);

// The asset directory: from the environment, else the executable's
// directory, else empty (the working directory).
std::string AssetDirectory();

// Lexical tidying of a slash-separated path: doubled "/" collapsed, "."
// removed, ".." resolved, trailing "/" dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one "/" and cleaned; `name` alone (cleaned)
// when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace common::platform

#endif  // COMMON_PLATFORM_ASSET_H_
