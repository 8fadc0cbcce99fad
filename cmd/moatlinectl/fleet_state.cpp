#include "cmd/moatlinectl/fleet_state.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/text.h"

namespace moatline::ctl {

Result<int64_t> ParseDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view unit = text.substr(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (digits == 0 || ec != std::errc() || end != text.data() + digits) {
    return Error("not a duration: " + Quote(text) + " (e.g. 90s, 3m, 2h, 30d)");
  }
  int64_t scale = unit == "ms"  ? 1
                  : unit == "s" ? 1000
                  : unit == "m" ? 60 * 1000
                  : unit == "h" ? 3600 * 1000
                  : unit == "d" ? 24LL * 3600 * 1000
                                : 0;
  if (scale == 0) return Error("not a duration: " + Quote(text) + " (units: ms, s, m, h, d)");
  if (value == 0) return Error("a duration of zero: " + Quote(text));
  if (value > std::numeric_limits<int64_t>::max() / scale) {
    return Error("duration too long: " + Quote(text));
  }
  return value * scale;
}

bool Before(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score < b.score;
  // std::string compares as unsigned bytes, as Redis does.
  return a.member < b.member;
}

namespace {

Result<double> scoreOf(const resp::Value& v) {
  if (v.type == resp::Type::Double) return v.dbl;
  if (v.type == resp::Type::Integer) return static_cast<double>(v.integer);
  if (!v.IsString()) return Error("a score that is not a number");
  char* end = nullptr;
  std::string s = v.str;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || std::isnan(d)) {
    return Error("a score that is not a number: " + Quote(s));
  }
  return d;
}

}  // namespace

Result<std::vector<Scored>> ParseScored(const resp::Value& reply) {
  if (!reply.IsAggregate()) return Error("unexpected reply to ZRANGE: not an array");
  std::vector<Scored> out;
  const auto& e = reply.elements;
  bool pairs = !e.empty() && e[0].IsAggregate();
  out.reserve(pairs ? e.size() : e.size() / 2);
  auto add = [&](const resp::Value& member, const resp::Value& score) -> Status {
    if (!member.IsString()) return Error("unexpected reply to ZRANGE: a member not a string");
    auto s = scoreOf(score);
    if (!s.ok()) return s.error();
    out.push_back({*s, member.str});
    return {};
  };
  if (pairs) {
    for (const resp::Value& p : e) {
      if (!p.IsAggregate() || p.elements.size() != 2) {
        return Error("unexpected reply to ZRANGE: a pair of other than two");
      }
      if (Status s = add(p.elements[0], p.elements[1]); !s.ok()) return s.error();
    }
  } else {
    if (e.size() % 2 != 0) return Error("unexpected reply to ZRANGE: an odd count");
    for (size_t i = 0; i < e.size(); i += 2) {
      if (Status s = add(e[i], e[i + 1]); !s.ok()) return s.error();
    }
  }
  return out;
}

PageCursor::PageCursor(double minScore) : at_{minScore, ""} {}

PageCursor::PageCursor(Scored from) : at_(std::move(from)) {}

bool PageCursor::isNew(const Scored& s) const {
  return inclusive_ ? !Before(s, at_) : Before(at_, s);
}

size_t PageCursor::Accept(std::span<const Scored> page, int64_t limit) {
  const int64_t requested = offset_;
  if (page.empty()) {
    // Nothing at the offset: done, unless members before it went away.
    if (requested > 0) {
      offset_ = requested / 2;
    } else {
      done_ = true;
    }
    return 0;
  }
  if (requested > 0 && Before(at_, page[0])) {
    // The page begins after the last member handed out: the offset went
    // past members that followed it. Ask again from further back.
    offset_ = requested / 2;
    return page.size();
  }
  size_t first = 0;
  while (first < page.size() && !isNew(page[first])) ++first;
  const bool full = static_cast<int64_t>(page.size()) >= limit;
  if (first == page.size()) {
    // Only members handed out already (members were added before them):
    // go on from the page's last one.
    if (full) {
      offset_ = requested + static_cast<int64_t>(page.size()) - 1;
    } else {
      done_ = true;
    }
    return first;
  }
  size_t last = page.size() - 1;
  size_t group = last;  // the first of the page's members sharing the last one's score
  while (group > 0 && page[group - 1].score == page[last].score) --group;
  // A group that starts the page continues the one asked from (its score is
  // at_'s, else the page would have been refused above or asked from 0).
  offset_ = group == 0 ? requested + static_cast<int64_t>(last)
                       : static_cast<int64_t>(last - group);
  at_ = page[last];
  inclusive_ = false;
  if (!full) done_ = true;
  return first;
}

Decision Decide(double blockMs, std::optional<double> unblockMs, int64_t nowMs,
                std::optional<uint32_t> setTimeout) {
  if (unblockMs && *unblockMs > blockMs) return {Fate::kUnblocked, std::nullopt};
  if (!setTimeout || *setTimeout == 0) return {Fate::kAdd, std::nullopt};
  double age = std::max(0.0, static_cast<double>(nowMs) - blockMs);
  double leftMs = static_cast<double>(*setTimeout) * 1000 - age;
  if (leftMs <= 0) return {Fate::kExpired, std::nullopt};
  if (leftMs < 1000) return {Fate::kSkipped, std::nullopt};
  // Whole seconds, rounded down: never longer than the block has left.
  return {Fate::kAdd, static_cast<uint32_t>(leftMs / 1000)};
}

Result<int64_t> ParseTime(const resp::Value& reply) {
  if (!reply.IsAggregate() || reply.elements.size() != 2 || !reply.elements[0].IsString() ||
      !reply.elements[1].IsString()) {
    return Error("unexpected reply to TIME");
  }
  int64_t sec = 0, usec = 0;
  const std::string& a = reply.elements[0].str;
  const std::string& b = reply.elements[1].str;
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), sec);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), usec);
  if (r1.ec != std::errc() || r2.ec != std::errc() || r1.ptr != a.data() + a.size() ||
      r2.ptr != b.data() + b.size()) {
    return Error("unexpected reply to TIME");
  }
  return sec * 1000 + usec / 1000;
}

std::string ScoreArg(double score) {
  if (std::isinf(score)) return score > 0 ? "+inf" : "-inf";
  if (std::trunc(score) == score && std::fabs(score) < 9007199254740992.0) {
    return std::to_string(static_cast<long long>(score));
  }
  return Sprintf("%.17g", score);
}

}  // namespace moatline::ctl
