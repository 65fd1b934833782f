// Differential check of probe-directed domain builds against the whole
// list's build: for random site entries (every record kind, attributes,
// repeats, leading dots, upper case, empty and non-ASCII values, now and then
// a damaged byte), random rule lists and random names, the matcher built for
// a name's probe must answer that name as the unfiltered matcher does, and
// both builds must fail alike. The one licensed difference: the unfiltered
// build may meet the perfect-hash group's own placement failures, which a
// filtered list need not.
//
// fuzz-libs: geodata geodata_proto common_utils common_platform common_log common_errors common_text
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/geodata/domain_matcher.h"
#include "common/geodata/geodat.h"
#include "common/geodata/rule_parser.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/utils/weak_cache.h"

namespace {

struct dropLog final : common::log::Handler {
  void Handle(const common::log::Message&) override {}
  bool Keeps(common::log::Severity) const override { return false; }
};

std::string& assetDir() {
  static std::string* dir = [] {
    std::string tmpl = "/tmp/domain-build-fuzz-XXXXXX";
    auto* d = new std::string(mkdtemp(tmpl.data()));
    setenv("VORN_LOCATION_ASSET", d->c_str(), 1);
    common::log::SetHandler(std::make_shared<dropLog>());
    // The directory goes with the process, however it ends.
    std::atexit([] {
      std::string file = assetDir() + "/geosite.dat";
      ::unlink(file.c_str());
      ::rmdir(assetDir().c_str());
    });
    return d;
  }();
  return *dir;
}

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "domain_build_fuzz: %s\n", what.c_str());
  std::abort();
}

// Few pieces, so that values and names overlap often. Upper case, the
// two-byte capital E acute and the Kelvin sign (which lower-cases to "k")
// exercise lower-casing; "_" and 0xC3 0xA9 the automaton's shared symbol.
std::string takeText(FuzzedDataProvider& in, size_t maxPieces) {
  static const char* const kPieces[] = {
      "a", "b", "k", ".", "-", "A", "K", "_", "0", "\xc3\x89", "\xc3\xa9",
      "\xe2\x84\xaa", "ab", "b.a", ".a"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  size_t n = in.ConsumeIntegralInRange<size_t>(0, maxPieces);
  std::string s;
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    s += kPieces[in.ConsumeIntegralInRange<size_t>(0, kCount - 1)];
  }
  return s;
}

std::string takeRegex(FuzzedDataProvider& in) {
  static const char* const kPieces[] = {
      "a", "b", "k", ".", "\\.", "^", "$", "*", "+", "?", "(", ")", "|",
      "[a-b]", "[^.]", "(?i)", "{2}", "\\b", "\xc3\xa9", "A", "\\p{L}"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
  std::string s;
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    s += kPieces[in.ConsumeIntegralInRange<size_t>(0, kCount - 1)];
  }
  return s;
}

struct record {
  int type;
  std::string value;
  std::vector<std::string> attrs;
};

// Writes geosite.dat with entries A and B; returns every value written, for
// names that hit.
std::vector<std::string> writeSites(FuzzedDataProvider& in) {
  geodata::GeoSiteList list;
  std::vector<record> made;
  for (const char* code : {"A", "B"}) {
    geodata::GeoSite* site = list.add_entry();
    site->set_code(code);
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 24);
    for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
      record r;
      if (!made.empty() && in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        r = made[in.ConsumeIntegralInRange<size_t>(0, made.size() - 1)];
      } else {
        int t = in.ConsumeIntegralInRange<int>(0, 8);
        r.type = t < 8 ? t % 4 : 7;  // now and then a type outside the enum
        r.value = r.type == geodata::kRegex ? takeRegex(in) : takeText(in, 6);
        if (in.ConsumeBool()) r.attrs.push_back("x");
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) r.attrs.push_back("y");
      }
      geodata::Domain* d = site->add_domain();
      d->set_type(static_cast<geodata::Domain_Type>(r.type));
      d->set_value(r.value);
      for (const std::string& a : r.attrs) {
        geodata::Domain_Attribute* attr = d->add_attribute();
        attr->set_key(a);
        attr->set_bool_value(true);
      }
      made.push_back(std::move(r));
    }
  }
  std::string bytes;
  list.SerializeToString(&bytes);
  if (!bytes.empty() && in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1);
    bytes[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  }
  std::ofstream(assetDir() + "/geosite.dat", std::ios::binary | std::ios::trunc)
      << bytes;
  std::vector<std::string> values;
  for (const record& r : made) values.push_back(r.value);
  return values;
}

