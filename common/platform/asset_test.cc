/*
 * Checks which asset names are accepted, which directory they are resolved against, and what
 * opening and reading the file yields, using real files in a temporary directory. The lookup
 * depends on two environment variables and the working directory, all of them process-wide, so the
 * fixture saves them and clears the variables before each of its tests and puts everything back
 * afterwards. A test creates files with the fixture's helpers, points a variable at them where it
 * needs one, and compares exact paths or error texts. The last test covers the purely lexical path
 * helpers and needs no fixture.
 */
#include "common/platform/asset.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace common::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDotted = "vorn.location.asset";
constexpr const char* kUpper = "VORN_LOCATION_ASSET";

// Copies the value, because a later setenv or unsetenv may invalidate the pointer getenv returns.
// An unset variable gives nullopt, which stays distinct from one set to an empty string.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Unsets the variable when there was no value before; writing an empty one would select the
// working directory for assets.
void restoreEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    setenv(name, v->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDotted_ = getEnv(kDotted);
    savedUpper_ = getEnv(kUpper);
    unsetenv(kDotted);
    unsetenv(kUpper);
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/asset_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    savedCwd_ = fs::current_path();
  }
  void TearDown() override {
    // Must come before remove_all: a test may have changed into root_, and the next SetUp could
    // not read a working directory that has been deleted.
    fs::current_path(savedCwd_);
    restoreEnv(kDotted, savedDotted_);
    restoreEnv(kUpper, savedUpper_);
    fs::remove_all(root_);
  }

  // Creates root_/rel holding `content` and returns its path.
  std::string put(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }

  fs::path root_;
  fs::path savedCwd_;
  std::optional<std::string> savedDotted_, savedUpper_;
};

TEST_F(AssetTest, NameChecks) {
  struct Case {
    // A std::string rather than a C string, so that a name can hold an embedded NUL; the explicit
    // length of 10 keeps the bytes after it.
    std::string name;
    const char* error;
  };
  // The first message goes to names that lead out of the directory, are absolute, empty or just
  // ".". The second goes to names that are not in their simplest form, contain a NUL or are not
  // valid UTF-8. "a/.." gets the second although it cleans to ".".
  const Case cases[] = {
      {"../geoip.dat", "asset path must stay in asset directory"},
      {"..", "asset path must stay in asset directory"},
      {"sub/../../geoip.dat", "asset path must stay in asset directory"},
      {"/etc/passwd", "asset path must stay in asset directory"},
      {"", "asset path must stay in asset directory"},
      {".", "asset path must stay in asset directory"},
      {"sub/../geoip.dat", "invalid path"},
      {"sub//geoip.dat", "invalid path"},
      {"sub/", "invalid path"},
      {"./geoip.dat", "invalid path"},
      {"sub/./geoip.dat", "invalid path"},
      {"a/..", "invalid path"},
      {std::string("geo\0ip.dat", 10), "invalid path"},
      {"geo\xff.dat", "invalid path"},
      {"geo\xc0\xae.dat", "invalid path"},  // overlong "."
  };
  // None of these files exists, yet no case expects a "stat ..." error: the name is rejected
  // before the file system is asked.
  setenv(kDotted, root_.c_str(), 1);
  for (const Case& c : cases) {
    Result<AssetLocation> loc = LocateAsset(c.name);
    ASSERT_FALSE(loc) << c.name;
    EXPECT_EQ(loc.error().Text(), c.error) << c.name;
  }
}

TEST_F(AssetTest, OpensFromDottedVariableWithStatSize) {
  std::string want = put("geoip.dat", "0123456789");
  setenv(kDotted, root_.c_str(), 1);
  setenv(kUpper, "/nonexistent", 1);  // the dotted name wins
  Result<AssetFile> f = OpenAsset("geoip.dat");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->path(), want);
  EXPECT_EQ(f->size(), 10u);
  char buf[16];
  Result<size_t> n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123456789");
  // Reads at an offset leave the position alone and end at the file's end.
  n = f->ReadAt(buf, 4, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Asks for 16 bytes at offset 8 of 10 and gets the 2 that are left; a short count is not an
  // error.
  n = f->ReadAt(buf, sizeof buf, 8);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "89");
  n = f->ReadAt(buf, sizeof buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The largest offset does not fit a signed file offset and would wrap if a length were added to
  // it; it still has to count as past the end.
  n = f->ReadAt(buf, sizeof buf, UINT64_MAX);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The first Read left the position at 10. Had a ReadAt moved it, to 7 after the read at 4 for
  // example, bytes would come back here.
  n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(AssetTest, UpperVariableUsedWhenDottedUnset) {
  put("other/geosite.dat", "x");
  setenv(kUpper, (root_ / "other").c_str(), 1);
  Result<AssetLocation> loc = LocateAsset("geosite.dat");
  ASSERT_TRUE(loc) << loc.error().Text();
  EXPECT_EQ(loc->path, (root_ / "other/geosite.dat").string());
}

TEST_F(AssetTest, EmptyVariableMeansWorkingDirectory) {
  put("geoip.dat", "x");
  setenv(kDotted, "", 1);
  EXPECT_EQ(AssetDirectory(), "");
  fs::current_path(root_);
  // An empty directory adds no slash; "/geoip.dat" would name a file in the root directory
  // instead.
  EXPECT_EQ(AssetPath("geoip.dat"), "geoip.dat");
  Result<AssetFile> f = OpenAsset("geoip.dat");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->size(), 1u);
}

