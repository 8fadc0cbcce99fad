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

// A table of the bytes that letters, digits and `extra` hold, built at
// compile time: one look-up per byte on the path every request takes.
struct ByteSet {
  bool in[256] = {};
  constexpr explicit ByteSet(std::string_view extra) {
    for (int c = 'a'; c <= 'z'; ++c) in[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) in[c] = true;
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    for (char c : extra) in[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(unsigned char c) const { return in[c]; }
};

constexpr ByteSet kTokenBytes("!#$%&'*+-.^_`|~");
// The bytes a Host field may hold: those of host names, IP literals (with
// zones) and ports, plus the sub-delimiters.
constexpr ByteSet kHostBytes("!$%&()*+,-.:;=['_]~");

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenBytes.has(c)) return false;
  }
  return true;
}

// Field values: any byte but the control bytes other than tab.
struct ValueBytes {
  bool in[256] = {};
  constexpr ValueBytes() {
    for (int c = 0x20; c < 256; ++c) in[c] = c != 0x7f;
    in[static_cast<unsigned char>('\t')] = true;
  }
};
constexpr ValueBytes kValueBytes;

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if (!kValueBytes.in[c]) return false;
  }
  return true;
}

bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!kHostBytes.has(c)) return false;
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

namespace {
constexpr size_t kTypicalHead = 256;
}  // namespace

void RequestReader::Reset(bool afterPost) {
  Request fresh;
  // A small head buffer is kept for the next request; a large one is not.
  if (req_.head_.capacity() <= 1024) {
    fresh.head_ = std::move(req_.head_);
    fresh.head_.clear();
  }
  req_ = std::move(fresh);
  // Most heads fit here: one allocation instead of one per doubling.
  req_.head_.reserve(kTypicalHead);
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
  // The first field whose name or value is invalid, among the fields that
  // framing never consumes, and among Content-Length and Trailer fields
  // (consumed by a chunked body); the position counts the fields before it.
  RequestError badField = RequestError::kNone;
  size_t badFieldAt = 0;
  RequestError badFramingField = RequestError::kNone;
  size_t badFramingFieldAt = 0;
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
    const size_t at = c.fields++;
    RequestError bad = !isToken(name)              ? RequestError::kInvalidHeaderName
                       : !validFieldValue(value)   ? RequestError::kInvalidHeaderValue
                                                   : RequestError::kNone;
    // Only six names matter below; their lengths differ.
    const size_t n = name.size();
    const bool named = n == 4 || n == 17 || n == 14 || n == 7 || n == 10 || n == 6;
    if (named && EqualFold(name, "Host")) {
      if (c.hosts++ == 0) c.host = value;
    } else if (named && EqualFold(name, "Transfer-Encoding")) {
      // Always consumed by framing: never checked.
      bad = RequestError::kNone;
      if (c.encodings++ == 0) c.encoding = value;
    } else if (named && EqualFold(name, "Content-Length")) {
      if (c.badFramingField == RequestError::kNone && bad != RequestError::kNone) {
        c.badFramingField = bad;
        c.badFramingFieldAt = at;
      }
      bad = RequestError::kNone;
      if (c.lengths++ == 0) {
        c.length = value;
      } else if (trimSpace(value) != trimSpace(c.length)) {
        c.lengthsDiffer = true;
      }
    } else if (named && EqualFold(name, "Trailer")) {
      if (c.badFramingField == RequestError::kNone && bad != RequestError::kNone) {
        c.badFramingField = bad;
        c.badFramingFieldAt = at;
      }
      bad = RequestError::kNone;
      ++c.trailers;
      c.trailerNamesFraming = c.trailerNamesFraming || namesFramingField(value);
    } else if (named && EqualFold(name, "Connection")) {
      if (!seenConnection) c.connection = value;
      seenConnection = true;
      c.anyClose = c.anyClose || listHasElement(value, "close");
      c.anyKeepAlive = c.anyKeepAlive || listHasElement(value, "keep-alive");
    } else if (named && EqualFold(name, "Expect")) {
      if (!seenExpect) r.expect_ = spanOf(value);
      seenExpect = true;
    }
    if (c.badField == RequestError::kNone && bad != RequestError::kNone) {
      c.badField = bad;
      c.badFieldAt = at;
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

// Names and values of the fields that framing did not consume: the first
// invalid one decides.
RequestError RequestReader::checkFields(const FieldCounts& c) const {
  if (c.chunked || c.badFramingField == RequestError::kNone) return c.badField;
  if (c.badField == RequestError::kNone || c.badFramingFieldAt < c.badFieldAt) {
    return c.badFramingField;
  }
  return c.badField;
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
