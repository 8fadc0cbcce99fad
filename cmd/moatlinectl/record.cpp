// moatlinectl record [--retention DURATION]: the fleet's recorder, a
// long-running service. It subscribes to the block channel with the daemon's
// settings and Redis client and writes the member of every block the
// blocker would take into moatline:blocks (ZADD GT, the score the Redis
// server's clock at its arrival), many members per command, so that a burst
// is taken as fast as it comes and the server never drops the subscription
// for a full output buffer. Every 30 s it renews its heartbeat key and trims
// both sorted sets to the retention (at most once a minute in the fleet).
// SIGTERM or SIGINT ends it: the batch in hand is written once more if its
// write was failing, messages not yet taken from the stream are dropped.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/record_store.h"
#include "platform/base/text.h"
#include "platform/redis/pubsub.h"

namespace moatline::ctl {

namespace {

using Steady = std::chrono::steady_clock;

// Members per ZADD: a burst of 100,000 takes a hundred commands.
constexpr size_t kBatch = 1000;
// Messages that may wait between the socket and the writer.
constexpr size_t kStreamCapacity = 20000;
constexpr auto kHeartbeatEvery = std::chrono::seconds(30);
constexpr int64_t kHeartbeatTtlMs = 90000;
// How long the offset between the server's clock and this one is trusted.
constexpr auto kClockRefresh = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(1);

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  char c = 1;
  ssize_t ignored = ::write(stopPipe[1], &c, 1);
  (void)ignored;
}

// The Redis server's clock in milliseconds: TIME now and then, the local
// monotonic clock in between.
class ServerClock {
 public:
  explicit ServerClock(redis::Client& client) : client_(client) {}
  Result<int64_t> NowMs() {
    Steady::time_point now = Steady::now();
    if (!taken_ || now - *taken_ >= kClockRefresh) {
      auto server = ServerTimeMs(client_, Context::Background());
      if (!server.ok()) return server.error();
      now = Steady::now();
      offsetMs_ = *server - millis(now);
      taken_ = now;
    }
    return millis(now) + offsetMs_;
  }

 private:
  static int64_t millis(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  redis::Client& client_;
  std::optional<Steady::time_point> taken_;
  int64_t offsetMs_ = 0;
};

class Recorder {
 public:
  Recorder(std::shared_ptr<redis::Client> client, int64_t retentionMs, bool verbose)
      : client_(std::move(client)), retentionMs_(retentionMs), verbose_(verbose) {}

  Report Run();

 private:
  void heartbeats();
  // Writes the batch, retrying until it is written or the recorder stops.
  void write(const std::vector<std::string>& members);

  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<redis::Subscription> sub_;
  int64_t retentionMs_;
  bool verbose_;
  std::string key_ = RecorderKey(HostName());
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<uint64_t> recorded_{0};
};

void Recorder::heartbeats() {
  ServerClock clock(*client_);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    auto now = clock.NowMs();
    Status s = now.ok() ? Status() : Status(now.error());
    if (s.ok()) {
      auto r = client_->DoBlocking(Context::Background(),
                                   {"set", key_, std::to_string(*now), "px",
                                    std::to_string(kHeartbeatTtlMs)});
      if (!r.ok()) s = Error::Wrap("SET " + key_, r.error());
    }
    if (s.ok()) {
      auto trimmed = TrimIfDue(*client_, Context::Background(), *now, retentionMs_);
      if (!trimmed.ok()) s = trimmed.error();
    }
    if (!s.ok()) std::fprintf(stderr, "moatlinectl record: %s\n", Printable(s.error().Message()).c_str());
    lock.lock();
    cv_.wait_for(lock, kHeartbeatEvery, [&] { return stopping_; });
  }
}

void Recorder::write(const std::vector<std::string>& members) {
  ServerClock clock(*client_);
  for (;;) {
    auto now = clock.NowMs();
    Status s = now.ok() ? RecordMembers(*client_, Context::Background(), fleet::kBlocksKey, *now,
                                        members)
                        : Status(now.error());
    if (s.ok()) {
      recorded_ += members.size();
      if (verbose_) {
        std::printf("recorded %zu member(s)\n", members.size());
        std::fflush(stdout);
      }
      return;
    }
    std::fprintf(stderr, "moatlinectl record: %zu member(s) not written yet: %s\n", members.size(),
                 Printable(s.error().Message()).c_str());
    std::unique_lock lock(mu_);
    if (stopping_) return;
    cv_.wait_for(lock, kRetryPause);
  }
}

Report Recorder::Run() {
  redis::SubscriptionOptions so;
  so.capacity = kStreamCapacity;
  sub_ = redis::Subscription::Create(client_, {std::string(fleet::kChannel)}, so);
  sub_->Start();
  std::thread beat([this] { heartbeats(); });
  std::thread stopper([this] {
    char c;
    while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    sub_->Close();
  });
  std::printf("recording blocks from \"%s\" into %s as %s\n", kChannel, fleet::kBlocksKey.data(),
              key_.c_str());
  std::fflush(stdout);

  ServerClock clock(*client_);
  std::vector<std::string> members;
  members.reserve(kBatch);
  auto take = [&](const redis::Message& m) {
    if (m.channel != fleet::kChannel) return;
    auto member = fleet::MemberOf(m.payload);
    // The address rules alone: protected addresses differ per host, and each
    // host's sync applies its own.
    if (!member.ok() || AddressRulesRefusal(*member)) return;
    members.push_back(member->Text());
  };
  while (auto msg = sub_->ReceiveBlocking()) {
    take(*msg);
    while (members.size() < kBatch) {
      auto more = sub_->TryReceive();
      if (!more) break;
      take(*more);
    }
    if (!members.empty()) write(members);
    members.clear();
  }

  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  beat.join();
  onStopSignal(0);  // ends the stopper when the stream ended otherwise
  stopper.join();
  // Gone: the fleet's doctors stop counting this recorder at once.
  (void)client_->DoBlocking(Context::Background(), {"del", key_});
  client_->Close();
  const int64_t recorded = static_cast<int64_t>(recorded_.load());
  Report r;
  r.Field("recorded", recorded);
  r.text = Sprintf("recorder stopped after %lld member(s)\n", static_cast<long long>(recorded));
  return r;
}

}  // namespace

Report RecordCommand(Cli& cli, std::span<char*> args) {
  int64_t retentionMs = kDefaultRetentionMs;
  enum { kRetention = 1 };
  static constexpr option kOptions[] = {{"retention", required_argument, nullptr, kRetention}};
  auto operands = ParseOptions(cli, args, kOptions, [&](int, const char* value) {
    auto d = ParseDuration(value);
    if (d.ok()) retentionMs = *d;
    return d.ok();
  });
  if (!operands.ok()) return UsageError("record", operands.error().Message());
  if (!operands->empty()) return UsageError("record", "takes no operands");
  auto settings = LoadSettings(cli);
  if (!settings.ok()) return Report::Failure(1, settings.error().Message());
  // The daemon's own client: its retries, TLS, socket and login.
  redis::Options options = settings->options;
  options.libName = "moatlinectl-record";
  auto client = redis::Client::Create(std::move(options));
  if (!client.ok()) return Report::Failure(1, "Redis: " + client.error().Message());

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return Report::Failure(1, "pipe: " + ErrnoText(errno));
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  Recorder recorder(*client, retentionMs, cli.verbose);
  Report r = recorder.Run();
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
  return r;
}

}  // namespace moatline::ctl
