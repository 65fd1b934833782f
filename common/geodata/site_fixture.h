// Test fixtures for the rule engine: a private asset directory, site-list
// files written into it at test time from the generated messages (IP lists
// and hand-made bytes through Write), and a log handler that keeps what it
// is given.
#ifndef COMMON_GEODATA_SITE_FIXTURE_H_
#define COMMON_GEODATA_SITE_FIXTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/log/log.h"

namespace geodata::testing {

struct SitePattern {
  Domain_Type type;
  std::string value;
  std::vector<std::string> attrs = {};
};

// A fresh asset directory named by VORN_LOCATION_ASSET for the fixture's
// lifetime.
class AssetDir {
 public:
  AssetDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "sites.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    unsetenv("vorn.location.asset");
    setenv("VORN_LOCATION_ASSET", dir_.c_str(), 1);
  }
  ~AssetDir() {
    unsetenv("VORN_LOCATION_ASSET");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }

  // Writes `bytes` as `file`, replacing what was there.
  void Write(const std::string& file, std::string_view bytes) const {
    std::ofstream(dir_ + "/" + file, std::ios::binary | std::ios::trunc)
        << bytes;
  }

  // Writes a site-list file holding `entries` (code, patterns) in order.
  void WriteSites(
      const std::string& file,
      const std::vector<std::pair<std::string, std::vector<SitePattern>>>&
          entries) {
    GeoSiteList list;
    for (const auto& [code, patterns] : entries) {
      GeoSite* site = list.add_entry();
      site->set_code(code);
      for (const SitePattern& p : patterns) {
        Domain* d = site->add_domain();
        d->set_type(p.type);
        d->set_value(p.value);
        for (const std::string& a : p.attrs) {
          Domain_Attribute* attr = d->add_attribute();
          attr->set_key(a);
          attr->set_bool_value(true);
        }
      }
    }
    Write(file, list.SerializeAsString());
  }

  void Remove(const std::string& file) {
    std::filesystem::remove(dir_ + "/" + file);
  }

 private:
  std::string dir_;
};

}  // namespace geodata::testing

#endif  // COMMON_GEODATA_SITE_FIXTURE_H_
