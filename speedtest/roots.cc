/*
 * Turns DER root certificates into an OpenSSL store and keeps, beside it, a list of roots that
 * carry a cut-off date. Build parses each entry and its date, and fails as a whole on the first
 * malformed one. CheckChain then applies the dates to a chain, a separate step from the store.
 * BuiltinRoots builds one shared set on first use.
 */
#include "speedtest/roots.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "common/json/json_string.h"
#include "speedtest/openssl_error.h"
#include "speedtest/openssl_init.h"

namespace speedtest {

namespace {

// Reads exactly n decimal digits at pos, with no sign or spaces allowed; on failure `out` is left
// untouched.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

common::Result<std::time_t> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return common::Fail(common::Error::Plain(
        common::Concat("parsing time ", common::json::Quote(s),
                       ": not RFC 3339")));
  };
  int year, mon, day, hour, min, sec;
  // The length test must precede the fixed indexes: 19 characters of date and time plus at least
  // one for the zone make 20.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' ||
      !digits(s, 5, 2, &mon) || s[7] != '-' || !digits(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &min) || s[16] != ':' ||
      !digits(s, 17, 2, &sec)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February, so
  // 1900-02-29 is refused only by the leap test.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] ||
      (mon == 2 && day == 29 && !leap) || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  // A fraction needs at least one digit but is then dropped, so 12:00:00.9Z gives the same result
  // as 12:00:00Z.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // "+02:30" gives 2 * 3600 + 30 * 60 = 9000 seconds.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return static_cast<std::time_t>(timegm(&tm) - offset);
}

Roots::~Roots() {
  for (auto& c : constraints_) X509_free(c.root);
  X509_STORE_free(store_);
}

common::Result<std::shared_ptr<const Roots>> Roots::Build(
    std::span<const RootEntry> entries) {
  initOpenSSL();
  // An early return below drops this pointer, and the destructor then frees the store and the
  // constraints gathered so far.
  std::shared_ptr<Roots> roots(new Roots());
  roots->store_ = X509_STORE_new();
  if (roots->store_ == nullptr) {
    return common::Fail(common::Error::Plain(opensslError("unknown error")));
  }
  for (const RootEntry& e : entries) {
    const unsigned char* p = e.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    // d2i_X509 moves p past what it parsed, so a p short of the end means trailing bytes, which
    // are refused.
    if (cert == nullptr || p != e.der.data() + e.der.size()) {
      X509_free(cert);
      return common::Fail(common::Error::Plain(
          common::Concat("x509: malformed certificate: ",
                         opensslError("unknown error"))));
    }
    if (!e.distrustAfter.empty()) {
      auto when = parseRFC3339(e.distrustAfter);
      if (!when) {
        X509_free(cert);
        return common::Fail(common::Error::Plain(
            common::Concat("failed to parse distrustAfter ",
                           common::json::Quote(e.distrustAfter), ": ",
                           when.error().Text())));
      }
      // The constraint keeps its own reference, released in the destructor; the local one is
      // dropped at the end of each pass.
      X509_up_ref(cert);
      roots->constraints_.push_back(
          Constraint{cert, *when, std::string(e.distrustAfter)});
    }
    // Duplicates are harmless: the store keeps one copy.
    X509_STORE_add_cert(roots->store_, cert);
    // Nothing the add may have queued is left to be mistaken for the cause of a later failure.
    ERR_clear_error();
    X509_free(cert);
    // Counts entries, so a duplicate is counted again although the store holds it once.
    roots->size_++;
  }
  return std::shared_ptr<const Roots>(std::move(roots));
}

common::Error Roots::CheckChain(STACK_OF(X509) * chain) const {
  int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0 || constraints_.empty()) return common::Error();
  // The chain is expected leaf first, with its root last.
  X509* anchor = sk_X509_value(chain, n - 1);
  for (const Constraint& c : constraints_) {
    if (X509_cmp(anchor, c.root) != 0) continue;
    for (int i = 0; i < n; i++) {
      const ASN1_TIME* start = X509_get0_notBefore(sk_X509_value(chain, i));
      std::time_t after = c.after;
      // The result is positive only for a start later than the cut-off; a certificate starting at
      // that very second passes.
      if (X509_cmp_time(start, &after) > 0) {
        return common::Error::Plain(common::Concat(
            "certificate issued after distrust-after date ",
            common::json::Quote(c.text)));
      }
    }
  }
  return common::Error();
}

std::shared_ptr<const Roots> BuiltinRoots() {
  static std::once_flag once;
  // The pointer is never deleted, so the pool outlives static destruction; callers get a copy that
  // shares ownership.
  static std::shared_ptr<const Roots>* pool = nullptr;
  std::call_once(once, [] {
    auto built = Roots::Build(BuiltinRootEntries());
    if (!built) common::Fatal(built.error().Text());
    pool = new std::shared_ptr<const Roots>(std::move(*built));
  });
  return *pool;
}

}  // namespace speedtest
