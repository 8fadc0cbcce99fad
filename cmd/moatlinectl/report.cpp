#include "cmd/moatlinectl/report.h"

#include <cstdio>

#include "platform/base/text.h"

namespace moatline::ctl {

Json& Json::Set(std::string key, Json value) {
  if (std::holds_alternative<std::monostate>(v_)) v_ = std::make_shared<Object>();
  std::get<std::shared_ptr<Object>>(v_)->emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::Push(Json value) {
  if (std::holds_alternative<std::monostate>(v_)) v_ = std::make_shared<Array>();
  std::get<std::shared_ptr<Array>>(v_)->push_back(std::move(value));
  return *this;
}

std::optional<double> Json::Number() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

namespace {

std::string number(double d) {
  std::string s = Sprintf("%.3f", d);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

void dump(const Json::Object& o, std::string& out);

}  // namespace

std::string Json::Dump() const {
  struct Visit {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(double v) { out += number(v); }
    void operator()(const std::string& s) { out += JsonString(s); }
    void operator()(const std::shared_ptr<Array>& a) {
      out += '[';
      for (size_t i = 0; i < a->size(); ++i) {
        if (i) out += ',';
        out += (*a)[i].Dump();
      }
      out += ']';
    }
    void operator()(const std::shared_ptr<Object>& o) { dump(*o, out); }
  };
  std::string out;
  std::visit(Visit{out}, v_);
  return out;
}

namespace {

void dump(const Json::Object& o, std::string& out) {
  out += '{';
  for (size_t i = 0; i < o.size(); ++i) {
    if (i) out += ',';
    out += JsonString(o[i].first);
    out += ':';
    out += o[i].second.Dump();
  }
  out += '}';
}

// The length of the UTF-8 sequence starting at s[i], or 0 when it is not a
// well-formed one.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = c >= 0x80 ? utf8Length(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += Sprintf("\\x%02x", c);
      ++i;
    }
  }
  return out;
}

Report Report::Failure(int status, std::string error) {
  Report r;
  r.status = status;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

std::string RenderJson(const Report& r) {
  Json::Object o;
  o.reserve(r.fields.size() + 2);
  o.emplace_back("ok", r.ok);
  for (const auto& f : r.fields) o.push_back(f);
  if (!r.error.empty()) o.emplace_back("error", r.error);
  std::string out;
  dump(o, out);
  return out + "\n";
}

int Emit(const Report& r, bool json) {
  if (json) {
    if (!r.streamed || !r.error.empty()) std::fputs(RenderJson(r).c_str(), stdout);
  } else {
    std::fputs(r.text.c_str(), stdout);
    if (!r.error.empty()) std::fprintf(stderr, "moatlinectl: %s\n", Printable(r.error).c_str());
    if (r.usage) std::fputs(UsageText().c_str(), stderr);
  }
  std::fflush(stdout);
  return r.status;
}

}  // namespace moatline::ctl
