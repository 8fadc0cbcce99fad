#include "cmd/moatlinectl/rules.h"

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace moatline::ctl {

namespace {

struct Rule {
  std::string line;  // without the counters
  std::vector<std::string> args;
  uint64_t packets = 0, bytes = 0;
};

// table -> chain -> rules in order.
using RuleSet = std::map<std::string, std::map<std::string, std::vector<Rule>>>;

// Splits a rule line into words; iptables-save quotes words holding blanks.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) out.push_back(std::move(cur));
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(std::move(cur));
  return out;
}

// "[12:3456] -A ..." -> packets and bytes, and the rest of the line.
bool splitCounters(std::string& line, uint64_t& packets, uint64_t& bytes) {
  unsigned long long p = 0, b = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "[%llu:%llu]%n", &p, &b, &used) != 2 || used == 0) return false;
  size_t rest = line.find_first_not_of(' ', used);
  line.erase(0, rest == std::string::npos ? line.size() : rest);
  packets = p;
  bytes = b;
  return true;
}

RuleSet parse(std::string_view save) {
  RuleSet rs;
  std::string table;
  std::istringstream in{std::string(save)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    uint64_t packets = 0, bytes = 0;
    if (line[0] == '[' && !splitCounters(line, packets, bytes)) continue;
    if (line[0] == '*') {
      table = line.substr(1);
      rs[table];
    } else if (line[0] == ':') {
      std::vector<std::string> w = words(line.substr(1));
      if (!w.empty()) rs[table][w[0]];
    } else if (line.rfind("-A ", 0) == 0) {
      Rule r{line, words(line), packets, bytes};
      if (r.args.size() >= 2) rs[table][r.args[1]].push_back(std::move(r));
    }
  }
  return rs;
}

// The value after `opt`, or "" when the rule has no such option.
std::string option(const Rule& r, std::string_view opt) {
  for (size_t i = 0; i + 1 < r.args.size(); ++i) {
    if (r.args[i] == opt) return r.args[i + 1];
  }
  return {};
}

bool dropsSet(const Rule& r, std::string_view setName) {
  std::string target = option(r, "-j");
  if (target != "DROP" && target != "REJECT") return false;
  for (size_t i = 0; i + 2 < r.args.size(); ++i) {
    if (r.args[i] != "--match-set" || r.args[i + 1] != setName) continue;
    bool negated = i > 0 && r.args[i - 1] == "!";
    // The first direction flag is the source: "src" or "src,dst".
    bool src = r.args[i + 2].rfind("src", 0) == 0;
    if (!negated && src) return true;
  }
  return false;
}

bool acceptsEstablished(const Rule& r) {
  if (option(r, "-j") != "ACCEPT") return false;
  if (option(r, "-i") == "lo") return false;
  std::string states = option(r, "--ctstate");
  if (states.empty()) states = option(r, "--state");
  return states.find("ESTABLISHED") != std::string::npos;
}

struct Walker {
  const RuleSet& rs;
  std::string_view setName;
  DropRuleVerdict verdict;
  bool established = false;
  std::set<std::string> visited;

  // Walks `chain` of `table`; true once a dropping rule was found.
  bool walk(const std::string& table, const std::string& chain, const std::string& path,
            bool watchEstablished) {
    if (!visited.insert(table + "/" + chain).second) return false;
    auto t = rs.find(table);
    if (t == rs.end()) return false;
    auto c = t->second.find(chain);
    if (c == t->second.end()) return false;
    for (const Rule& r : c->second) {
      if (dropsSet(r, setName)) {
        verdict.found = true;
        verdict.afterEstablished = established;
        verdict.where = path;
        verdict.rule = r.line;
        return true;
      }
      if (watchEstablished && acceptsEstablished(r)) established = true;
      std::string jump = option(r, "-j");
      if (jump.empty()) jump = option(r, "-g");
      if (!jump.empty() && t->second.count(jump) &&
          walk(table, jump, path + " -> " + jump, watchEstablished)) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

DropRuleVerdict FindDropRule(std::string_view save, std::string_view setName) {
  RuleSet rs = parse(save);
  Walker w{rs, setName, {}, false, {}};
  const struct {
    const char* table;
    const char* chain;
    bool watchEstablished;
  } hooks[] = {
      {"raw", "PREROUTING", false},
      {"mangle", "PREROUTING", false},
      {"mangle", "INPUT", false},
      {"filter", "INPUT", true},
  };
  for (const auto& h : hooks) {
    std::string path = std::string(h.table) + " " + h.chain;
    if (w.walk(h.table, h.chain, path, h.watchEstablished)) break;
  }
  return w.verdict;
}

std::vector<DropRuleCounters> DropRules(std::string_view save, std::string_view setName) {
  std::vector<DropRuleCounters> out;
  for (const auto& [table, chains] : parse(save)) {
    for (const auto& [chain, rules] : chains) {
      for (size_t i = 0; i < rules.size(); ++i) {
        if (!dropsSet(rules[i], setName)) continue;
        out.push_back({table, chain, static_cast<int>(i + 1), rules[i].packets, rules[i].bytes});
      }
    }
  }
  return out;
}

}  // namespace moatline::ctl
