#pragma once

// What a moatlinectl command did, in one type with two renderings: text for
// people (standard output, a failure's reason on standard error) and one
// JSON object for monitoring ({"ok":..., the command's fields..., "error":...}).
// Pure; thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace moatline::ctl {

// A JSON value; objects keep their keys in insertion order.
class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;  // null
  Json(bool b) : v_(b) {}
  Json(int v) : v_(static_cast<int64_t>(v)) {}
  Json(int64_t v) : v_(v) {}
  Json(uint64_t v) : v_(static_cast<int64_t>(v)) {}
  Json(double v) : v_(v) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Json(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  // Appends to an object value; a null value becomes an empty object first.
  Json& Set(std::string key, Json value);
  // Appends to an array value; a null value becomes an empty array first.
  Json& Push(Json value);

  // The value when it is a number (integer or double).
  std::optional<double> Number() const;

  // Compact JSON text: no blanks, doubles with at most 3 decimals.
  std::string Dump() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// `s` as a JSON string, quotes included; control characters escaped.
std::string JsonString(std::string_view s);

// `s` for a terminal: control characters, DEL and invalid UTF-8 bytes become
// \xNN, a backslash \\. For text that came from Redis or the kernel, which
// anyone with write access to either may have chosen.
std::string Printable(std::string_view s);

struct Report {
  int status = 0;      // the exit status
  bool ok = true;      // JSON "ok"; false whenever status says a failure
  std::string text;    // the text rendering, printed as it stands
  std::string error;   // a failure's reason: "moatlinectl: <error>" on stderr
  Json::Object fields; // the JSON rendering's fields, after "ok"
  bool usage = false;  // a usage error: the text rendering adds the usage
  // The command printed its results as it went (a JSON object per line):
  // only a failure is rendered afterwards.
  bool streamed = false;

  // A failure with nothing else to say.
  static Report Failure(int status, std::string error);
  Report& Field(std::string key, Json value) {
    fields.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The first field named `key`; nullptr when there is none.
  const Json* Find(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// The usage text of moatlinectl (the command table's).
std::string UsageText();

// {"ok":...,fields...,"error":...} and a line feed; "error" only when set.
std::string RenderJson(const Report& r);
// Writes the report in the chosen rendering to standard output (the error
// to standard error in text form) and returns its exit status.
int Emit(const Report& r, bool json);

}  // namespace moatline::ctl
