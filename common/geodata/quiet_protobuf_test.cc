#include "common/geodata/quiet_protobuf.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/geodata/geodat.h"

namespace geodata {
namespace {

// What the runtime writes to standard error while `f` parses.
template <typename F>
std::string stderrOf(F f) {
  fflush(stderr);
  FILE* sink = tmpfile();
  int saved = ::dup(2);
  ::dup2(fileno(sink), 2);
  f();
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  rewind(sink);
  for (int c; (c = fgetc(sink)) != EOF;) out.push_back(static_cast<char>(c));
  fclose(sink);
  return out;
}

// A site entry whose domain value is not UTF-8: the runtime refuses it and,
// left alone, says so on standard error.
std::string invalidUTF8Entry() {
  GeoSite site;
  site.set_code("CN");
  site.add_domain()->set_value("ok");
  std::string wire = site.SerializeAsString();
  size_t at = wire.find("ok");
  wire[at] = '\xff';
  return wire;
}

TEST(QuietProtobufTest, SilencesTheRuntimeOnEveryThreadWhileItLives) {
  const std::string wire = invalidUTF8Entry();
  auto parse = [&] {
    GeoSite site;
    EXPECT_FALSE(site.ParseFromString(wire));
  };
  ASSERT_NE(stderrOf(parse), "")
      << "the fixture no longer makes the runtime log";
  EXPECT_EQ(stderrOf([&] {
              QuietProtobuf quiet;
              parse();
              {
                QuietProtobuf nested;
                std::thread(parse).join();
              }
              parse();  // the outer one still holds
            }),
            "");
  EXPECT_NE(stderrOf(parse), "");
}

}  // namespace
}  // namespace geodata
