/*
 * Turns an asset name into an open read-only file. LocateAsset checks the name lexically, has
 * AssetPath choose among the candidate directories, and checks the status of the result; OpenAsset
 * then opens that path and checks the type again on the descriptor. The AssetFile it returns owns
 * the descriptor and retries interrupted reads. All that is kept between calls is the executable's
 * path, taken while the program loads, and the fixed error values.
 */
#include "common/platform/asset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/executable.h"
#include "common/text/text.h"

namespace common::platform {

namespace {

// The error number arrives as a value, so allocations made while building the message cannot
// change which error is named.
Error osError(std::string_view op, std::string_view path, int err) {
  return Error::Plain(Concat(op, " ", path, ": ", std::strerror(err)));
}

// The object is never deleted, so the reference stays valid even while static objects are
// destroyed at exit. The two errors below work the same way.
const Error& errNotLocal() {
  static const Error* e =
      new Error(Error::Plain("asset path must stay in asset directory"));
  return *e;
}

const Error& errInvalidPath() {
  static const Error* e = new Error(Error::Plain("invalid path"));
  return *e;
}

const Error& errNotRegular() {
  static const Error* e = new Error(Error::Plain("asset is not a regular file"));
  return *e;
}

// Relative, and still inside its starting directory once "." and ".." are
// resolved lexically.
bool isLocal(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Cleaning first exposes a hidden escape: "a/../../b" becomes "../b" and is refused. "a/../b"
  // passes here and is refused later by validForm.
  std::string cleaned = CleanPath(name);
  if (cleaned == ".." || cleaned.starts_with("../")) return false;
  return true;
}

// Elements separated by single slashes, none of them empty, "." or "..".
bool validForm(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!text::ValidUTF8(name)) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // This also refuses an empty name, a leading or doubled slash, and a trailing one, since "a/"
    // leaves an empty last element.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::string currentDir() {
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // Only ERANGE means the buffer was too short. It doubles from 256 bytes, and the last size
    // tried is 2 MiB; any other failure yields an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

// The executable's path as the process was started: the path handed to
// exec, made absolute against the working directory the process began in.
// A link to the program thus finds the assets beside the link, not beside
// its target.
std::string executablePath() {
  std::string path = StartedExecutablePath();
  if (path.empty() || path.front() == '/') return path;
  std::string_view rel = path;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  std::string cwd = currentDir();
  // JoinPath with an empty directory would return a relative path, whose meaning changes with the
  // working directory.
  if (cwd.empty()) return "";
  return JoinPath(cwd, rel);
}

// Taken once while the program starts, before anything can change the
// working directory.
const std::string& startExecutable() {
  static const std::string* path = new std::string(executablePath());
  return *path;
}
// Initializing this reference forces the call at load time. Without it, the first AssetDirectory
// call to need the path would use whatever working directory is current by then.
[[maybe_unused]] const std::string& startExecutableAtLoad = startExecutable();

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/prog" gives "/"; an empty string would be cleaned to ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace

AssetFile::AssetFile(int fd, uint64_t size, std::string path)
    : fd_(fd), size_(size), path_(std::move(path)) {}

AssetFile::AssetFile(AssetFile&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      path_(std::move(other.path_)),
      identity_(other.identity_) {
  // Leaves the source closed, so that its destructor does not close the descriptor now owned here.
  other.fd_ = -1;
}

AssetFile& AssetFile::operator=(AssetFile&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak; the self-assignment test
    // keeps this from closing the one being moved.
    Close();
    fd_ = other.fd_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    other.fd_ = -1;
  }
  return *this;
}

AssetFile::~AssetFile() { Close(); }

void AssetFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> AssetFile::Read(char* p, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, p, n);
    // A short read is returned as it is, so a caller that needs all `n` bytes must loop.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(osError("read", path_, errno));
  }
}

Error AssetFile::Skip(uint64_t n) {
  // The range test comes before the cast, which would turn a larger value negative and seek
  // backwards. No system call has run in that case, so the error is given as EOVERFLOW instead of
  // errno. Seeking past the end of a regular file succeeds, and the next Read returns 0.
  if (n > static_cast<uint64_t>(INT64_MAX) ||
      ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
    return osError("seek", path_, n > static_cast<uint64_t>(INT64_MAX)
                                      ? EOVERFLOW
                                      : errno);
  }
  return Error();
}

