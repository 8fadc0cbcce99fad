#pragma once

// HTTP/1.x request heads: an incremental reader fed raw bytes, and the
// request it produces.
//
// The reader takes the request line and the header fields exactly as a Go
// net/http server does: lines end in LF or CRLF; the request line is checked
// as soon as it is complete (method a token, target per ParseTarget, version
// "HTTP/x.y"); field lines need a colon, lines starting with a blank or tab
// continue the previous field (joined by one blank); values lose their
// leading and trailing blanks and tabs. Once the empty line arrives, the
// framing of the body and the remaining checks follow, in this order:
// several Host fields; Transfer-Encoding (HTTP/1.1 and later accept a single
// "chunked" only; HTTP/1.0 ignores the field); Content-Length (digits only,
// several fields must agree); a chunked request's Trailer field may not name
// Transfer-Encoding, Trailer or Content-Length; the protocol version; a
// missing or malformed Host; field names and values. The first failure
// decides the request's RequestError, and with it the exact answer.
//
// Memory: the reader keeps the request line and the (joined) field lines in
// one buffer no larger than the bytes consumed (or 256 bytes, reserved at
// Reset), never more than the limit given at construction. Pure: standard
// library only, no I/O. Thread-compatible.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moatline::http {

// Why a request was refused while being read.
enum class RequestError {
  kNone,
  // Request line and header fields longer than the limit: 431, and the
  // connection lingers before closing.
  kHeaderTooLarge,
  // HTTP/1.1 Transfer-Encoding other than a single "chunked": 501.
  kUnsupportedTransferEncoding,
  // HTTP/1.1 request without Host, CONNECT and the HTTP/2 preface excepted: 400.
  kMissingHost,
  // Host with a byte that no host name, address or port holds: 400.
  kMalformedHost,
  // A field name that is empty or holds a byte outside the token bytes: 400.
  kInvalidHeaderName,
  // A field value holding a control byte other than tab: 400.
  kInvalidHeaderValue,
  // Major version other than 1, the HTTP/2 preface excepted: 505.
  kUnsupportedVersion,
  // Anything else malformed: 400.
  kBadRequest,
};

// The complete answer to a request refused with `error` (kNone gives ""):
// status line, "Content-Type: text/plain; charset=utf-8", "Connection:
// close", the empty line and the text. The connection closes after it.
std::string_view FailureAnswer(RequestError error);

// Bytes of request line and header fields a request may use.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// What the connection may have read ahead on top of them.
inline constexpr size_t kHeaderReadAhead = 4096;