std::string takeEntry(FuzzedDataProvider& in) {
  static const char* const kRefs[] = {"geosite:a", "geosite:b", "geosite:A@x",
                                      "geosite:b@x@y", "geosite:c"};
  static const char* const kKinds[] = {"domain:", "full:", "keyword:",
                                       "dotless:", ""};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      return kRefs[in.ConsumeIntegralInRange<int>(0, 4)];
    case 2:
      return "regexp:" + takeRegex(in);
    default:
      return kKinds[in.ConsumeIntegralInRange<int>(0, 4)] + takeText(in, 5);
  }
}

// A name: random, or a written value made to match (lower-cased, perhaps
// below a label).
std::string takeName(FuzzedDataProvider& in,
                     const std::vector<std::string>& values) {
  if (!values.empty() && in.ConsumeBool()) {
    std::string v = common::text::ToLower(
        values[in.ConsumeIntegralInRange<size_t>(0, values.size() - 1)]);
    if (in.ConsumeBool()) v = "x." + v;
    if (in.ConsumeBool()) v += "c";
    return v;
  }
  return common::text::ToLower(takeText(in, 6));
}

bool placementFailure(const std::string& text) {
  return text.find("no seed found") != std::string::npos ||
         text.find("suffix hash collision") != std::string::npos;
}

void compare(std::span<const geodata::DomainRule> rules,
             const std::vector<std::string>& names) {
  // Fresh factories: the weak caches must not carry one input's file over
  // to the next.
  geodata::MphDomainMatcherFactory whole;
  auto full = whole.BuildMatcher(rules);
  auto check = [&](std::span<const std::string> probes) {
    geodata::MphDomainMatcherFactory directed;
    auto probed = directed.BuildMatcher(rules, probes);
    if (!full) {
      if (!probed) {
        if (probed.error().Text() != full.error().Text()) {
          broken("different failures: " + full.error().Text() + " | " +
                 probed.error().Text());
        }
        return;
      }
      if (placementFailure(full.error().Text())) return;
      broken("only the whole list failed: " + full.error().Text());
    }
    if (!probed) broken("only the probe-directed build failed: " +
                        probed.error().Text());
    for (const std::string& name : probes) {
      if ((*full)->MatchAny(name) != (*probed)->MatchAny(name)) {
        broken("answers differ for a name of " + std::to_string(name.size()) +
               " bytes");
      }
    }
  };
  for (const std::string& name : names) check(std::span(&name, 1));
  check(names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  assetDir();
  FuzzedDataProvider in(data, size);
  const std::vector<std::string> values = writeSites(in);
  std::vector<std::string> entries;
  size_t count = in.ConsumeIntegralInRange<size_t>(1, 5);
  for (size_t i = 0; i < count; ++i) entries.push_back(takeEntry(in));
  std::vector<std::string> names;
  size_t nameCount = in.ConsumeIntegralInRange<size_t>(1, 3);
  for (size_t i = 0; i < nameCount; ++i) names.push_back(takeName(in, values));

  auto rules = geodata::ParseDomainRules(entries, geodata::kSubstr);
  if (!rules) return 0;
  compare(**rules, names);
  // The caches free their entries on a thread of their own; waiting for it
  // keeps each input's allocations within the input, as leak checks expect.
  utils::DrainRemovals();
  return 0;
}

