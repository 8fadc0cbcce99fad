#pragma once

// The Prometheus text exposition format (version 0.0.4), as node-exporter's
// textfile collector reads it: each family once, with its HELP and TYPE
// lines, then its samples; no timestamps. Pure; not thread-safe (one owner).
//
//   # HELP moatline_set_entries Entries in the kernel IP set.
//   # TYPE moatline_set_entries gauge
//   moatline_set_entries{set="blackhole4"} 12

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moatline::ctl {

enum class MetricType { kGauge, kCounter };

using Labels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
 public:
  // Adds a sample of the family `name`. The first sample of a family fixes
  // its type and help; families print in the order of their first sample,
  // samples in the order added.
  // REQUIRES: `name` and the label names are valid Prometheus names.
  void Add(std::string_view name, MetricType type, std::string_view help, Labels labels,
           double value);
  void Gauge(std::string_view name, std::string_view help, Labels labels, double value) {
    Add(name, MetricType::kGauge, help, std::move(labels), value);
  }
  void Counter(std::string_view name, std::string_view help, Labels labels, double value) {
    Add(name, MetricType::kCounter, help, std::move(labels), value);
  }

  std::string Text() const;

 private:
  struct Family {
    std::string name;
    MetricType type;
    std::string help;
    std::vector<std::pair<Labels, double>> samples;
  };
  std::vector<Family> families_;
};

// A sample value: integers exactly ("12", "-3"), other values in the
// shortest form that reads back the same ("0.0021"), "NaN", "+Inf", "-Inf".
std::string FormatSampleValue(double v);

}  // namespace moatline::ctl
