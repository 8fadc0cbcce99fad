#include "platform/http/request.h"

#include <cstring>
#include <limits>

#include "platform/http/target.h"

namespace moatline::http {

namespace {

// The answers to refused requests: no Date, no Content-Length; the
// connection closes after the text.
#define MOATLINE_HTTP_FAILURE(status, body)                     \
  "HTTP/1.1 " status                                            \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: " \
  "close\r\n\r\n" body
constexpr std::string_view kTooLarge = MOATLINE_HTTP_FAILURE("431 Request Header Fields Too Large",
                                                             "431 Request Header Fields Too Large");
constexpr std::string_view kNotImplemented =
    MOATLINE_HTTP_FAILURE("501 Not Implemented", "Unsupported transfer encoding");
constexpr std::string_view kMissingHost =
    MOATLINE_HTTP_FAILURE("400 Bad Request: missing required Host header",
                          "400 Bad Request: missing required Host header");
constexpr std::string_view kMalformedHost = MOATLINE_HTTP_FAILURE(
    "400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
constexpr std::string_view kInvalidName = MOATLINE_HTTP_FAILURE(
    "400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
constexpr std::string_view kInvalidValue = MOATLINE_HTTP_FAILURE(
    "400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
constexpr std::string_view kBadVersion =
    MOATLINE_HTTP_FAILURE("505 HTTP Version Not Supported: unsupported protocol version",
                          "505 HTTP Version Not Supported: unsupported protocol version");
constexpr std::string_view kBadRequest =
    MOATLINE_HTTP_FAILURE("400 Bad Request", "400 Bad Request");
#undef MOATLINE_HTTP_FAILURE

bool oneOf(const char* set, unsigned char c) { return c != 0 && std::strchr(set, c) != nullptr; }

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTokenByte(unsigned char c) { return isAlnum(c) || oneOf("!#$%&'*+-.^_`|~", c); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The bytes a Host field may hold: those of host names, IP literals (with
// zones) and ports, plus the sub-delimiters.
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!isAlnum(c) && !oneOf("!$%&()*+,-.:;=['_]~", c)) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Blanks, tabs, CR and LF trimmed (how a Content-Length value and list
// elements are taken).
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether one element of the comma-separated list `v` equals `token`.
bool listHasElement(std::string_view v, std::string_view token) {
  while (true) {
    size_t comma = v.find(',');
    if (EqualFold(trimBlanks(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// A Trailer field of a chunked request may not announce the fields that
// frame the body.
bool namesFramingField(std::string_view v) {
  while (true) {
    size_t comma = v.find(',');
    std::string_view e = trimSpace(v.substr(0, comma));
    if (EqualFold(e, "Transfer-Encoding") || EqualFold(e, "Trailer") ||
        EqualFold(e, "Content-Length")) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Digits only, at most 2^63-1.
bool parseContentLength(std::string_view v, int64_t* n) {
  v = trimSpace(v);
  if (v.empty()) return false;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (x > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) return false;
    x = x * 10 + d;
  }
  *n = static_cast<int64_t>(x);
  return true;
}

// "HTTP/x.y" with one digit each.
bool parseVersion(std::string_view v, int* major, int* minor) {
  if (v == "HTTP/1.1") {
    *major = 1, *minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    *major = 1, *minor = 0;
    return true;
  }
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

}  // namespace

std::string_view FailureAnswer(RequestError error) {
  switch (error) {
    case RequestError::kNone:
      return {};
    case RequestError::kHeaderTooLarge:
      return kTooLarge;
    case RequestError::kUnsupportedTransferEncoding:
      return kNotImplemented;
    case RequestError::kMissingHost:
      return kMissingHost;
    case RequestError::kMalformedHost:
      return kMalformedHost;
    case RequestError::kInvalidHeaderName:
      return kInvalidName;
    case RequestError::kInvalidHeaderValue:
      return kInvalidValue;
    case RequestError::kUnsupportedVersion:
      return kBadVersion;
    case RequestError::kBadRequest:
      return kBadRequest;
  }
  return kBadRequest;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool HasToken(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !boundary(v[sp - 1])) continue;
    size_t end = sp + token.size();
    if (end != v.size() && !boundary(v[end])) continue;
    if (EqualFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

size_t Request::field(size_t pos, std::string_view* name, std::string_view* value) const {
  std::string_view rest = std::string_view(head_).substr(pos);
  size_t nl = rest.find('\n');  // every stored line ends with one
  std::string_view line = rest.substr(0, nl);
  size_t colon = line.find(':');  // every stored field line holds one
  *name = line.substr(0, colon);
  *value = trimBlanks(line.substr(colon + 1));
  return pos + nl + 1;
}

std::string_view Request::Header(std::string_view name) const {
  std::string_view n, v;
  for (size_t pos = fieldsStart_; pos < head_.size();) {
    pos = field(pos, &n, &v);
    if (EqualFold(n, name)) return v;
  }
  return {};
}

RequestReader::RequestReader(size_t maxHeadBytes) : max_(maxHeadBytes) {}

void RequestReader::Reset(bool afterPost) {
  Request fresh;
  // A small head buffer is kept for the next request; a large one is not.
  if (req_.head_.capacity() <= 1024) {
    fresh.head_ = std::move(req_.head_);
    fresh.head_.clear();
  }
  req_ = std::move(fresh);
  state_ = State::kReading;
  error_ = RequestError::kNone;
  consumed_ = 0;
  skip_ = afterPost ? 4 : 0;
  lineStart_ = 0;
  prevLineStart_ = 0;
  haveRequestLine_ = false;
  haveFields_ = false;
}

void RequestReader::fail(RequestError e) {
  state_ = State::kFailed;
  error_ = e;
}

size_t RequestReader::Feed(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size() && state_ == State::kReading) {
    if (skip_ > 0) {
      if (data[pos] == '\r' || data[pos] == '\n') {
        ++pos, ++consumed_, --skip_;
        if (consumed_ >= max_) fail(RequestError::kHeaderTooLarge);
        continue;
      }
      skip_ = 0;
    }
    size_t avail = std::min(data.size() - pos, max_ - consumed_);
    const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', avail));
    size_t take = nl ? static_cast<size_t>(nl - (data.data() + pos)) + 1 : avail;
    req_.head_.append(data.data() + pos, take);
    pos += take;
    consumed_ += take;
    if (nl) {
      completeLine();
    } else if (consumed_ >= max_) {
      fail(RequestError::kHeaderTooLarge);
    }
  }
  // The limit is reached only when the head did not end within it.
  if (state_ == State::kReading && consumed_ >= max_) fail(RequestError::kHeaderTooLarge);
  return pos;
}

// The physical line from lineStart_ to the end of head_ (its "\n" included)
// is complete.
void RequestReader::completeLine() {
  std::string& h = req_.head_;
  size_t len = h.size() - lineStart_ - 1;
  if (len > 0 && h[lineStart_ + len - 1] == '\r') --len;

  if (!haveRequestLine_) {
    h.resize(len);
    h.push_back('\n');
    if (!parseRequestLine(len)) return fail(RequestError::kBadRequest);
    haveRequestLine_ = true;
    req_.fieldsStart_ = static_cast<uint32_t>(h.size());
    lineStart_ = h.size();
    return;
  }
  if (len == 0) {
    h.resize(lineStart_);
    if (finishHead()) state_ = State::kDone;
    return;
  }
  if (isBlank(h[lineStart_])) {
    // The first field line may not begin with a blank; later ones continue
    // the field before them.
    if (!haveFields_) return fail(RequestError::kBadRequest);
    std::string_view cont = trimBlanks(std::string_view(h).substr(lineStart_, len));
    size_t contOff = static_cast<size_t>(cont.data() - h.data());
    size_t w = lineStart_ - 1;  // the previous line's "\n"
    while (w > prevLineStart_ && isBlank(h[w - 1])) --w;
    h[w++] = ' ';
    std::memmove(&h[w], &h[contOff], cont.size());
    w += cont.size();
    h.resize(w);
    h.push_back('\n');
    lineStart_ = h.size();
    return;
  }
  if (std::memchr(h.data() + lineStart_, ':', len) == nullptr) {
    return fail(RequestError::kBadRequest);
  }
  h.resize(lineStart_ + len);
  h.push_back('\n');
  haveFields_ = true;
  prevLineStart_ = lineStart_;
  lineStart_ = h.size();
}

bool RequestReader::parseRequestLine(size_t len) {
  std::string_view line = std::string_view(req_.head_).substr(0, len);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  auto span = [](size_t off, size_t n) {
    return Request::Span{static_cast<uint32_t>(off), static_cast<uint32_t>(n)};
  };
  req_.method_ = span(0, sp1);
  req_.target_ = span(sp1 + 1, sp2 - sp1 - 1);
  req_.proto_ = span(sp2 + 1, len - sp2 - 1);
  std::string_view method = req_.Method();
  std::string_view target = req_.Target();
  if (!isToken(method)) return false;
  if (!parseVersion(req_.Proto(), &req_.major_, &req_.minor_)) return false;
  bool authority = method == "CONNECT" && (target.empty() || target[0] != '/');
  Target t;
  if (!ParseTarget(target, authority, &t)) return false;
  req_.path_ = std::move(t.escapedPath);
  req_.urlHost_ = std::move(t.host);
  if (!t.rawQuery.empty()) {
    req_.query_ =
        span(static_cast<size_t>(t.rawQuery.data() - req_.head_.data()), t.rawQuery.size());
  }
  return true;
}

// What one pass over the field lines finds of the fields that frame the
// request and decide its checks.
struct RequestReader::FieldCounts {
  size_t fields = 0, hosts = 0, encodings = 0, lengths = 0, trailers = 0;
  bool lengthsDiffer = false, trailerNamesFraming = false;
  bool anyClose = false, anyKeepAlive = false;
  // The first of each, where counted.
  std::string_view host, encoding, length, connection;
  bool chunked = false;  // set by frameBody
};

// The head is complete: count the fields, frame the body, then check the
// version, the Host field and every field, in that order; the first
// failure decides the answer.
bool RequestReader::finishHead() {
  FieldCounts c = countFields();
  RequestError e = c.hosts > 1 ? RequestError::kBadRequest : RequestError::kNone;
  if (e == RequestError::kNone) {
    if (c.hosts == 1) req_.host_ = spanOf(c.host);
    e = frameBody(c);
  }
  if (e == RequestError::kNone) e = checkVersion(c);
  if (e == RequestError::kNone) e = checkHost(c);
  if (e == RequestError::kNone) e = checkFields(c);
  if (e != RequestError::kNone) {
    fail(e);
    return false;
  }
  noteConnection(c);
  return true;
}

Request::Span RequestReader::spanOf(std::string_view v) const {
  return Request::Span{static_cast<uint32_t>(v.data() - req_.head_.data()),
                       static_cast<uint32_t>(v.size())};
}

RequestReader::FieldCounts RequestReader::countFields() {
  Request& r = req_;
  const std::string_view head = r.head_;
  FieldCounts c;
  bool seenConnection = false, seenExpect = false;
  std::string_view name, value;
  for (size_t pos = r.fieldsStart_; pos < head.size();) {
    pos = r.field(pos, &name, &value);
    ++c.fields;
    if (EqualFold(name, "Host")) {
      if (c.hosts++ == 0) c.host = value;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (c.encodings++ == 0) c.encoding = value;
    } else if (EqualFold(name, "Content-Length")) {
      if (c.lengths++ == 0) {
        c.length = value;
      } else if (trimSpace(value) != trimSpace(c.length)) {
        c.lengthsDiffer = true;
      }
    } else if (EqualFold(name, "Trailer")) {
      ++c.trailers;
      c.trailerNamesFraming = c.trailerNamesFraming || namesFramingField(value);
    } else if (EqualFold(name, "Connection")) {
      if (!seenConnection) c.connection = value;
      seenConnection = true;
      c.anyClose = c.anyClose || listHasElement(value, "close");
      c.anyKeepAlive = c.anyKeepAlive || listHasElement(value, "keep-alive");
    } else if (EqualFold(name, "Expect")) {
      if (!seenExpect) r.expect_ = spanOf(value);
      seenExpect = true;
    }
  }
  return c;
}

// HTTP/1.0 ignores Transfer-Encoding; later versions take a single
// "chunked" and nothing else, and then ignore Content-Length.
RequestError RequestReader::frameBody(FieldCounts& c) {
  Request& r = req_;
  if (c.encodings > 0 && r.ProtoAtLeast(1, 1)) {
    if (c.encodings != 1 || !EqualFold(c.encoding, "chunked")) {
      return RequestError::kUnsupportedTransferEncoding;
    }
    c.chunked = true;
  }
  if (c.chunked) {
    r.contentLength_ = -1;
    if (c.trailers > 0 && c.trailerNamesFraming) return RequestError::kBadRequest;
  } else if (c.lengths > 0) {
    if (c.lengthsDiffer || !parseContentLength(c.length, &r.contentLength_)) {
      return RequestError::kBadRequest;
    }
  } else {
    r.contentLength_ = 0;
  }
  return RequestError::kNone;
}

// Major version 1, or "PRI * HTTP/2.0": the HTTP/2 preface when no fields
// but those that framing consumed come with it.
RequestError RequestReader::checkVersion(const FieldCounts& c) {
  Request& r = req_;
  size_t remaining =
      c.fields - (c.encodings > 0 ? c.encodings : 0) - (c.chunked ? c.lengths + c.trailers : 0);
  bool priStar = r.Method() == "PRI" && r.Target() == "*";
  r.h2Preface_ = priStar && r.Proto() == "HTTP/2.0" && remaining == 0;
  if (r.major_ != 1 && !(priStar && r.major_ == 2 && r.minor_ == 0)) {
    return RequestError::kUnsupportedVersion;
  }
  return RequestError::kNone;
}

RequestError RequestReader::checkHost(const FieldCounts& c) const {
  const Request& r = req_;
  if (r.ProtoAtLeast(1, 1) && c.hosts == 0 && !r.h2Preface_ && r.Method() != "CONNECT") {
    return RequestError::kMissingHost;
  }
  if (c.hosts == 1 && !validHost(c.host)) return RequestError::kMalformedHost;
  return RequestError::kNone;
}

// Names and values of the fields that framing did not consume.
RequestError RequestReader::checkFields(const FieldCounts& c) const {
  const Request& r = req_;
  auto consumed = [&](std::string_view n) {
    return (c.encodings > 0 && EqualFold(n, "Transfer-Encoding")) ||
           (c.chunked && (EqualFold(n, "Content-Length") || EqualFold(n, "Trailer")));
  };
  std::string_view name, value;
  for (size_t pos = r.fieldsStart_; pos < r.head_.size();) {
    pos = r.field(pos, &name, &value);
    if (consumed(name)) continue;
    if (!isToken(name)) return RequestError::kInvalidHeaderName;
    if (!validFieldValue(value)) return RequestError::kInvalidHeaderValue;
  }
  return RequestError::kNone;
}

// What the client asked of the connection; whether it stays open is
// DecideFate's (fate.h).
void RequestReader::noteConnection(const FieldCounts& c) {
  Request& r = req_;
  const bool http10 = r.major_ == 1 && r.minor_ == 0;
  r.wantsClose_ = c.anyClose || (http10 && !c.anyKeepAlive) || HasToken(c.connection, "close");
  r.wants10KeepAlive_ = http10 && HasToken(c.connection, "keep-alive");
}

}  // namespace moatline::http
