/*
 * Measures one download or upload phase against a LibreSpeed backend. measure works out how long
 * the phase may last and how many bytes it may move; three threads then draw chunks from that
 * shared allowance and exchange them through download or empty, both built on request. The workers
 * add to one atomic byte counter, and each ends by posting a result to a mailbox. The calling
 * thread collects these results, reports throughput meanwhile, and joins the threads before
 * returning, because they hold references to its locals.
 */
#include "speedtest/measure.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "speedtest/mailbox.h"

namespace speedtest {

namespace http = boost::beast::http;
using common::Error;

// The Error is allocated once and never freed, so the reference stays valid even while static
// objects are being destroyed.
const Error& errBackend() {
  static const Error* e = new Error(
      Error::Plain("speedtest: invalid or unavailable LibreSpeed backend"));
  return *e;
}

namespace {

constexpr std::string_view kEmptyPath = "/backend/empty.php";
constexpr std::string_view kGarbagePath = "/backend/garbage.php?ckSize=1";
constexpr auto kTick = std::chrono::milliseconds(400);

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) i++;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  return i;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Checks the whole value, parameters included, but drops the parameters. For " text/html ;q=1" i
// is 1, t is 5 at the slash and s is 10, so the type is the nine bytes from 1.
common::Result<std::string> parseMediaType(std::string_view v) {
  const Error bad = Error::Plain("mime: invalid media type");
  size_t i = skipSpace(v, 0);
  size_t t = tokenEnd(v, i);
  if (t == i || t >= v.size() || v[t] != '/') return common::Fail(bad);
  size_t s = tokenEnd(v, t + 1);
  if (s == t + 1) return common::Fail(bad);
  std::string type = asciiLower(v.substr(i, s - i));
  std::vector<std::string> seen;
  i = skipSpace(v, s);
  while (i < v.size()) {
    if (v[i] != ';') return common::Fail(bad);
    i = skipSpace(v, i + 1);
    if (i == v.size()) break;  // a trailing semicolon is tolerated
    size_t a = tokenEnd(v, i);
    if (a == i || a >= v.size() || v[a] != '=') {
      return common::Fail(Error::Plain("mime: invalid media parameter"));
    }
    std::string attr = asciiLower(v.substr(i, a - i));
    if (std::find(seen.begin(), seen.end(), attr) != seen.end()) {
      return common::Fail(Error::Plain("mime: duplicate parameter name"));
    }
    seen.push_back(attr);
    i = a + 1;
    if (i < v.size() && v[i] == '"') {
      for (i++; i < v.size() && v[i] != '"'; i++) {
        // Skips the escaped byte, so an escaped quote does not end the string. A backslash as the
        // last byte moves i past v.size(), hence the >= below.
        if (v[i] == '\\') i++;
      }
      if (i >= v.size()) {
        return common::Fail(Error::Plain("mime: invalid media parameter"));
      }
      i++;
    } else {
      size_t e = tokenEnd(v, i);
      if (e == i) {
        return common::Fail(Error::Plain("mime: invalid media parameter"));
      }
      i = e;
    }
    i = skipSpace(v, i);
  }
  return type;
}

common::Result<std::unique_ptr<Response>> request(const ContextPtr& ctx,
                                                  Client& client,
                                                  Request req) {
  auto set = [&](http::field f, std::string value) {
    std::erase_if(req.headers, [f](const auto& h) { return h.first == f; });
    req.headers.emplace_back(f, std::move(value));
  };
  set(http::field::cache_control, "no-store, no-cache");
  set(http::field::accept_encoding, "identity");
  auto res = client.Do(ctx, req);
  if (!res) return res;
  bool ok = (*res)->status() == 200;
  for (const std::string& enc : (*res)->values(http::field::content_encoding)) {
    ok = ok && (enc.empty() || enc == "identity");
  }
  if (!ok) {
    (*res)->close();
    return common::Fail(errBackend());
  }
  return res;
}

Error empty(const ContextPtr& ctx, Client& client, const std::string& host,
            std::optional<std::string_view> body) {
  Request req;
  req.host = host;
  req.target = std::string(kEmptyPath);
  std::atomic<bool> wrote{false};
  if (body) {
    req.method = http::verb::post;
    req.body = *body;
    req.hasBody = true;
    req.headers.emplace_back(http::field::content_type,
                             "application/octet-stream");
    req.wrote = &wrote;
  }
  auto res = request(ctx, client, std::move(req));
  if (!res) return res.error();
  auto [n, err] = (*res)->discard(1);
  (*res)->close();
  if (!err.ok()) return err;
  // A server can answer 200 before it has read the whole request, so a POST also needs the flag
  // that its body was written.
  if (n > 0 || (body && !wrote.load())) return errBackend();
  return Error();
}

std::pair<int64_t, Error> download(const ContextPtr& ctx, Client& client,
                                   const std::string& host) {
  Request req;
  req.host = host;
  req.target = std::string(kGarbagePath);
  auto res = request(ctx, client, std::move(req));
  if (!res) return {0, res.error()};
  Response& r = **res;
  std::vector<std::string> types = r.values(http::field::content_type);
  auto type = parseMediaType(types.empty() ? std::string_view() : types[0]);
  // A missing Content-Type was parsed as an empty string and fails here. A negative contentLength
  // passes, leaving the size to the byte count.
  if (!type || *type != "application/octet-stream" ||
      (r.contentLength() >= 0 && r.contentLength() != kDownloadSize)) {
    r.close();
    return {0, errBackend()};
  }
  // The extra byte makes an oversized body show up as 1,048,577; with a limit of kDownloadSize it
  // would look exact.
  auto [n, err] = r.discard(kDownloadSize + 1);
  r.close();
  // Comes before the exact check so that a chunk cut off by the end of the phase still adds its
  // bytes to the counter in measure.
  if (ctx->Done() && n <= kDownloadSize) return {n, ctx->Err()};
  if (!err.ok() || n != kDownloadSize) return {0, errBackend()};
  return {kDownloadSize, Error()};
}

Clock::duration phaseDuration(std::optional<Clock::time_point> deadline,
                              Clock::time_point now, Clock::duration phase,
                              int divisor) {
  if (!deadline) return phase;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  *deadline - now - std::chrono::milliseconds(100)) /
              divisor;
  return std::min<Clock::duration>(phase, left);
}

