/*
 * Drives one speed test from a checked configuration to its last event. run() wraps runChecked(),
 * which starts one probe thread per backend, takes their results from a mailbox as they finish,
 * and measures download then upload of one backend at a time until both figures are positive.
 * Threads, client, byte budget and run context live in a runState, whose destructor shuts them
 * down on each way out. A failed emit ends the run. The configuration check and the JSON form of
 * events are here too.
 */
#include "speedtest/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "common/json/json_string.h"
#include "common/platform/random.h"
#include "speedtest/engine_internal.h"
#include "speedtest/mailbox.h"
#include "speedtest/measure.h"
#include "speedtest/transport.h"

namespace speedtest {

using common::Error;

limits defaultLimits() {
  return limits{
      .overall = std::chrono::seconds(15),
      .probe = std::chrono::seconds(5),
      .phase = std::chrono::seconds(5),
      .payload = 50331648,
      .wire = 104857600,
  };
}

const Error& errInvalidConfig() {
  // Allocated once and not freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error* e = new Error(
      Error::Plain("speedtest: invalid SOCKS address or host filter"));
  return *e;
}

// ---------------------------------------------------------------------------
// Event

std::string formatNumber(double v) {
  // Negative zero compares equal to zero as well, so it also prints as "0".
  if (v == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. The
  // scientific form gives one shape to take apart for all magnitudes.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)XX": split it into sign, digits and exponent.
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int k = static_cast<int>(digits.size());
  // For 187.3 the text is "1.873e+02", so the digits are "1873", exp is 2, k is 4 and n is 3. The
  // branch for n > 0 then puts the point after three digits.
  const int n = exp + 1;  // value = 0.digits * 10^n
  const double a = std::fabs(v);
  // Exponent form is used outside [1e-6, 1e21): 1.5e-7 has n = -6 and prints n - 1 = -7 as its
  // exponent.
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(n - 1)));
  } else if (k <= n) {
    // The digits end before the decimal point, so zeros fill the gap: 1e20 has one digit and n =
    // 21, which adds 20 zeros.
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else {
    // The value is below 0.1, so zeros come first: 1e-6 has n = -5 and becomes "0." with five
    // zeros and "1".
    out.append("0.");
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits);
  }
  return out;
}

common::Result<std::string> Event::MarshalJSON() const {
  // All figures are checked before any text is built. An unset Mbps counts as 0 and passes.
  for (double v : {Mbps.value_or(0), Down, Up, MS}) {
    if (!std::isfinite(v)) {
      return common::Fail(Error::Plain(common::Concat(
          "json: unsupported value: ", std::isnan(v) ? "NaN" : "+Inf")));
    }
  }
  const bool alwaysMS = Stage == "ping" || Stage == "done";
  std::string out = "{\"stage\":";
  common::json::AppendString(out, Stage);
  if (!Host.empty()) {
    out.append(",\"host\":");
    common::json::AppendString(out, Host);
  }
  if (Mbps) {
    out.append(",\"mbps\":");
    out.append(formatNumber(*Mbps));
  }
  if (Down != 0) {
    out.append(",\"down\":");
    out.append(formatNumber(Down));
  }
  if (Up != 0) {
    out.append(",\"up\":");
    out.append(formatNumber(Up));
  }
  if (MS != 0 || alwaysMS) {
    out.append(",\"ms\":");
    out.append(formatNumber(MS));
  }
  out.append("}\n");
  return out;
}

// ---------------------------------------------------------------------------
// Config

