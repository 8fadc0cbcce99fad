#pragma once

// The decisions behind the fleet's record in Redis, kept pure for tests: the
// durations of the command line, the paging of a sorted set by score, what a
// recorded block becomes in a set with or without time-outs, and the
// requests that read and write the record. No sockets, no clock;
// thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/resp/resp.h"

namespace moatline::ctl {

// "90s", "3m", "2h", "30d", "500ms" as milliseconds. A number needs its unit;
// zero, negatives, blanks and overflow fail.
Result<int64_t> ParseDuration(std::string_view text);

// One member of a sorted set with its score (milliseconds of the Redis
// server's clock for the record; anyone with write access may have put
// other numbers there).
struct Scored {
  double score = 0;
  std::string member;
};

// Redis orders a sorted set by score, then by the members' bytes.
bool Before(const Scored& a, const Scored& b);

// The reply of ZRANGE ... WITHSCORES (a flat array in RESP2, pairs in RESP3).
Result<std::vector<Scored>> ParseScored(const resp::Value& reply);

// Walks a sorted set from a start, oldest first, one page per
//   ZRANGE key <Next().minScore> +inf BYSCORE LIMIT <Next().offset> <limit> WITHSCORES
// while others write to it. Each page is asked from the score of the last
// member handed out, at the offset where that member stood, so members
// sharing a score across a page boundary are all read; the page must then
// begin at or before that member. A page that begins after it (members
// before it were removed meanwhile: the offset points too far) is asked
// again from a smaller offset, so none is skipped. A member whose score
// moves forward meanwhile may be handed out twice.
class PageCursor {
 public:
  struct Request {
    double minScore;
    int64_t offset;
  };

  // Everything with a score of `minScore` or more.
  explicit PageCursor(double minScore);
  // `from` and everything after it.
  explicit PageCursor(Scored from);

  Request Next() const { return {at_.score, offset_}; }
  // Takes the page answered to Next() (at most `limit` members) and returns
  // where its new members begin: page[result...] are handed out, in order.
  // REQUIRES: limit >= 2 (a page holds the last member and a new one).
  size_t Accept(std::span<const Scored> page, int64_t limit);
  bool Done() const { return done_; }

 private:
  bool isNew(const Scored& s) const;

  Scored at_;              // the last member handed out, or the start
  bool inclusive_ = true;  // at_ itself is still to be handed out
  int64_t offset_ = 0;     // of at_ among the members scoring at_.score or more
  bool done_ = false;
};

// What a host does with one recorded block.
enum class Fate {
  kAdd,        // add (with `timeout` seconds when set)
  kExpired,    // older than the set's time-out: it has left every host's set
  kSkipped,    // less than a second left: not worth an entry
  kUnblocked,  // an unblock newer than the block is the last word
};
struct Decision {
  Fate fate = Fate::kAdd;
  std::optional<uint32_t> timeout;
};

// The decision for a block recorded at `blockMs`, unblocked at `unblockMs`
// (if ever), at the server's `nowMs`, for a set whose default time-out is
// `setTimeout` seconds (none, or 0: members stay until removed). The newer
// of block and unblock wins; a tie keeps the block. A block from the
// future counts as made now.
Decision Decide(double blockMs, std::optional<double> unblockMs, int64_t nowMs,
                std::optional<uint32_t> setTimeout);

// Milliseconds of the server's clock from the reply of TIME.
Result<int64_t> ParseTime(const resp::Value& reply);

// A score for a command: integers without a fraction, "-inf" / "+inf".
std::string ScoreArg(double score);

// The sorted sets' trim: a gate key so that the writers of the fleet trim
// at most once a minute between them.
inline constexpr std::string_view kTrimGateKey = "moatline:trim";
inline constexpr int64_t kTrimIntervalMs = 60000;
inline constexpr int64_t kDefaultRetentionMs = 30LL * 24 * 3600 * 1000;

}  // namespace moatline::ctl
