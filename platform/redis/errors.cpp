#include "platform/redis/errors.h"

#include <cstdint>
#include <string>

#include "platform/base/text.h"

namespace moatline::redis {

namespace {

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "moatline.redis"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::kClosed:
        return "redis: client is closed";
      case Errc::kPoolTimeout:
        return "redis: connection pool timeout";
      case Errc::kEof:
        return "EOF";
      case Errc::kIoTimeout:
      case Errc::kConnectTimeout:
        return "i/o timeout";
      case Errc::kConnClosed:
        return "use of closed network connection";
      case Errc::kCanceled:
        return "context canceled";
      case Errc::kDeadlineExceeded:
        return "context deadline exceeded";
      case Errc::kReplyLoading:
      case Errc::kReplyReadOnly:
      case Errc::kReplyClusterDown:
      case Errc::kReplyTryAgain:
      case Errc::kReplyMasterDown:
      case Errc::kReplyNoReplicas:
      case Errc::kReplyMaxClients:
      case Errc::kReply:
        return "error reply";
    }
    return "redis: unknown error";
  }
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

const std::error_category& Category() {
  static const category c;
  return c;
}

bool KeepsConnection(const Error& failure) {
  return IsReplyError(failure.Code()) && failure.Code() != make_error_code(Errc::kReplyReadOnly);
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

std::string ErrorCodeText(std::error_code ec) {
  // (Asio's system category is its own, known by name: this file stays
  // free of the I/O library.)
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      std::string_view(ec.category().name()) == "asio.system") {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

Error ReplyError(std::string_view text) {
  // The first word of an error reply is the server's error code.
  struct Prefix {
    std::string_view text;
    Errc code;
  };
  static constexpr Prefix kPrefixes[] = {
      {"LOADING ", Errc::kReplyLoading},
      {"READONLY ", Errc::kReplyReadOnly},
      {"CLUSTERDOWN ", Errc::kReplyClusterDown},
      {"TRYAGAIN ", Errc::kReplyTryAgain},
      {"MASTERDOWN ", Errc::kReplyMasterDown},
      {"NOREPLICAS ", Errc::kReplyNoReplicas},
      {"ERR max number of clients reached", Errc::kReplyMaxClients},
  };
  Errc code = Errc::kReply;
  for (const auto& p : kPrefixes) {
    if (startsWith(text, p.text)) {
      code = p.code;
      break;
    }
  }
  return Error(std::string(text), make_error_code(code));
}

bool IsReplyError(std::error_code ec) {
  return ec.category() == Category() && ec.value() >= static_cast<int>(Errc::kReplyLoading) &&
         ec.value() <= static_cast<int>(Errc::kReply);
}

bool ShouldRetry(const Error& e) {
  std::error_code ec = e.Code();
  if (ec.category() == Category()) {
    switch (static_cast<Errc>(ec.value())) {
      case Errc::kEof:
      case Errc::kPoolTimeout:
      case Errc::kIoTimeout:
      case Errc::kReplyLoading:
      case Errc::kReplyReadOnly:
      case Errc::kReplyClusterDown:
      case Errc::kReplyTryAgain:
      case Errc::kReplyMasterDown:
      case Errc::kReplyNoReplicas:
      case Errc::kReplyMaxClients:
        return true;
      default:
        return false;
    }
  }
  // Network errors: refused, reset, unreachable, broken pipe, a name that
  // does not resolve. Time-outs never arrive here as system errors: the
  // client's own timers turn them into kIoTimeout / kConnectTimeout.
  // (Asio's categories by name, as above.)
  const std::string_view name = ec.category().name();
  return ec.category() == std::system_category() || ec.category() == std::generic_category() ||
         name == "asio.system" || name == "asio.netdb" || name == "asio.addrinfo";
}

std::chrono::microseconds Backoff(int n, std::chrono::milliseconds min,
                                  std::chrono::milliseconds max, std::mt19937_64& rng) {
  using std::chrono::microseconds;
  const int64_t lo = microseconds(min).count();
  const int64_t hi = microseconds(max).count();
  if (n <= 0 || lo <= 0) return microseconds(lo > 0 ? lo : 0);
  int64_t d = lo;
  for (int i = 0; i < n; ++i) {
    if (d > (INT64_MAX / 4)) return microseconds(hi);  // past any sane maximum
    d *= 2;
  }
  std::uniform_int_distribution<int64_t> draw(0, d - 1);
  int64_t wait = lo + draw(rng);
  return microseconds(wait > hi ? hi : wait);
}

}  // namespace moatline::redis