bool Config::valid() const {
  std::string_view s = SOCKS;
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view portText = s.substr(colon + 1);
  if (portText.find_first_of("[]") != std::string_view::npos) return false;
  if (portText.empty()) return false;
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps port from overflowing on a long run of digits; it never gets
    // past 655359.
    if (port > 65535) return false;
  }
  if (host != "127.0.0.1") return false;
  if (port == 0) return false;
  if (SOCKS != "127.0.0.1:" + std::to_string(port)) return false;
  if (Hosts.empty() || Hosts.size() > 3) return false;
  for (size_t i = 0; i < Hosts.size(); i++) {
    if (std::find(kBackends.begin(), kBackends.end(), Hosts[i]) ==
        kBackends.end()) {
      return false;
    }
    // Searches the entries before i; a hit there means the host is listed twice.
    if (std::find(Hosts.begin(), Hosts.begin() + static_cast<long>(i),
                  Hosts[i]) != Hosts.begin() + static_cast<long>(i)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// run

namespace {

// What a probe thread hands to the run's thread. `ping` counts only when err is empty.
struct result {
  std::string host;
  Clock::duration ping{};
  Error err;
};

Error fillRandom(std::vector<char>& buf) {
  if (int err = common::platform::SecureRandomBytes(buf.data(), buf.size())) {
    return Error::Plain(
        common::Concat("speedtest: random source: ", std::strerror(err)));
  }
  return Error();
}

// Everything of one run that must be torn down in order: the idle
// connections are closed, then the run context is cancelled (which aborts
// every other connection), then the probes are joined, and only then may the
// client and the budget go.
struct runState {
  ContextPtr ctx;
  budget wire;
  std::unique_ptr<Client> client;
  std::vector<std::thread> probes;

  runState(ContextPtr c, int64_t w) : ctx(std::move(c)), wire(w) {}
  ~runState() {
    if (client) client->CloseIdleConnections();
    ctx->Cancel();
    for (auto& t : probes) t.join();
    client.reset();
  }
};

Error runChecked(const ContextPtr& parent, const Config& config,
                 const EmitFunc& emit, std::shared_ptr<const Roots> roots,
                 const limits& lim) {
  if (!config.valid()) return errInvalidConfig();
  // Outlives the run state, whose teardown joins the probes that send to it.
  mailbox<result> results;
  runState st(Context::WithTimeout(parent, lim.overall), lim.wire);
  st.client = newClient(st.ctx, config.SOCKS, std::move(roots), &st.wire,
                        lim.probe);
  if (Error e = emit(Event{.Stage = "select"}); !e.ok()) return e;

  for (const std::string& host : config.Hosts) {
    // The thread refers to st, results and lim, which stay valid because the destructor of st
    // joins it. The host is copied, as the thread keeps using its own name.
    st.probes.emplace_back([&st, &results, &lim, host] {
      // An exception here would end the process from its own thread; it
      // counts as a backend that failed its probe.
      Error err;
      Clock::duration ping{};
      try {
        ContextPtr probe = Context::WithTimeout(st.ctx, lim.probe);
        // The first request must succeed but is not timed, so whatever it sets up stays out of the
        // latency. Only the second one lies between start and ping.
        err = empty(probe, *st.client, host, std::nullopt);
        auto start = Clock::now();
        if (err.ok()) err = empty(probe, *st.client, host, std::nullopt);
        ping = Clock::now() - start;
        probe->Cancel();
      } catch (...) {
        err = errBackend();
      }
      results.put(result{host, ping, err});
    });
  }

  std::vector<char> payload(kPayloadSize);
  if (Error e = fillRandom(payload); !e.ok()) return e;

  // Counts the backends that have not failed yet. Each probe puts exactly one result, so stopping
  // at 0 avoids waiting for a result that cannot come. With two hosts and one failed download it
  // goes from 2 to 1, and the other backend gets its turn.
  size_t left = config.Hosts.size();
  for (;;) {
    if (left == 0) return errBackend();
    std::optional<result> r = results.get(st.ctx, Clock::time_point::max());
    // A probe that failed because the run ended reports at the same moment
    // as the run's end; the run's end is the answer then.
    if (!r || st.ctx->Done()) return st.ctx->Err();
    if (!r->err.ok()) {
      left--;
      continue;
    }
    // Nanoseconds to milliseconds with the fraction kept: 23750000 ns gives 23.75.
    const double ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(r->ping)
                .count()) /
        1e6;
    if (Error e = emit(Event{.Stage = "ping", .Host = r->host, .MS = ms}); !e.ok()) {
      return e;
    }
    double figures[2] = {0, 0};
    const char* stages[2] = {"download", "upload"};
    for (int i = 0; i < 2; i++) {
      // Keeps a failure of the emitter apart from one of the measurement: the first ends the run,
      // the second only moves on to the next backend.
      Error emitErr;
      auto progress = [&](double mbps) {
        Error e = emit(Event{.Stage = stages[i], .Host = r->host, .Mbps = mbps});
        if (!e.ok()) emitErr = e;
        return e;
      };
      auto [fig, err] = measure(st.ctx, *st.client, r->host, stages[i],
                                st.wire, progress, payload, lim);
      if (!emitErr.ok()) return emitErr;
      if (!err.ok()) break;
      figures[i] = fig;
    }
    // Checked before the figures, since a measurement cut off by the end of the run would
    // otherwise pass for a failed backend.
    if (st.ctx->Done()) return st.ctx->Err();
    // Both figures must be positive. A phase that ends without error but measures 0 also
    // disqualifies the backend.
    if (figures[0] > 0 && figures[1] > 0) {
      return emit(Event{.Stage = "done",
                        .Host = r->host,
                        .Down = figures[0],
                        .Up = figures[1],
                        .MS = ms});
    }
    left--;
  }
}

}  // namespace

Error run(const ContextPtr& ctx, const Config& config, const EmitFunc& emit,
          std::shared_ptr<const Roots> roots, const limits& lim) {
  Error err = runChecked(ctx, config, emit, std::move(roots), lim);
  // The run's own error is the one its caller must see; an emitter that
  // also fails to tell of it has nothing to add.
  if (!err.ok()) (void)emit(Event{.Stage = "error"});
  return err;
}

Error Run(const ContextPtr& ctx, const Config& config, const EmitFunc& emit) {
  return run(ctx, config, emit, BuiltinRoots(), defaultLimits());
}

}  // namespace speedtest
