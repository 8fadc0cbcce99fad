// moatlinectl sync [--since DURATION|last] [--dry-run] [--state-dir DIR]
//                  [--deadline DURATION]
// brings this host's sets up to the fleet's record: every recorded block
// this host takes is added (with the time its set's time-out leaves it),
// every unblock newer than its block removed. The record is read in pages;
// adds go to the kernel in batches. A completed sync leaves its figures in
// <state-dir>/sync.json, from which `--since last` (the timer's) starts.
//
// Exit status: 0 done; 4 done, but members were refused (listed); 1 failed
// (Redis, a set missing or too small, the deadline).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/protect.h"
#include "cmd/moatlinectl/record_store.h"
#include "cmd/moatlinectl/state.h"
#include "platform/base/text.h"
#include "platform/netlink/ipset_batch.h"

namespace moatline::ctl {

namespace {

constexpr int64_t kPageSize = 10000;
constexpr size_t kRefusalExamples = 20;
// `--since last` reaches this far before the last completed sync, for
// blocks recorded while it ran.
constexpr int64_t kLastSyncOverlapMs = 60000;

struct SetState {
  const fleet::SetDefinition* def = nullptr;
  netlink::SetHeader header;
  int64_t before = 0;    // entries before the sync
  int64_t room = 0;      // maxelem minus entries
  int64_t wanted = 0;    // recorded members it lacks (counted when room is short)
  bool askKernel = false;  // its candidates outnumber its room: which does it hold?
  int64_t leaveOut = 0;  // of which the oldest are left out: no room
  int64_t leftOut = 0;
  int64_t full = 0;     // adds the kernel refused: the set is full
  int64_t removed = 0;  // entries removed by unblocks
};

struct Counts {
  int64_t read = 0, added = 0, expired = 0, unblocked = 0, refused = 0, skipped = 0, lacking = 0;
};

struct Options {
  std::optional<int64_t> sinceMs;
  bool sinceLast = false;
  bool dryRun = false;
  std::string stateDir;
  std::optional<int64_t> deadlineMs;
};

// The server time of the last completed sync, from the state file.
std::optional<int64_t> lastSyncMs(const std::string& dir) {
  std::ifstream in(dir + "/" + kSyncStateFile);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto state = ParseSyncState(text.str());
  if (!state.ok() || state->finishedMs <= 0) return std::nullopt;
  return state->finishedMs;
}

// What this host refuses of the record, as one predicate: the blocker's
// address rules, then the networks this host's blocker protects (the record
// is shared: anyone who can write it could list this host's own addresses).
Result<Refusal> hostRefusal(const Settings& settings) {
  auto protections = HostProtections(settings);
  if (!protections.ok()) return Error::Wrap("protected networks", protections.error());
  return Refusal([p = std::move(protections.value())](
                     const fleet::Member& m) -> std::optional<std::string> {
    if (auto refused = AddressRulesRefusal(m)) return refused;
    if (const fleet::Protection* hit = p.Overlap(m)) {
      return "protected on this host: " + hit->why + " (" + hit->net.Text() + ")";
    }
    return std::nullopt;
  });
}

class Sync {
 public:
  Sync(const Options& o, redis::Client& client, Context ctx, netlink::IpSetClient& sets,
       netlink::IpSetBatchSocket* batches, Refusal refusal)
      : o_(o),
        client_(client),
        ctx_(std::move(ctx)),
        sets_(sets),
        batches_(batches),
        refusal_(std::move(refusal)) {}

  Report Run();

 private:
  Status readSets();
  Status unblockPass();
  Status countMissing();
  Status blockPass();
  Status flush();
  Status walk(std::string_view key, PageCursor cursor,
              const std::function<Status(std::span<const Scored>)>& onPage);
  Result<std::vector<std::optional<double>>> scoresIn(std::string_view key,
                                                      std::span<const Scored> page);
  // The set and decision for one recorded block; none when refused.
  std::optional<std::pair<SetState*, Decision>> judge(const Scored& block,
                                                      std::optional<double> unblock, bool count);
  void refuse(const std::string& member, std::string why);
  Result<bool> present(const SetState& set, const std::string& member);
  Report finish();

  const Options& o_;
  redis::Client& client_;
  Context ctx_;
  netlink::IpSetClient& sets_;
  netlink::IpSetBatchSocket* batches_;  // none in a dry run
  Refusal refusal_;