// ASCII case-insensitive equality, as field names are compared.
inline bool EqualFold(std::string_view a, std::string_view b) {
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

// Whether the comma- or blank-separated list `v` holds `token` (ASCII case
// ignored): the test applied to the first Connection and Expect fields.
bool HasToken(std::string_view v, std::string_view token);

// A parsed request head. Movable and copyable; views it returns point into
// the request and live as long as it does.
class Request {
 public:
  std::string_view Method() const { return view(method_); }
  // The request-target as sent.
  std::string_view Target() const { return view(target_); }
  // The version as sent ("HTTP/1.1").
  std::string_view Proto() const { return view(proto_); }
  int ProtoMajor() const { return major_; }
  int ProtoMinor() const { return minor_; }
  bool ProtoAtLeast(int major, int minor) const {
    return major_ > major || (major_ == major && minor_ >= minor);
  }
  // The target's path in escaped form (see Target::escapedPath).
  std::string_view Path() const { return path_; }
  // The target's query without the "?".
  std::string_view RawQuery() const { return view(query_); }
  // The host of an absolute target, otherwise the Host field.
  std::string_view Host() const { return urlHost_.empty() ? view(host_) : urlHost_; }

  // The value of the first field named `name` (case ignored), "" when there
  // is none. Fields are as received, Host and framing fields included.
  std::string_view Header(std::string_view name) const;
  // Calls f(name, value) for every field in arrival order.
  template <class F>
  void ForEachField(F&& f) const;

  // Declared body length; -1 for a chunked body.
  int64_t ContentLength() const { return contentLength_; }
  bool Chunked() const { return contentLength_ < 0; }

  // The client asked to close after the answer (HTTP/1.0 without
  // "keep-alive", or a "close" token).
  bool WantsClose() const { return wantsClose_; }
  // HTTP/1.0 whose first Connection field holds "keep-alive".
  bool WantsHTTP10KeepAlive() const { return wants10KeepAlive_; }
  // "PRI * HTTP/2.0" without fields: the HTTP/2 connection preface, whose
  // connection closes after the answer.
  bool IsHTTP2Preface() const { return h2Preface_; }
  // The first Expect field holds "100-continue".
  bool ExpectsContinue() const { return HasToken(view(expect_), "100-continue"); }
  // The first Expect field is not empty and does not hold "100-continue".
  bool HasUnsupportedExpectation() const { return expect_.len != 0 && !ExpectsContinue(); }

  // The client's address ("127.0.0.1:54321"), set by the server.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }

 private:
  friend class RequestReader;
  struct Span {
    uint32_t off = 0;
    uint32_t len = 0;
  };
  std::string_view view(Span s) const { return std::string_view(head_).substr(s.off, s.len); }
  // Splits the logical field line starting at `pos`; returns the position of
  // the next line.
  size_t field(size_t pos, std::string_view* name, std::string_view* value) const;

  // The request line and the logical field lines, each ended by "\n".
  std::string head_;
  uint32_t fieldsStart_ = 0;
  Span method_, target_, proto_, query_, host_, expect_;
  int major_ = 0, minor_ = 0;
  std::string path_;
  std::string urlHost_;
  int64_t contentLength_ = 0;
  bool wantsClose_ = false;
  bool wants10KeepAlive_ = false;
  bool h2Preface_ = false;
  std::string remoteAddr_;
};

template <class F>
void Request::ForEachField(F&& f) const {
  std::string_view name, value;
  for (size_t pos = fieldsStart_; pos < head_.size();) {
    pos = field(pos, &name, &value);
    f(name, value);
  }
}

// Reads one request head from bytes offered in pieces of any size.
class RequestReader {
 public:
  enum class State {
    kReading,  // more bytes needed
    kDone,     // request() is complete; the bytes after the head were not consumed
    kFailed,   // error() says why; nothing more is consumed
  };

  // `maxHeadBytes`: the most bytes of request line and fields (line ends
  // included) accepted before kHeaderTooLarge.
  explicit RequestReader(size_t maxHeadBytes = kMaxHeaderBytes + kHeaderReadAhead);

  // Starts a new request. With `afterPost`, up to four CR or LF bytes
  // before the request line are skipped: some clients end a POST body with
  // an extra line break.
  void Reset(bool afterPost = false);

  // Consumes bytes of the head from `data`, stopping after the empty line
  // that ends it or at the first failure; returns how many were consumed.
  size_t Feed(std::string_view data);

  State state() const { return state_; }
  RequestError error() const { return error_; }
  // Bytes consumed since Reset.
  size_t consumed() const { return consumed_; }
  // Bytes of memory the head held so far takes (its buffer's capacity).
  size_t heldBytes() const { return req_.head_.capacity(); }
  // Gives the head room for the whole limit now, so that it never grows
  // (or moves) again while this request is read.
  void ReserveLimit() { req_.head_.reserve(max_); }
  // REQUIRES: state() == kDone.
  Request& request() { return req_; }

 private:
  struct FieldCounts;

  void completeLine();
  bool parseRequestLine(size_t len);
  // The steps after the empty line, in order.
  bool finishHead();
  FieldCounts countFields();
  RequestError frameBody(FieldCounts& c);
  RequestError checkVersion(const FieldCounts& c);
  RequestError checkHost(const FieldCounts& c) const;
  RequestError checkFields(const FieldCounts& c) const;
  void noteConnection(const FieldCounts& c);
  Request::Span spanOf(std::string_view v) const;
  void fail(RequestError e);

  size_t max_;
  Request req_;
  State state_ = State::kReading;
  RequestError error_ = RequestError::kNone;
  size_t consumed_ = 0;
  int skip_ = 0;
  size_t lineStart_ = 0;
  size_t prevLineStart_ = 0;
  bool haveRequestLine_ = false;
  bool haveFields_ = false;
};

}  // namespace moatline::http
