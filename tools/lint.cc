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
#include "tools/lint.h"
#include "tools/record_checks.h"
#include "tools/records.h"
#include "tools/rule_file.h"

namespace ruletool {
namespace {

// The code of an IP entry as the runtime reads it, for an entry that no
// lookup finds and whose networks decoded.
std::string ipCode(std::string_view body) {
  geodata::GeoIP ip;
  return ip.ParseFromArray(body.data(), static_cast<int>(body.size()))
             ? ip.code()
             : std::string();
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
  // A file that cannot be read to its end gets no findings: the listing
  // fails first, as it does for every command.
  common::Result<RuleFile> file = RuleFile::Open(given);
  if (!file) return common::Fail(file.error());
  const bool ipList = file->kind() == ListKind::kIP;
  common::Result<geodata::EntryReader> reader = file->Reader();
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
    if (readable && ipList) {
      decoded = geodata::DecodeIPBody(
          body, [&](std::string_view ip, uint32_t prefix) {
            networks.push_back(NetworkOf(ip, prefix));
          });
    } else if (readable) {
      decoded = site.ParseFromArray(body.data(), static_cast<int>(body.size()));
    }
    std::string code = info.findable ? info.code
                       : !decoded    ? ""
                       : ipList     ? ipCode(body)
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
                (ipList ? "networks" : "domain records") +
                ": every rule that references it fails",
            "-");
      continue;
    }
    if (ipList) {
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
      // One line per finding, whatever bytes a code or value holds.
      AppendEscaped(o, f.code);
      o += '\t';
      o += f.index == kEntry ? "-" : std::to_string(f.index);
      o += '\t';
      o += severity;
      o += '\t';
      AppendEscaped(o, f.message);
      o += '\t';
      AppendEscaped(o, f.record);
      o += '\n';
    }
  }
  return l.errors() ? 1 : 0;
}

}  // namespace ruletool