int64_t phaseAllowance(int64_t remaining, int64_t payload, bool download) {
  // 2,164,802 is the smallest remainder that allows a download: less 67,650 it is 2,097,152, and
  // half of that is one chunk. One byte less gives zero.
  int64_t r = remaining - remaining / 32;
  r /= download ? 2 : 1;
  int64_t allowance = std::min(r, payload);
  if (download) allowance -= allowance % kDownloadSize;
  return std::max<int64_t>(allowance, 0);
}

std::pair<double, Error> measure(const ContextPtr& ctx, Client& client,
                                 const std::string& host,
                                 std::string_view stage, budget& wire,
                                 const std::function<Error(double)>& progress,
                                 std::span<const char> payload,
                                 const limits& lim) {
  if (Error e = progress(0); !e.ok()) return {0, e};
  // Taken before the threads start, so connection setup counts as elapsed time.
  const auto start = Clock::now();
  const bool down = stage == "download";
  const int divisor = down ? 2 : 1;

  Clock::duration duration =
      phaseDuration(ctx->Deadline(), Clock::now(), lim.phase, divisor);
  if (duration <= Clock::duration::zero()) {
    return {0, common::ErrDeadlineExceeded()};
  }
  int64_t allowance = phaseAllowance(wire.remaining(), lim.payload, down);
  if (allowance <= 0) return {0, errTransferLimit()};

  ContextPtr phase = Context::WithTimeout(ctx, duration);
  std::atomic<int64_t> counter{0};
  budget phaseBudget(allowance);
  mailbox<Error> errors;

  auto worker = [&] {
    // Uploads start small and double up to the payload size, so with 262,144 bytes a worker asks
    // for 16, 32, 64, 128 and then 256 KiB at a time.
    int64_t chunk = down ? kDownloadSize : 16384;
    while (!phase->Done()) {
      int64_t n = phaseBudget.take(chunk);
      if (n == 0) break;
      Error err;
      if (down) {
        auto [k, e] = download(phase, client, host);
        // Partial chunks count too, whereas an upload counts only once the backend has accepted
        // it.
        counter.fetch_add(k, std::memory_order_relaxed);
        err = e;
      } else {
        n = std::min<int64_t>(n, static_cast<int64_t>(payload.size()));
        err = empty(phase, client, host,
                    std::string_view(payload.data(), static_cast<size_t>(n)));
        chunk = std::min<int64_t>(static_cast<int64_t>(payload.size()),
                                  chunk * 2);
        if (err.ok()) counter.fetch_add(n, std::memory_order_relaxed);
      }
      if (!err.ok()) {
        errors.put(err);
        return;
      }
    }
    errors.put(Error());
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; i++) {
    // An exception would end the process from the worker's own thread; it
    // is a failure of the backend like any other.
    workers.emplace_back([&] {
      try {
        worker();
      } catch (...) {
        // The loop below waits for three results, so this path must post one too or it would never
        // end.
        errors.put(errBackend());
      }
    });
  }

  auto figure = [&] {
    // The 250 ms floor keeps early figures from shooting up: 1 MiB after 100 ms reads as 33.6
    // Mbit/s, not 83.9.
    auto elapsed = std::max<Clock::duration>(Clock::now() - start,
                                             std::chrono::milliseconds(250));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    double seconds = static_cast<double>(ns.count() / 1000000000) +
                     static_cast<double>(ns.count() % 1000000000) / 1e9;
    return static_cast<double>(counter.load(std::memory_order_relaxed)) * 8 /
           seconds / 1e6;
  };

  int running = 3;
  Error first;
  auto nextTick = Clock::now() + kTick;
  while (running > 0) {
    // No context is passed: the end of ctx shows up through the workers' results, and all three
    // have to be collected anyway.
    std::optional<Error> item = errors.get(nullptr, nextTick);
    if (item) {
      running--;
      // A deadline error is the normal end of a phase. The first other error is kept and cancels
      // the phase, so errors that follow from the cancel are ignored.
      if (!item->ok() && first.ok() && !common::Is(*item, common::ErrDeadlineExceeded())) {
        phase->Cancel();
        first = *item;
      }
      continue;
    }
    // A tick due at 400 ms but handled at 900 ms moves the next one to 1200 ms.
    auto now = Clock::now();
    if (now < nextTick) continue;
    // Like a ticker, late ticks are dropped rather than bunched up.
    while (nextTick <= now) nextTick += kTick;
    if (first.ok()) {
      if (Error e = progress(figure()); !e.ok()) {
        phase->Cancel();
        first = e;
      }
    }
  }
  for (auto& w : workers) w.join();
  phase->Cancel();

  // The end of the caller's own context takes precedence over worker errors.
  if (ctx->Done()) return {0, ctx->Err()};
  if (!first.ok()) return {0, first};
  // Deadline errors were skipped above, so a link that delivered nothing is caught here.
  if (counter.load() == 0) return {0, errBackend()};
  double fig = figure();
  return {fig, progress(fig)};
}

}  // namespace speedtest
