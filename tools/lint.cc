// geodat lint: the findings of every entry of a rule-data file (those about
// the entry itself here, those about its records in record_checks.cc),
// written as text or JSON lines.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/text/text.h"
#include "tools/commands.h"
#include "tools/record_checks.h"

namespace geodat {
namespace {

// The top-level records of a rule-data file as the store walks them: a
// one-byte tag, a varint body length, the body. `bytes` has passed the
// store's own listing, so every record is whole.
std::vector<std::string_view> bodies(std::string_view bytes) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < bytes.size()) {
    ++p;  // tag
    uint64_t length = 0;
    for (unsigned shift = 0; p < bytes.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(bytes[p++]);
      length |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
    }
    out.push_back(bytes.substr(p, static_cast<size_t>(length)));
    p += static_cast<size_t>(length);
  }
  return out;
}

// The first byte of the first non-empty record (field 2) of an entry body,
// or -1: a domain record starts with its type, value or attribute (tags
// 0x08, 0x12, 0x1A), a network with its address or prefix (0x0A, 0x10).
int firstRecordByte(std::string_view body) {
  size_t p = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; p < body.size() && shift < 64; shift += 7) {
      uint8_t b = static_cast<uint8_t>(body[p++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  while (p < body.size()) {
    uint64_t tag, n;
    if (!varint(tag)) return -1;
    switch (tag & 7) {
      case 0:
        if (!varint(n)) return -1;
        break;
      case 1:
        p += 8;
        break;
      case 5:
        p += 4;
        break;
      case 2:
        if (!varint(n) || n > body.size() - p) return -1;
        if (tag >> 3 == 2 && n > 0) return static_cast<uint8_t>(body[p]);
        p += static_cast<size_t>(n);
        break;
      default:
        return -1;
    }
  }
  return -1;
}

// Whether the file is an IP list, by the first record of its entries.
bool isIPList(const std::vector<std::string_view>& entries) {
  for (std::string_view body : entries) {
    int b = firstRecordByte(body);
    if (b == 0x0A || b == 0x10) return true;
    if (b >= 0) return false;
  }
  return false;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void jsonString(std::string& o, std::string_view s) {
  o += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else if (c < 0x80) {
      o += static_cast<char>(c);
    } else if (common::text::DecodeRune(s, i, &len) >= 0) {
      o.append(s.substr(i, len));
    } else {
      o += "\\ufffd";
    }
    i += len;
  }
  o += '"';
}

// Standard input copied into a file the store can open by path.
class stdinFile {
 public:
  stdinFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
            "/geodat-lint.XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      Fail("cannot make a temporary file: " + std::string(std::strerror(errno)),
           2);
    }
    ::close(fd);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << std::cin.rdbuf();
    if (!out.flush()) Fail("cannot copy standard input", 2);
  }
  ~stdinFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int Lint(const std::string& given, bool json) {
  std::unique_ptr<stdinFile> copy;
  if (given == "-") copy = std::make_unique<stdinFile>();
  const std::string& path = copy ? copy->path() : given;

  common::Result<std::vector<geodata::EntryInfo>> entries =
      geodata::ListEntries(path);
  if (!entries) Fail(entries.error().Text(), 2);
  const std::string bytes = readAll(path);
  std::vector<std::string_view> all = bodies(bytes);
  if (all.size() != entries->size()) {
    Fail(given + " changed while it was read", 2);
  }
  geodata::QuietProtobuf quiet;
  const bool ipList = isIPList(all);

  Linter l;
  std::unordered_map<std::string, size_t> codes;
  for (size_t e = 0; e < all.size(); ++e) {
    const geodata::EntryInfo& info = (*entries)[e];
    std::string_view body = all[e];
    geodata::GeoSite site;
    geodata::GeoIP ip;
    bool decoded =
        ipList
            ? ip.ParseFromArray(body.data(), static_cast<int>(body.size()))
            : site.ParseFromArray(body.data(), static_cast<int>(body.size()));
    std::string code = info.findable ? info.code
                       : decoded     ? (ipList ? ip.code() : site.code())
                                     : "";
    if (code.empty()) code = "?";
    if (!info.findable) {
      l.Add(code, kEntry, true,
            "entry #" + std::to_string(e) +
                " does not start with its code field: never found",
            "-");
    } else {
      auto [it, first] = codes.try_emplace(info.code, e);
      if (!first) {
        l.Add(code, kEntry, true,
              "code appears again (entry #" + std::to_string(e) +
                  "): only entry #" + std::to_string(it->second) + " is read",
              "-");
        continue;
      }
      if (common::text::ToUpper(info.code) != info.code) {
        l.Add(code, kEntry, true,
              "code is not upper case: rules look codes up in upper case", "-");
      }
    }
    if (!decoded) {
      l.Add(code, kEntry, true,
            std::string("entry does not decode as ") +
                (ipList ? "networks" : "domain records") +
                ": every rule that references it fails",
            "-");
      continue;
    }
    if (ipList) {
      l.IP(code, ip);
    } else {
      l.Site(code, site);
    }
  }

  std::string o;
  for (const Finding& f : l.findings()) {
    const char* severity = f.error ? "error" : "warn";
    if (json) {
      o += "{\"code\":";
      jsonString(o, f.code);
      o += ",\"index\":";
      o += f.index == kEntry ? "null" : std::to_string(f.index);
      o += ",\"severity\":\"";
      o += severity;
      o += "\",\"message\":";
      jsonString(o, f.message);
      o += ",\"record\":";
      if (f.index == kEntry) {
        o += "null";
      } else {
        jsonString(o, f.record);
      }
      o += "}\n";
    } else {
      o += f.code;
      o += '\t';
      o += f.index == kEntry ? "-" : std::to_string(f.index);
      o += '\t';
      o += severity;
      o += '\t';
      o += f.message;
      o += '\t';
      o += f.record;
      o += '\n';
    }
  }
  std::fwrite(o.data(), 1, o.size(), stdout);
  if (std::fflush(stdout) != 0) {
    Fail(std::string("write: ") + std::strerror(errno));
  }
  return l.errors() ? 1 : 0;
}

}  // namespace geodat