  std::vector<SetState> state_;
  int64_t nowMs_ = 0;
  double minScore_ = 0;  // -inf: everything
  Counts n_;
  std::vector<std::string> refusals_;  // the first few, "member: reason"

  netlink::AddBatch batch_;
  std::vector<std::pair<SetState*, std::string>> pending_;  // the batch's adds
};

Status Sync::walk(std::string_view key, PageCursor cursor,
                  const std::function<Status(std::span<const Scored>)>& onPage) {
  while (!cursor.Done()) {
    if (ctx_.Done()) return Error("the deadline passed while reading " + std::string(key));
    PageCursor::Request q = cursor.Next();
    auto r = client_.DoBlocking(
        ctx_, {"zrange", std::string(key), ScoreArg(q.minScore), "+inf", "byscore", "limit",
               std::to_string(q.offset), std::to_string(kPageSize), "withscores"});
    if (!r.ok()) return Error::Wrap("ZRANGE " + std::string(key), r.error());
    auto page = ParseScored(*r);
    if (!page.ok()) return Error::Wrap(std::string(key), page.error());
    size_t first = cursor.Accept(*page, kPageSize);
    if (first < page->size()) {
      if (Status s = onPage(std::span<const Scored>(*page).subspan(first)); !s.ok()) return s;
    }
  }
  return {};
}

Result<std::vector<std::optional<double>>> Sync::scoresIn(std::string_view key,
                                                         std::span<const Scored> page) {
  std::vector<std::string> args = {"zmscore", std::string(key)};
  args.reserve(2 + page.size());
  for (const Scored& s : page) args.push_back(s.member);
  auto r = client_.DoBlocking(ctx_, std::move(args));
  if (!r.ok()) return Error::Wrap("ZMSCORE " + std::string(key), r.error());
  if (!r->IsAggregate() || r->elements.size() != page.size()) {
    return Error("unexpected reply to ZMSCORE " + std::string(key));
  }
  std::vector<std::optional<double>> out;
  out.reserve(page.size());
  for (const resp::Value& v : r->elements) {
    if (v.type == resp::Type::Null) {
      out.emplace_back();
    } else if (v.type == resp::Type::Double) {
      out.emplace_back(v.dbl);
    } else {
      char* end = nullptr;
      double d = std::strtod(v.str.c_str(), &end);
      if (!v.IsString() || end != v.str.c_str() + v.str.size()) {
        return Error("unexpected score in ZMSCORE " + std::string(key));
      }
      out.emplace_back(d);
    }
  }
  return out;
}

void Sync::refuse(const std::string& member, std::string why) {
  ++n_.refused;
  if (refusals_.size() < kRefusalExamples) refusals_.push_back(Printable(member) + ": " + why);
}

Status Sync::readSets() {
  for (const fleet::SetDefinition& def : fleet::kSets) {
    auto h = sets_.Header(def.name);
    std::string name(def.name);
    if (!h.ok()) {
      if (h.error().Code() == std::errc::no_such_file_or_directory) {
        return Error("set " + name + " is missing (the daemon's start creates it)");
      }
      return Error::Wrap("set " + name, h.error());
    }
    if (h->type != fleet::kSetType || h->family != def.family) {
      return Error("set " + name + " is " + h->type + ", not hash:net family " +
                   std::string(def.familyName));
    }
    SetState s;
    s.def = &def;
    s.header = *h;
    s.before = h->elements.value_or(0);
    s.room = std::max<int64_t>(0, int64_t{h->maxelem.value_or(fleet::kDefaultMaxelem)} - s.before);
    state_.push_back(std::move(s));
  }
  return {};
}

std::optional<std::pair<SetState*, Decision>> Sync::judge(const Scored& block,
                                                          std::optional<double> unblock,
                                                          bool count) {
  auto m = fleet::ParseMember(block.member);
  std::optional<std::string> why;
  if (!m.ok()) {
    why = m.error().Message();
  } else {
    why = refusal_(*m);
  }
  if (why) {
    if (count) refuse(block.member, *why);
    return std::nullopt;
  }
  SetState* set = m->set == fleet::kSet4 ? &state_[0] : &state_[1];
  Decision d = Decide(block.score, unblock, nowMs_, set->header.timeout);
  if (count && d.fate == Fate::kExpired) ++n_.expired;
  if (count && d.fate == Fate::kSkipped) ++n_.skipped;
  return std::make_pair(set, d);
}

Result<bool> Sync::present(const SetState& set, const std::string& member) {
  auto r = sets_.Test(set.def->name, member);
  if (!r.ok()) return Error::Wrap(std::string(set.def->name), r.error());
  return r;
}

Status Sync::unblockPass() {
  return walk(fleet::kUnblocksKey, PageCursor(minScore_), [&](std::span<const Scored> page) {
    auto blocks = scoresIn(fleet::kBlocksKey, page);
    if (!blocks.ok()) return Status(blocks.error());
    for (size_t i = 0; i < page.size(); ++i) {
      const Scored& u = page[i];
      // The block is the last word when it is as new as the unblock.
      if ((*blocks)[i] && *(*blocks)[i] >= u.score) continue;
      auto m = fleet::ParseMember(u.member);
      if (!m.ok()) {
        refuse(u.member, "unblock: " + m.error().Message());
        continue;
      }
      ++n_.unblocked;
      if (!batches_) continue;
      SetState& set = m->set == fleet::kSet4 ? state_[0] : state_[1];
      Status s = sets_.Del(set.def->name, u.member);
      if (s.ok()) {
        ++set.removed;
      } else if (!netlink::IsExistError(s.error().Code())) {
        return Status(Error::Wrap("remove " + u.member + " from " + std::string(set.def->name),
                                  s.error()));
      }
    }
    return Status();
  });
}

Status Sync::countMissing() {
  // The record alone tells each set's candidates; only a set that has less
  // room than candidates asks the kernel, member by member, which of them it
  // already holds (those take no room).
  auto pass = [&](bool askKernel) {
    return walk(fleet::kBlocksKey, PageCursor(minScore_), [&](std::span<const Scored> page) {
      auto unblocks = scoresIn(fleet::kUnblocksKey, page);
      if (!unblocks.ok()) return Status(unblocks.error());
      for (size_t i = 0; i < page.size(); ++i) {
        auto j = judge(page[i], (*unblocks)[i], false);
        if (!j || j->second.fate != Fate::kAdd || j->first->askKernel != askKernel) continue;
        if (askKernel) {
          auto has = present(*j->first, page[i].member);
          if (!has.ok()) return Status(has.error());
          if (*has) continue;
        }
        ++j->first->wanted;
      }
      return Status();
    });
  };
  if (Status s = pass(false); !s.ok()) return s;
  bool ask = false;
  for (SetState& set : state_) {
    set.askKernel = set.wanted > set.room;
    if (set.askKernel) set.wanted = 0;
    ask = ask || set.askKernel;
  }
  return ask ? pass(true) : Status();
}

Status Sync::flush() {
  if (batch_.Count() == 0) return {};
  int64_t failed = 0;
  Status s = batches_->Send(batch_, [&](size_t i, const Error& e) {
    ++failed;
    auto& [set, member] = pending_[i];
    if (netlink::IsSetFullError(e.Code())) {
      ++set->full;
    } else {
      refuse(member, "the kernel refused it: " + e.Message());
    }
  });
  if (!s.ok()) return s;
  n_.added += static_cast<int64_t>(batch_.Count()) - failed;
  batches_->Reset(batch_);
  pending_.clear();
  return {};
}

Status Sync::blockPass() {
  if (batches_) batches_->Reset(batch_);
  Status walked =
      walk(fleet::kBlocksKey, PageCursor(minScore_), [&](std::span<const Scored> page) {
        auto unblocks = scoresIn(fleet::kUnblocksKey, page);
        if (!unblocks.ok()) return Status(unblocks.error());
        for (size_t i = 0; i < page.size(); ++i) {
          ++n_.read;
          auto j = judge(page[i], (*unblocks)[i], true);
          if (!j || j->second.fate != Fate::kAdd) continue;
          SetState& set = *j->first;
          const std::string& member = page[i].member;
          bool checked = false, has = false;
          if (set.leftOut < set.leaveOut || !batches_) {
            auto r = present(set, member);
            if (!r.ok()) return Status(r.error());
            checked = true;
            has = *r;
          }
          if (checked && !has && set.leftOut < set.leaveOut) {
            // Too little room: the oldest of the missing members stay out.
            ++set.leftOut;
            ++n_.skipped;
            continue;
          }
          if (!batches_) {
            ++n_.added;
            if (!has) ++n_.lacking;
            continue;
          }
          auto entry = netaddr::ParseAddrOrPrefix(member);
          if (!entry.ok()) return Status(entry.error());
          batch_.Add(set.def->name, *entry, j->second.timeout);
          pending_.emplace_back(&set, member);
          if (batch_.Count() >= netlink::IpSetBatchSocket::kBatchSize) {
            if (Status s = flush(); !s.ok()) return s;
          }
        }
        return Status();
      });
  if (!walked.ok()) return walked;
  return batches_ ? flush() : Status();
}

Report Sync::Run() {
  if (Status s = readSets(); !s.ok()) return Report::Failure(1, s.error().Message());
  auto now = ServerTimeMs(client_, ctx_);
  if (!now.ok()) return Report::Failure(1, "Redis: " + now.error().Message());
  nowMs_ = *now;
  minScore_ = -std::numeric_limits<double>::infinity();
  if (o_.sinceMs) minScore_ = static_cast<double>(nowMs_ - *o_.sinceMs);
  if (o_.sinceLast) {
    if (auto last = lastSyncMs(o_.stateDir)) {
      minScore_ = static_cast<double>(*last - kLastSyncOverlapMs);
    }
  }

  if (Status s = unblockPass(); !s.ok()) return Report::Failure(1, s.error().Message());

  // When the record may hold more than a set has room for, the members each
  // set lacks are counted first, so that the newest of them are the ones
  // added.
  auto count = client_.DoBlocking(
      ctx_, {"zcount", std::string(fleet::kBlocksKey), ScoreArg(minScore_), "+inf"});
  if (!count.ok()) return Report::Failure(1, "ZCOUNT " + std::string(fleet::kBlocksKey) + ": " + count.error().Message());
  int64_t smallestRoom = std::min(state_[0].room, state_[1].room);
  if (count->integer > smallestRoom) {
    if (Status s = countMissing(); !s.ok()) return Report::Failure(1, s.error().Message());
    for (SetState& set : state_) set.leaveOut = std::max<int64_t>(0, set.wanted - set.room);
  }
  if (Status s = blockPass(); !s.ok()) return Report::Failure(1, s.error().Message());
  return finish();
}

Report Sync::finish() {
  std::string roomless;
  for (SetState& set : state_) {
    if (batches_) {
      auto h = sets_.Header(set.def->name);
      if (h.ok() && h->elements) {
        n_.lacking += std::max<int64_t>(0, int64_t{*h->elements} - set.before + set.removed);
      }
    }
    int64_t out = set.leftOut + set.full;
    if (out == 0) continue;
    uint32_t maxelem = set.header.maxelem.value_or(fleet::kDefaultMaxelem);
    roomless += Sprintf(
        "%s%s (maxelem %u) has no room for %lld recorded block(s), the oldest of those it "
        "lacks: the record needs maxelem %lld or more (docs/deploy.md, sizing maxelem)",
        roomless.empty() ? "" : "; ", set.def->name.data(), maxelem,
        static_cast<long long>(out), static_cast<long long>(maxelem + out));
  }

  Report r;
  r.Field("dry_run", o_.dryRun)
      .Field("read", n_.read)
      .Field("added", n_.added)
      .Field("expired", n_.expired)
      .Field("unblocked", n_.unblocked)
      .Field("refused", n_.refused)
      .Field("skipped", n_.skipped)
      .Field("lacking", n_.lacking);
  Json reasons = Json::Array{};
  for (const std::string& s : refusals_) reasons.Push(s);
  r.Field("refusals", std::move(reasons));
  const char* would = o_.dryRun ? " (dry run: nothing changed)" : "";
  r.text = Sprintf(
      "read %lld recorded block(s)%s\n"
      "  added or refreshed %lld\n"
      "  expired            %lld (older than their set's time-out)\n"
      "  skipped            %lld (less than 1 s left, or no room)\n"
      "  unblocked          %lld (an unblock newer than the block)\n"
      "  refused            %lld\n"
      "  lacking before     %lld\n",
      static_cast<long long>(n_.read), would, static_cast<long long>(n_.added),
      static_cast<long long>(n_.expired), static_cast<long long>(n_.skipped),
      static_cast<long long>(n_.unblocked), static_cast<long long>(n_.refused),
      static_cast<long long>(n_.lacking));
  for (const std::string& s : refusals_) r.text += "    refused " + s + "\n";
  if (n_.refused > static_cast<int64_t>(refusals_.size())) {
    r.text += Sprintf("    ... and %lld more\n",
                      static_cast<long long>(n_.refused - static_cast<int64_t>(refusals_.size())));
  }
  if (!roomless.empty()) {
    r.status = 1;
    r.ok = false;
    r.error = roomless;
    return r;
  }
  if (n_.refused > 0) {
    r.status = kSyncRefusedStatus;
    r.ok = false;
    r.error = Sprintf("%lld recorded member(s) refused; the others are in place",
                      static_cast<long long>(n_.refused));
  }
  if (o_.dryRun) return r;
  Json state = Json::Object{{"finished_ms", nowMs_},
                            {"since_ms", std::isinf(minScore_) ? int64_t{0}
                                                               : static_cast<int64_t>(minScore_)},
                            {"read", n_.read},
                            {"added", n_.added},
                            {"expired", n_.expired},
                            {"unblocked", n_.unblocked},
                            {"refused", n_.refused},
                            {"skipped", n_.skipped},
                            {"lacking", n_.lacking}};
  if (Status s = WriteFileAtomically(o_.stateDir + "/" + kSyncStateFile, state.Dump() + "\n"); !s.ok()) {
    return Report::Failure(1, "the sync is done, but its state was not kept: " +
                                  s.error().Message());
  }
  return r;
}

}  // namespace

Report SyncCommand(Cli& cli, std::span<char*> args) {
  Options o;
  o.stateDir = StateDirectory(std::nullopt, std::getenv("STATE_DIRECTORY"));
  enum { kSince = 1, kDryRun, kStateDir, kDeadline };
  static constexpr option kOptions[] = {
      {"since", required_argument, nullptr, kSince},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"deadline", required_argument, nullptr, kDeadline},
  };
  auto operands = ParseOptions(cli, args, kOptions, [&](int c, const char* value) {
    switch (c) {
      case kSince: {
        if (std::string_view(value) == "last") {
          o.sinceLast = true;
          return true;
        }
        auto d = ParseDuration(value);
        if (d.ok()) o.sinceMs = *d;
        return d.ok();
      }
      case kDryRun:
        o.dryRun = true;
        return true;
      case kStateDir:
        o.stateDir = value;
        return !o.stateDir.empty();
      case kDeadline: {
        auto d = ParseDuration(value);
        if (d.ok()) o.deadlineMs = *d;
        return d.ok();
      }
    }
    return false;
  });
  if (!operands.ok()) return UsageError("sync", operands.error().Message());
  if (!operands->empty()) return UsageError("sync", "takes no operands");

