#include "common/destination/destination.h"

#include <gtest/gtest.h>

#include <string>

namespace common::destination {
namespace {

// What the evaluator's checks say of each kind of destination, from the
// one value they are all read from.
TEST(DestinationTest, OneCheckedValue) {
  struct Case {
    std::string address;
    std::string name;
    bool ip;
    bool wellFormed;
    bool numeric;
  };
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  const Case cases[] = {
      {" Example.COM. ", "example.com", false, true, false},
      {"example.com..", "example.com.", false, false, false},
      {"10.0.0.1", "10.0.0.1", true, false, false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true, false, false},
      {"fe80::1%en0", "fe80::1%en0", false, false, false},
      {"01.2.3.4", "01.2.3.4", false, true, true},
      {"10.1", "10.1", false, true, true},
      {"0x7f.1", "0x7f.1", false, true, true},
      {"0x.1", "0x.1", false, true, false},
      {"1a.example", "1a.example", false, true, false},
      {"_dmarc.example.com", "_dmarc.example.com", false, false, false},
      {"-a.com", "-a.com", false, false, false},
      {"", "", false, false, false},
      {longest, longest, false, true, false},
      {longest + "d", longest + "d", false, false, false},
  };
  for (const Case& c : cases) {
    const Destination d = Destination::FromAddress(c.address);
    EXPECT_EQ(d.name(), c.name) << c.address;
    EXPECT_EQ(d.ip().has_value(), c.ip) << c.address;
    EXPECT_EQ(d.ip16().size(), c.ip ? 16u : 0u) << c.address;
    EXPECT_EQ(d.wellFormed(), c.wellFormed) << c.address;
    EXPECT_EQ(d.numericHost(), c.numeric) << c.address;
    // The free functions say the same of the name.
    EXPECT_EQ(WellFormedName(d.name()), c.wellFormed) << c.address;
    EXPECT_EQ(DestinationIP(d.name()), d.ip16()) << c.address;
  }
  // The shape alone still admits an IPv4 literal, as patterns need it.
  EXPECT_TRUE(WellFormedLabels("10.0.0.1"));
  EXPECT_FALSE(WellFormedName("10.0.0.1"));
}

}  // namespace
}  // namespace common::destination
