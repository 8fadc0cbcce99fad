#include "internal/localdb/redis.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/text.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/runtime.h"

namespace moatline::localdb {

namespace {

// The package's state: the shared client or none, and the guard around
// creating it.
std::shared_ptr<redis::Client> db;
std::once_flag once;

}  // namespace

Result<int64_t> parseInt(std::string_view s0) {
  auto fail = [s0](const char* reason, std::errc code) {
    return Error("strconv.ParseInt: parsing " + Quote(s0) + ": " + reason,
                 std::make_error_code(code));
  };
  auto syntax = [&] { return fail("invalid syntax", std::errc::invalid_argument); };
  auto range = [&] { return fail("value out of range", std::errc::result_out_of_range); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // Digit by digit, as the Go parser goes: an overflow is reported as soon
  // as it happens, even when a bad character follows.
  constexpr uint64_t cutoff = UINT64_MAX / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    if (n >= cutoff) return range();
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n) return range();
    n = n1;
  }
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!negative && n >= limit) return range();
  if (negative && n > limit) return range();
  if (negative) return n == limit ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<redis::Options> OptionsFromLookup(const Lookup& lookup) {
  auto env = [&lookup](std::string_view name) { return lookup(name).value_or(std::string()); };
  redis::Options o;
  std::string host = env("REDIS_HOST");
  if (!host.empty()) o.address = host;
  o.tls = env("REDIS_SSL") == "yes";
  std::string database = env("REDIS_DATABASE");
  if (!database.empty()) {
    auto n = parseInt(database);
    if (!n) return Error::Wrap("invalid REDIS_DATABASE value " + Quote(database), n.error());
    o.db = n.value();
  }
  o.user = env("REDIS_USER");
  o.password = env("REDIS_PASSWORD");
  return o;
}

Result<redis::Options> optionsFromEnvironment() {
  return OptionsFromLookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Result<std::shared_ptr<redis::Client>> initLocalDB(Context ctx, const Settings& settings) {
  if (db) return db;
  auto options = optionsFromEnvironment();
  if (!options) return options.error();
  options->onResolved = settings.onResolved;
  auto client = redis::Client::Create(std::move(options.value()));
  if (!client) return Error::Wrap("failed to connect to Redis", client.error());
  db = client.value();
  runtime::StartIoThread();
  auto pong = db->DoBlocking(std::move(ctx), {"ping"});
  if (!pong) return Error::Wrap("failed to connect to Redis", pong.error());
  return db;
}

std::shared_ptr<redis::Client> DBWithContext(Context ctx, const Settings& settings) {
  std::call_once(once, [&ctx, &settings] {
    auto r = initLocalDB(std::move(ctx), settings);
    if (!r) {
      db = nullptr;
      runtime::Panic(r.error().Message(), "main");
    }
  });
  return db;
}

}  // namespace moatline::localdb
