// geodat lint: the findings of every entry of a rule-data file (those about
// the entry itself here, those about its records in record_checks.cc),
// written as text or JSON lines.
#include <cstdio>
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

namespace ruletool {
namespace {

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

// Whether the file is an IP list, by the first record of its entries: read
// in a pass of its own, which stops at the first entry that tells and
// passes over those too large to read.
common::Result<bool> isIPList(geodata::EntryReader reader) {
  while (true) {
    common::Result<geodata::EntryInfo> info = reader.Next();
    if (!info) {
      if (info.error() == common::ErrEOF()) return false;
      return common::Fail(info.error());
    }
    if (info->size > geodata::MaxEntryBytes()) continue;
    common::Result<std::string> body = reader.Body();
    if (!body) return common::Fail(body.error());
    int b = firstRecordByte(*body);
    if (b == 0x0A || b == 0x10) return true;
    if (b >= 0) return false;
  }
}

// The code of an IP entry as the runtime reads it, for an entry that no
// lookup finds and whose networks decoded.
std::string ipCode(std::string_view body) {
  geodata::GeoIP ip;
  return ip.ParseFromArray(body.data(), static_cast<int>(body.size()))
             ? ip.code()
             : std::string();
}

// The file of standard input, held in memory: at most the longest entry
// the engine reads.
common::Result<std::string> readStandardInput() {
  const uint64_t limit = geodata::MaxEntryBytes();
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const size_t got = std::fread(buf, 1, sizeof buf, stdin);
    if (got == 0) {
      if (std::ferror(stdin)) {
        return common::Fail(common::Error::Plain("cannot read standard input"));
      }
      return bytes;
    }
    if (got > limit - bytes.size()) {
      return common::Fail(common::Error::Plain(common::Concat(
          "standard input holds more than ", limit,
          " bytes, the most lint reads from it: give the file by its path")));
    }
    bytes.append(buf, got);
  }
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

}  // namespace

common::Result<int> Lint(const std::string& given, bool json, Output& out) {
  std::string input;  // standard input's bytes, for "-"
  auto open = [&]() -> common::Result<geodata::EntryReader> {
    if (given == "-") {
      return geodata::EntryReader::FromBytes(input, "standard input");
    }
    return geodata::EntryReader::Open(given);
  };
  if (given == "-") {
    common::Result<std::string> bytes = readStandardInput();
    if (!bytes) return common::Fail(bytes.error());
    input = std::move(*bytes);
  }
  // A file that cannot be read to its end gets no findings: the store's
  // listing fails first, as it does for every command.
  {
    common::Result<geodata::EntryReader> whole = open();
    if (!whole) return common::Fail(whole.error());
    while (true) {
      common::Result<geodata::EntryInfo> info = whole->Next();
      if (info) continue;
      if (info.error() == common::ErrEOF()) break;
      return common::Fail(info.error());
    }
  }
  common::Result<geodata::EntryReader> reader = open();
  if (!reader) return common::Fail(reader.error());
  common::Result<bool> ipList = isIPList(std::move(*reader));
  if (!ipList) return common::Fail(ipList.error());
  reader = open();
  if (!reader) return common::Fail(reader.error());
  geodata::QuietProtobuf quiet;

  Linter l;
  std::unordered_map<std::string, size_t> codes;
  for (size_t e = 0;; ++e) {
    common::Result<geodata::EntryInfo> next = reader->Next();
    if (!next) {
      if (next.error() == common::ErrEOF()) break;
      return common::Fail(next.error());
    }
    const geodata::EntryInfo& info = *next;
    // The code's entry only: a repeat is never read, by the engine or here.
    if (info.findable) {
      auto [it, first] = codes.try_emplace(info.code, e);
      if (!first) {
        l.Add(info.code, kEntry, true,
              "code appears again (entry #" + std::to_string(e) +
                  "): only entry #" + std::to_string(it->second) + " is read",
              "-");
        continue;
      }
    }
    const bool readable = info.size <= geodata::MaxEntryBytes();
    std::string body;
    if (readable) {
      common::Result<std::string> b = reader->Body();
      if (!b) return common::Fail(b.error());
      body = std::move(*b);
    }
    geodata::GeoSite site;
    std::vector<Network> networks;
    bool decoded = false;
    if (readable && *ipList) {
      decoded = geodata::DecodeIPBody(
          body, [&](std::string_view ip, uint32_t prefix) {
            networks.push_back(NetworkOf(ip, prefix));
          });
    } else if (readable) {
      decoded = site.ParseFromArray(body.data(), static_cast<int>(body.size()));
    }
    std::string code = info.findable ? info.code
                       : !decoded    ? ""
                       : *ipList     ? ipCode(body)
                                     : site.code();
    std::string().swap(body);
    if (code.empty()) code = "?";
    if (!info.findable) {
      l.Add(code, kEntry, true,
            "entry #" + std::to_string(e) +
                " does not start with its code field: never found",
            "-");
    } else if (common::text::ToUpper(info.code) != info.code) {
      l.Add(code, kEntry, true,
            "code is not upper case: rules look codes up in upper case", "-");
    }
    if (!readable) {
      l.Add(code, kEntry, true,
            common::Concat("entry of ", info.size,
                           " bytes, more than the rule engine reads (",
                           geodata::MaxEntryBytes(),
                           "): every rule that references it fails"),
            "-");
      continue;
    }
    if (!decoded) {
      l.Add(code, kEntry, true,
            std::string("entry does not decode as ") +
                (*ipList ? "networks" : "domain records") +
                ": every rule that references it fails",
            "-");
      continue;
    }
    if (*ipList) {
      l.IP(code, networks);
    } else {
      l.Site(code, site);
    }
  }

  std::string& o = out.text();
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
  return l.errors() ? 1 : 0;
}

}  // namespace ruletool
