#include "cmd/moatlinectl/exposition.h"

#include <charconv>
#include <cmath>

namespace moatline::ctl {

namespace {

// HELP text escapes backslash and line feed; label values also the quote.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Exposition::Add(std::string_view name, MetricType type, std::string_view help, Labels labels,
                     double value) {
  for (Family& f : families_) {
    if (f.name == name) {
      f.samples.emplace_back(std::move(labels), value);
      return;
    }
  }
  families_.push_back({std::string(name), type, std::string(help), {}});
  families_.back().samples.emplace_back(std::move(labels), value);
}

std::string Exposition::Text() const {
  std::string out;
  for (const Family& f : families_) {
    out += "# HELP " + f.name + " " + escape(f.help, false) + "\n";
    out += "# TYPE " + f.name + (f.type == MetricType::kCounter ? " counter\n" : " gauge\n");
    for (const auto& [labels, value] : f.samples) {
      out += f.name;
      if (!labels.empty()) {
        out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          out += labels[i].first + "=\"" + escape(labels[i].second, true) + "\"";
        }
        out += '}';
      }
      out += ' ' + FormatSampleValue(value) + '\n';
    }
  }
  return out;
}

std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Integers up to 2^53 are exact in a double: print them whole, never as
  // "1e+06".
  if (v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace moatline::ctl
