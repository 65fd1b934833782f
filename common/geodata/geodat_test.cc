#include "common/geodata/geodat.h"

#include <gtest/gtest.h>

#include <string>

namespace geodata {
namespace {

namespace pb = vorn::common::geodata;

// Every value the schema defines is named as the schema names it, except
// the one the schema cannot spell as its text form; so a value added to the
// schema without a name here fails. Values outside the schema read as their
// number.
TEST(TypeNameTest, SchemaNamesAndNumbersOutsideIt) {
  for (int t = pb::Domain_Type_Type_MIN - 2; t <= pb::Domain_Type_Type_MAX + 2;
       t++) {
    std::string want = std::to_string(t);
    if (t == kDomain) {
      want = "Domain";
    } else if (pb::Domain_Type_IsValid(t)) {
      want = pb::Domain_Type_Name(static_cast<Domain_Type>(t));
    }
    EXPECT_EQ(TypeName(t), want) << t;
  }
}

}  // namespace
}  // namespace geodata