Result<size_t> AssetFile::ReadAt(char* p, size_t n, uint64_t offset) {
  // No file position can lie beyond this limit, so it reads as end of file, whereas Skip reports
  // an error.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
  while (true) {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(osError("read", path_, errno));
  }
}

// Copies elements from `path` to `out` in one pass, undoing the last one at each "..". For
// "a/../../b", `out` goes from "a" to empty, then to ".." with dotdot = 2, and ends as "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be undone by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this branch's test stays in bounds because the branch before it
      // takes a final ".".
      r += 2;
      // Cuts back to the slash before the last element, but not below dotdot, so the root slash
      // and leading ".." elements survive. At the root, ".." is dropped: "/.." gives "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A rooted `out` of size 1 already ends in the slash that separates the next element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string AssetDirectory() {
  // Both names are looked up on every call; a variable that exists counts
  // even when its value is empty.
  if (const char* v = std::getenv("vorn.location.asset")) return v;
  if (const char* v = std::getenv("VORN_LOCATION_ASSET")) return v;
  const std::string& exe = startExecutable();
  if (exe.empty()) return "";
  return dirOf(exe);
}

std::string AssetPathAmong(std::string_view name,
                           std::span<const std::string_view> dirs) {
  std::string first;
  for (std::string_view dir : dirs) {
    std::string candidate = JoinPath(dir, name);
    struct stat st;
    // Any failure other than ENOENT, such as a denied directory, ends the search here, so that
    // LocateAsset reports it rather than quietly using a later directory.
    if (::stat(candidate.c_str(), &st) == 0 || errno != ENOENT) {
      return candidate;
    }
    // JoinPath never returns an empty string, so empty means that no candidate has been kept yet.
    if (first.empty()) first = std::move(candidate);
  }
  return first;
}

std::string AssetPath(std::string_view name) {
  std::string assetDir = AssetDirectory();
  // The first view points into assetDir, which must outlive the search. The fallbacks are listed
  // by index, so a new one must be added here too.
  std::string_view dirs[] = {assetDir, kFallbackAssetDirs[0],
                             kFallbackAssetDirs[1], kFallbackAssetDirs[2]};
  return AssetPathAmong(name, dirs);
}

Result<AssetLocation> LocateAsset(std::string_view name) {
  // "." passes isLocal but names the directory itself. This test runs before validForm, so "../x"
  // gets the not-local error while "a/../x" gets "invalid path".
  if (!isLocal(name) || name == ".") return Fail(errNotLocal());
  if (!validForm(name)) return Fail(errInvalidPath());
  AssetLocation loc;
  loc.path = AssetPath(name);
  if (::stat(loc.path.c_str(), &loc.status) != 0) {
    return Fail(osError("stat", loc.path, errno));
  }
  if (!S_ISREG(loc.status.st_mode)) return Fail(errNotRegular());
  return loc;
}

Result<AssetFile> OpenAsset(std::string_view name) {
  Result<AssetLocation> loc = LocateAsset(name);
  if (!loc) return Fail(loc.error());
  // The path may have been replaced since its status was taken; a pipe or
  // device put there must neither block the open nor be read.
  int fd = ::open(loc->path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", loc->path, errno));
  // The file takes ownership before the checks below, so their early returns close the descriptor.
  // Its size comes from the earlier status, its identity from the descriptor. The path has been
  // moved out of `loc`, hence file.path() afterwards.
  AssetFile file(fd, static_cast<uint64_t>(loc->status.st_size),
                 std::move(loc->path));
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(osError("stat", file.path(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  file.identity_ = IdentityOf(st);
  return file;
}

FileIdentity IdentityOf(const struct stat& status) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(status.st_dev);
  id.inode = static_cast<uint64_t>(status.st_ino);
  id.size = static_cast<uint64_t>(status.st_size);
#if defined(__APPLE__)
  id.modifiedSeconds = status.st_mtimespec.tv_sec;
  id.modifiedNanoseconds = status.st_mtimespec.tv_nsec;
#else
  id.modifiedSeconds = status.st_mtim.tv_sec;
  id.modifiedNanoseconds = status.st_mtim.tv_nsec;
#endif
  return id;
}

}  // namespace common::platform
