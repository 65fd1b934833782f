#include "common/platform/executable.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/asset.h"

namespace common::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReportTo = "EXECUTABLE_TEST_REPORT";

// Started again by the test below: writes what it sees and ends before any
// test runs.
[[maybe_unused]] const bool kReported = [] {
  if (const char* out = std::getenv(kReportTo)) {
    std::ofstream(out) << StartedExecutablePath() << "\n"
                       << AssetDirectory() << "\n";
    std::_Exit(0);
  }
  return false;
}();

// A link to the program, started by a relative path, names the link: the
// assets are looked for beside the link, not beside its target.
TEST(ExecutableTest, StartedThroughARelativeLink) {
  char tmpl[] = "/tmp/executable_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string self = std::string(VORN_BUILD_BIN) + "/executable_test";
  fs::create_symlink(self, dir / "link");
  const std::string report = (dir / "report").string();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("vorn.location.asset");
    ::unsetenv("VORN_LOCATION_ASSET");
    ::setenv(kReportTo, report.c_str(), 1);
    if (::chdir(dir.c_str()) == 0) ::execl("./link", "./link", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(report);
  std::string started, assetDir;
  std::getline(in, started);
  std::getline(in, assetDir);
  EXPECT_EQ(fs::path(started).filename(), "link") << started;
  EXPECT_EQ(fs::canonical(assetDir), fs::canonical(dir)) << assetDir;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace common::platform
