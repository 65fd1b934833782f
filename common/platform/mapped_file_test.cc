#include "common/platform/mapped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace common::platform {
namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mapped_file_test.XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  void write(const std::string& s) {
    ASSERT_EQ(pwrite(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(MappedFileTest, ViewsTheFileAndAnEmptyOne) {
  write("rule data");
  Result<MappedFile> m = MappedFile::Map(fd_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->bytes(), "rule data");
  EXPECT_FALSE(m->Truncated());
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  Result<MappedFile> empty = MappedFile::Map(fd_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
}

// A file cut short under its mapping reads as zeros past its new end and
// says so, instead of ending the process; other mappings are not affected.
TEST_F(MappedFileTest, ShrunkFileReadsAsZerosAndIsMarked) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::string bytes(4 * page, 'x');
  write(bytes);
  Result<MappedFile> m = MappedFile::Map(fd_);
  Result<MappedFile> other = MappedFile::Map(fd_);
  ASSERT_TRUE(m && other);
  ASSERT_EQ(ftruncate(fd_, page), 0);
  std::string_view v = m->bytes();
  EXPECT_EQ(v[0], 'x');
  EXPECT_FALSE(m->Truncated());
  EXPECT_EQ(v[2 * page + 5], '\0');
  EXPECT_EQ(v[4 * page - 1], '\0');
  EXPECT_TRUE(m->Truncated());
  EXPECT_EQ(other->bytes()[page - 1], 'x');
  EXPECT_FALSE(other->Truncated());
  EXPECT_EQ(other->bytes().size(), bytes.size());

  // A slot freed by a repaired mapping starts clean for the next one.
  *m = MappedFile();
  Result<MappedFile> again = MappedFile::Map(fd_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes().size(), size_t(page));
  EXPECT_FALSE(again->Truncated());
}

}  // namespace
}  // namespace common::platform
