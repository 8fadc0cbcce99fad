/*
 * Builds an HTTP answer in memory and turns it into bytes. A handler fills a ResponseWriter,
 * directly or through Redirect and ErrorAnswer; Exchange::Finish() then settles the status, the
 * body length and the first decision on the connection. When Finish() returns true, Cleared() must
 * follow, since its outcome can change the Connection field. AppendTo() comes last and only reads
 * what those steps settled.
 */
#include "platform/http/response.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/http/target.h"

namespace moatline::http {

namespace {

// Finish() keeps this result, which stops both a computed Content-Length and the body itself.
// WriteHeader() refuses 1xx, so for handlers it is 204 and 304 that matter.
bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// Field text with line breaks turned into blanks, so that nothing a handler
// sets can start a field or an answer of its own.
void appendSanitized(std::string* out, std::string_view s) {
  // One byte in gives one byte out ("\r\n" becomes two blanks), so the size estimate in AppendTo()
  // still holds.
  for (char c : s) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// The view points at static text and never goes stale. AppendTo() takes an empty result as the
// sign to write its "status code" form.
std::string_view StatusText(int code) {
  struct Phrase {
    int code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The table is sorted by code.
  const Phrase* end = kPhrases + sizeof kPhrases / sizeof kPhrases[0];
  // The search stops at the first entry not below `code`: 299 lands on 300 and 999 on the end,
  // hence both tests below. An entry added out of order could make others unfindable.
  const Phrase* p =
      std::lower_bound(kPhrases, end, code, [](const Phrase& a, int c) { return a.code < c; });
  if (p != end && p->code == code) return p->text;
  return {};
}

// Day and month names come from fixed tables, so the process locale can't change them.
std::string FormatHTTPDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm counts years from 1900, and months and weekdays (from Sunday) from 0: t = 0 gives tm_year
  // 70, tm_mon 0 and tm_wday 4, so "Thu, 01 Jan 1970".
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A replaced field keeps its place and the spelling of its first name. Names therefore stay unique
// whatever their case, which lets the lookups stop at the first match.
void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      f.second.assign(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// The view points into the stored field, so a later SetHeader() or DelHeader() can invalidate it.
// A field set to "" looks the same as a missing one; HasHeader() tells them apart.
std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool ResponseWriter::HasHeader(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

// The range check comes first, so a bad code throws even when a status is already set. It also
// keeps 0 free as the mark for "not set".
void ResponseWriter::WriteHeader(int code) {
  if (code < 200 || code > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  }
  if (status_ == 0) status_ = code;
}

// Even empty data fixes the status at 200, after which WriteHeader() has no effect.
void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void Redirect(const Request& req, ResponseWriter& w, std::string_view path,
              std::string_view rawQuery, int code) {
  // The query is added after cleaning, so dots and slashes inside it stay as they are.
  std::string url = CleanPath(path);
  if (!rawQuery.empty()) {
    url.push_back('?');
    url.append(rawQuery);
  }
  // Must be read before the type is set below; otherwise a GET would see that field and lose its
  // link.
  bool hadType = w.HasHeader("Content-Type");
  w.SetHeader("Location", HexEscapeNonASCII(url));
  bool getOrHead = req.Method() == "GET" || req.Method() == "HEAD";
  if (!hadType && getOrHead) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && req.Method() == "GET") {
    // The link holds the URL with HTML escapes only, while Location has its high bytes
    // hex-escaped.
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

void ErrorAnswer(ResponseWriter& w, std::string_view text, int code) {
  // A length set earlier was meant for another body; without it Finish() counts the real one.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

// Only the facts DecideFate() needs are copied. The request itself is still read later for its
// method.
Exchange::Exchange(const Request& req) : req_(req) {
  in_.http11 = req.ProtoAtLeast(1, 1);
  in_.wantsClose = req.WantsClose();
  in_.http10KeepAlive = req.WantsHTTP10KeepAlive();
  in_.h2Preface = req.IsHTTP2Preface();
  in_.hasBody = req.ContentLength() != 0;
}

// The field is added only while no status is set, but the outcome is recorded in either case.
void Exchange::BodyTooLarge() {
  in_.readBefore = BodyOutcome::kTooLong;
  if (!w_.WroteHeader()) w_.SetHeader("Connection", "close");
}

bool Exchange::Finish() {
  status_ = w_.Status();
  bodyAllowed_ = bodyAllowedForStatus(status_);
  const bool head = req_.Method() == "HEAD";

  // A Content-Length of the handler's own counts when it is a number.
  std::string_view own = w_.GetHeader("Content-Length");
  contentLength_ = -1;
  if (!own.empty()) {
    int64_t v = 0;
    // 18 digits stay below the int64_t limit of 9223372036854775807, so `v` can't overflow. "10"
    // gives 1, then 10; "x" or a longer number counts as invalid.
    bool ok = own.size() <= 18;
    for (char c : own) {
      if (c < '0' || c > '9') ok = false;
      if (ok) v = v * 10 + (c - '0');
    }
    if (ok) {
      contentLength_ = v;
    } else {
      // `own` points into the field being erased, so it is emptied before its next use. That also
      // turns on the computed length below.
      w_.DelHeader("Content-Length");
      own = {};
    }
  }
  // Otherwise the server states the body's length, even 0 (which lets
  // HTTP/1.0 clients keep their connection); HEAD without a body gets none.
  autoLength_ = own.empty() && bodyAllowed_ && (!head || !w_.Body().empty());
  if (autoLength_) contentLength_ = static_cast<int64_t>(w_.Body().size());

  in_.connection = w_.GetHeader("Connection");
  in_.hasConnection = w_.HasHeader("Connection");
  in_.ownLength = !own.empty();
  in_.delimited = head || contentLength_ != -1 || !bodyAllowed_;
  // With 10 declared and 3 written, the client would wait for 7 more bytes, so DecideFate() is
  // told.
  in_.shortBody =
      !head && bodyAllowed_ && contentLength_ > static_cast<int64_t>(w_.Body().size());
  fate_ = DecideFate(in_);
  return fate_.clearBody;
}

// Decides again from the inputs Finish() gathered plus this outcome, replacing the earlier fate.
// KeepOpen() and Linger() should be read only afterwards.
void Exchange::Cleared(Clearing c) {
  switch (c) {
    case Clearing::kCleared:
      in_.cleared = BodyOutcome::kRead;
      break;
    case Clearing::kTooLong:
      in_.cleared = BodyOutcome::kTooLong;
      break;
    case Clearing::kReadError:
      in_.cleared = BodyOutcome::kReadError;
      break;
  }
  fate_ = DecideFate(in_);
}

void Exchange::AppendTo(std::string* out, std::string_view date) const {
  const bool is11 = in_.http11;
  const bool dropConnection = fate_.dropOwnConnection;
  const std::string_view connection = fate_.connection;

  // The status line and the server's own fields take under 160 bytes.
  size_t estimate = 160 + w_.Body().size();
  // The 4 covers ": " and the line end.
  for (const auto& f : w_.Fields()) estimate += f.first.size() + f.second.size() + 4;
  out->reserve(out->size() + estimate);

  out->append(is11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  // Codes have three digits (WriteHeader refuses others).
  const char code[3] = {static_cast<char>('0' + status_ / 100),
                        static_cast<char>('0' + status_ / 10 % 10),
                        static_cast<char>('0' + status_ % 10)};
  std::string_view text = StatusText(status_);
  out->append(code, 3);
  if (text.empty()) {
    out->append(" status code ");
    out->append(code, 3);
  } else {
    out->push_back(' ');
    out->append(text);
  }
  out->append("\r\n");

  // The handler's fields, by name.
  std::vector<const std::pair<std::string, std::string>*> fields;
  // The pointers stay valid because nothing here changes the writer's fields.
  for (const auto& f : w_.Fields()) {
    std::string_view name = f.first;
    // The body goes out unchunked, so this field would announce a framing that isn't used.
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (dropConnection && EqualFold(name, "Connection")) continue;
    if (!bodyAllowed_ && EqualFold(name, "Content-Length")) continue;
    if (status_ == 304 && EqualFold(name, "Content-Type")) continue;
    fields.push_back(&f);
  }
  // Names compare byte by byte, so capitals sort before small letters.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    appendSanitized(out, f->first);
    out->append(": ");
    // Trimming comes before line breaks turn into blanks: " b \r\nInjected: 1 " leaves as "b
    // Injected: 1", with three blanks inside.
    std::string_view v = f->second;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    appendSanitized(out, v);
    out->append("\r\n");
  }

  if (!w_.HasHeader("Date")) {
    out->append("Date: ");
    out->append(date);
    out->append("\r\n");
  }
  if (autoLength_) {
    out->append("Content-Length: ");
    out->append(std::to_string(contentLength_));
    out->append("\r\n");
  }
  if (!connection.empty()) {
    out->append("Connection: ");
    out->append(connection);
    out->append("\r\n");
  }
  out->append("\r\n");

  if (req_.Method() != "HEAD" && bodyAllowed_) {
    std::string_view body = w_.Body();
    // Bytes past the declared length would be read as the start of the next answer: "abc" with a
    // length of 2 leaves as "ab".
    if (contentLength_ >= 0 && body.size() > static_cast<uint64_t>(contentLength_)) {
      body = body.substr(0, static_cast<size_t>(contentLength_));
    }
    out->append(body);
  }
}

}  // namespace moatline::http
