#include "tools/rule_file.h"

#include <cstdio>
#include <utility>

namespace ruletool {
namespace {

using common::Error;
using common::Fail;
using common::Result;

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

// What an entry's first record says it is; kUnknown for an entry without
// records.
ListKind bodyKind(std::string_view body) {
  int b = firstRecordByte(body);
  if (b == 0x0A || b == 0x10) return ListKind::kIP;
  if (b >= 0) return ListKind::kSite;
  return ListKind::kUnknown;
}

// The kind by the first record of the entries: read in a pass of its own,
// which stops at the first entry that tells and passes over those too large
// to read.
Result<ListKind> kindOf(geodata::EntryReader reader) {
  while (true) {
    Result<geodata::EntryInfo> info = reader.Next();
    if (!info) {
      if (info.error() == common::ErrEOF()) return ListKind::kUnknown;
      return Fail(info.error());
    }
    if (info->size > geodata::MaxEntryBytes()) continue;
    Result<std::string> body = reader.Body();
    if (!body) return Fail(body.error());
    ListKind kind = bodyKind(*body);
    if (kind != ListKind::kUnknown) return kind;
  }
}

std::string_view article(ListKind kind) {
  return kind == ListKind::kIP ? "an " : "a ";
}

// "site entry" or "IP entry".
std::string_view kindEntry(ListKind kind) {
  return kind == ListKind::kIP ? "IP entry" : "site entry";
}

}  // namespace

std::string Describe(const Error& e) {
  std::string out;
  for (const Error* c = &e; !c->ok(); c = &c->cause()) {
    if (!out.empty()) out += " > ";
    out += c->message();
  }
  return out;
}

std::string_view KindText(ListKind kind) {
  switch (kind) {
    case ListKind::kSite:
      return "site list";
    case ListKind::kIP:
      return "IP list";
    default:
      return "rule-data file";
  }
}

Result<std::string> ReadStandardInput(uint64_t limit, std::string_view what) {
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const size_t got = std::fread(buf, 1, sizeof buf, stdin);
    if (got == 0) {
      if (std::ferror(stdin)) {
        return Fail(Error::Plain("cannot read standard input"));
      }
      return bytes;
    }
    if (got > limit - bytes.size()) {
      return Fail(Error::Plain(common::Concat(
          "standard input holds more than ", limit, " bytes, the most ", what,
          " reads from it: give the file by its path")));
    }
    bytes.append(buf, got);
  }
}

Result<geodata::EntryReader> RuleFile::Reader() const {
  if (path_.empty()) return geodata::EntryReader::FromBytes(bytes_, name_);
  return geodata::EntryReader::Open(path_);
}

Result<RuleFile> RuleFile::Open(const std::string& path) {
  RuleFile f;
  if (path == "-") {
    f.name_ = "standard input";
    Result<std::string> bytes =
        ReadStandardInput(geodata::MaxEntryBytes(), "geodat");
    if (!bytes) return Fail(bytes.error());
    f.bytes_ = std::move(*bytes);
  } else {
    f.path_ = path;
    f.name_ = path;
  }
  {
    Result<geodata::EntryReader> reader = f.Reader();
    if (!reader) return Fail(Error::Plain(Describe(reader.error())));
    while (true) {
      Result<geodata::EntryInfo> info = reader->Next();
      if (info) continue;
      if (info.error() == common::ErrEOF()) break;
      // The open succeeded, so it is the records that do not parse; the
      // innermost cause says how.
      const Error* last = &info.error();
      while (!last->cause().ok()) last = &last->cause();
      return Fail(Error::Plain(f.name_ + ": not a rule-data file (" +
                               last->message() + ")"));
    }
  }
  Result<geodata::EntryReader> reader = f.Reader();
  if (!reader) return Fail(Error::Plain(Describe(reader.error())));
  Result<ListKind> kind = kindOf(std::move(*reader));
  if (!kind) return Fail(Error::Plain(Describe(kind.error())));
  f.kind_ = *kind;
  return f;
}

Error RuleFile::Require(ListKind want) const {
  if (kind_ == ListKind::kUnknown || kind_ == want) return Error();
  return Error::Plain(common::Concat(name_, " is ", article(kind_),
                                     KindText(kind_), ", not ", article(want),
                                     KindText(want)));
}

Result<std::string> RuleFile::Body(std::string_view code,
                                   ListKind want) const {
  Result<geodata::EntryReader> reader = Reader();
  if (!reader) return Fail(Error::Plain(Describe(reader.error())));
  while (true) {
    Result<geodata::EntryInfo> info = reader->Next();
    if (!info) {
      if (info.error() == common::ErrEOF()) {
        return Fail(Error::Plain(common::Concat("no entry ", code, " in ", name_)));
      }
      return Fail(Error::Plain(Describe(info.error())));
    }
    if (!info->findable || info->code != code) continue;
    Result<std::string> body = reader->Body();
    if (!body) {
      const Error* last = &body.error();
      while (!last->cause().ok()) last = &last->cause();
      return Fail(Error::Plain(common::Concat("entry ", code, " of ", name_,
                                              ": ", last->message())));
    }
    // A file that starts as one kind may still hold an entry of the other
    // (two lists joined, say); its records would read as nonsense.
    const ListKind kind = bodyKind(*body);
    if (want != ListKind::kUnknown && kind != ListKind::kUnknown &&
        kind != want) {
      return Fail(Error::Plain(common::Concat(
          "entry ", code, " of ", name_, " is ", article(kind),
          kindEntry(kind), ", not ", article(want), kindEntry(want))));
    }
    return body;
  }
}

}  // namespace ruletool