// SetUp leaves both variables unset, which selects this fallback. Both sides are made canonical so
// that links in either spelling do not matter.
TEST_F(AssetTest, ExecutableDirectoryWhenNothingIsSet) {
  // Tests are started by absolute path from the runtime output directory.
  EXPECT_EQ(fs::weakly_canonical(AssetDirectory()),
            fs::weakly_canonical(VORN_BUILD_BIN));
}

TEST_F(AssetTest, SubdirectoryNames) {
  std::string want = put("sub/geoip.dat", "x");
  setenv(kDotted, root_.c_str(), 1);
  Result<AssetLocation> loc = LocateAsset("sub/geoip.dat");
  ASSERT_TRUE(loc) << loc.error().Text();
  EXPECT_EQ(loc->path, want);
}

TEST_F(AssetTest, CandidateOrder) {
  std::string a = dir("a"), b = dir("b"), c = dir("c");
  // These are views into a, b and c, so the strings have to outlive the array.
  std::string_view dirs[] = {a, b, c};
  put("b/only-b.dat", "x");
  put("c/only-b.dat", "x");
  put("a/both.dat", "x");
  put("c/both.dat", "x");
  put("c/only-c.dat", "x");
  // The file exists in b and c, and the earlier directory wins.
  EXPECT_EQ(AssetPathAmong("only-b.dat", dirs), b + "/only-b.dat");
  EXPECT_EQ(AssetPathAmong("both.dat", dirs), a + "/both.dat");
  EXPECT_EQ(AssetPathAmong("only-c.dat", dirs), c + "/only-c.dat");
  // With no match the first candidate is returned, so a later error names the preferred place.
  EXPECT_EQ(AssetPathAmong("none.dat", dirs), a + "/none.dat");

  // A candidate whose status fails for another reason than a missing entry
  // is chosen, so its failure is reported instead of looking further.
  put("file", "x");
  std::string notDir = (root_ / "file").string();
  // notDir is a regular file, so looking below it fails with ENOTDIR instead of ENOENT. The search
  // stops there even though c does hold only-c.dat.
  std::string_view blocked[] = {notDir, c};
  EXPECT_EQ(AssetPathAmong("only-c.dat", blocked), notDir + "/only-c.dat");
  setenv(kDotted, notDir.c_str(), 1);
  Result<AssetLocation> loc = LocateAsset("geoip.dat");
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().Text(),
            "stat " + notDir + "/geoip.dat: Not a directory");
}

TEST_F(AssetTest, MissingFileReportsFirstCandidate) {
  setenv(kDotted, root_.c_str(), 1);
  // The name has to be absent from every directory the lookup tries, or a later candidate would be
  // opened instead.
  Result<AssetFile> f = OpenAsset("vorn-asset-test-missing.dat");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "stat " + root_.string() +
                                  "/vorn-asset-test-missing.dat: No such "
                                  "file or directory");
}

TEST_F(AssetTest, OnlyRegularFiles) {
  setenv(kDotted, root_.c_str(), 1);
  dir("adir");
  Result<AssetLocation> loc = LocateAsset("adir");
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().Text(), "asset is not a regular file");

  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  Result<AssetFile> f = OpenAsset("fifo");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "asset is not a regular file");

  std::string target = put("real.dat", "abc");
  fs::create_symlink(target, root_ / "link.dat");
  Result<AssetFile> linked = OpenAsset("link.dat");
  ASSERT_TRUE(linked) << linked.error().Text();
  // The 3 bytes are the target's size, which shows that the link was followed.
  EXPECT_EQ(linked->size(), 3u);
}

TEST(CleanPathTest, Lexical) {
  // A ".." removes the element before it, is dropped at the root, and is kept when nothing is left
  // to remove: "a/b/../../.." uses up b and a, and the third ".." remains.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},          {"a//b", "a/b"},
      {"a/./b/", "a/b"},   {"a/../b", "b"},     {"/../a", "/a"},
      {"../a/..", ".."},   {"a/b/../../..", ".."}, {"/x/y/..", "/x"},
      {"./", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("", "geoip.dat"), "geoip.dat");
  EXPECT_EQ(JoinPath("/usr/share/vorn/", "geoip.dat"),
            "/usr/share/vorn/geoip.dat");
}

}  // namespace
}  // namespace common::platform