  auto settings = LoadSettings(cli);
  if (!settings.ok()) return Report::Failure(1, settings.error().Message());
  Context ctx = Context::Background();
  Settings s = *settings;
  // A page of the record in one reply.
  s.options.maxValueCost = 16 << 20;
  if (o.deadlineMs) {
    ctx = Context::WithDeadline(ctx, Context::Clock::now() + std::chrono::milliseconds(*o.deadlineMs));
    redis::Duration bound(*o.deadlineMs);
    s.options.readTimeout = std::min(s.options.readTimeout, bound);
    s.options.writeTimeout = std::min(s.options.writeTimeout, bound);
  }
  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  std::optional<netlink::IpSetBatchSocket> batches;
  if (!o.dryRun) {
    auto b = netlink::IpSetBatchSocket::Open();
    if (!b.ok()) return Report::Failure(1, "netlink socket: " + b.error().Message());
    batches.emplace(std::move(b.value()));
  }
  auto client = ConnectRedis(s);
  if (!client.ok()) return Report::Failure(1, "Redis: " + client.error().Message());
  auto refusal = hostRefusal(*settings);
  if (!refusal.ok()) {
    (*client)->Close();
    return Report::Failure(1, refusal.error().Message());
  }
  Sync sync(o, **client, ctx, *sets, batches ? &*batches : nullptr, std::move(refusal.value()));
  Report r = sync.Run();
  (*client)->Close();
  return r;
}

}  // namespace moatline::ctl
