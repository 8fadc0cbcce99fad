// Feeds arbitrary bytes to the HTTP request reader as a client stream and
// checks:
// - fed whole, in pieces of a size the input chooses, or byte by byte, the
//   reader gives the same outcome (state, error, bytes consumed, request);
// - it never consumes more than offered, nor more than its limit;
// - a complete request's path cleans to a path that cleans to itself, and
//   its answer (plain, or a redirect to the cleaned path) can be built;
// - the bytes after the head, read as the request's body, are consumed
//   within what was offered and the data limit, whole or in pieces alike.
//
// Layout of an input: byte 0 picks the options (bit 0: a small head limit,
// bit 1: after a POST), byte 1 the piece size, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/body.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/target.h"

namespace {

using moatline::http::BodyReader;
using moatline::http::Exchange;
using moatline::http::Request;
using moatline::http::RequestError;
using moatline::http::RequestReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  RequestReader::State state;
  RequestError error;
  size_t consumed;
  std::string request;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Request& r) {
  std::string s(r.Method());
  s += '|';
  s += r.Target();
  s += '|';
  s += r.Path();
  s += '|';
  s += r.RawQuery();
  s += '|';
  s += r.Host();
  s += '|' + std::to_string(r.ContentLength()) + '|' + std::to_string(r.ProtoMajor()) +
       std::to_string(r.ProtoMinor()) + (r.WantsClose() ? "c" : "") +
       (r.WantsHTTP10KeepAlive() ? "k" : "") + (r.IsHTTP2Preface() ? "2" : "") +
       (r.ExpectsContinue() ? "e" : "") + (r.HasUnsupportedExpectation() ? "x" : "");
  r.ForEachField([&](std::string_view n, std::string_view v) {
    s += '\n';
    s += n;
    s += ':';
    s += v;
  });
  return s;
}

// Offers `in` in pieces of `piece` bytes, as a connection does.
Outcome Read(std::string_view in, size_t piece, size_t limit, bool afterPost, Request* out) {
  RequestReader reader(limit);
  reader.Reset(afterPost);
  size_t pos = 0;
  while (pos < in.size() && reader.state() == RequestReader::State::kReading) {
    size_t n = std::min(piece, in.size() - pos);
    size_t took = reader.Feed(in.substr(pos, n));
    Check(took <= n);
    if (reader.state() == RequestReader::State::kReading) Check(took == n);
    pos += took;
  }
  Check(reader.consumed() == pos);
  Check(pos <= limit);
  Outcome o{reader.state(), reader.error(), pos, ""};
  if (o.state == RequestReader::State::kDone) {
    o.request = Describe(reader.request());
    if (out != nullptr) *out = reader.request();
  }
  Check((o.state == RequestReader::State::kFailed) == (o.error != RequestError::kNone));
  return o;
}

// Reads `in` as the body, in pieces, up to `maxData` data bytes.
std::pair<size_t, uint64_t> Body(int64_t length, std::string_view in, size_t piece,
                                 uint64_t maxData) {
  BodyReader body(length);
  size_t pos = 0;
  while (pos < in.size() && body.state() == BodyReader::State::kReading &&
         body.dataRead() < maxData) {
    size_t n = std::min(piece, in.size() - pos);
    size_t took = body.Feed(in.substr(pos, n), maxData);
    Check(took <= n);
    pos += took;
    if (took < n && body.state() == BodyReader::State::kReading) {
      Check(body.dataRead() == maxData);
    }
  }
  Check(body.dataRead() <= maxData);
  return {pos, body.dataRead()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool small = data[0] & 1;
  const bool afterPost = data[0] & 2;
  const size_t piece = 1 + data[1];
  const size_t limit =
      small ? 200 : moatline::http::kMaxHeaderBytes + moatline::http::kHeaderReadAhead;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  Request req;
  Outcome whole = Read(in, in.size() + 1, limit, afterPost, &req);
  Check(Read(in, piece, limit, afterPost, nullptr) == whole);
  if (in.size() <= 4096) Check(Read(in, 1, limit, afterPost, nullptr) == whole);
  if (whole.state != RequestReader::State::kDone) return 0;

  std::string cleaned = moatline::http::CleanPath(req.Path());
  Check(!cleaned.empty() && cleaned[0] == '/');
  Check(moatline::http::CleanPath(cleaned) == cleaned);

  Exchange ex(req);
  if (cleaned != req.Path()) {
    moatline::http::Redirect(req, ex.writer(), cleaned, req.RawQuery(), 301);
  } else {
    ex.writer().WriteHeader(444);
  }
  bool clear = ex.Finish();
  std::string_view rest = in.substr(whole.consumed);
  const uint64_t maxData = 262145;
  auto [consumed, read] = Body(req.ContentLength(), rest, rest.size() + 1, maxData);
  auto [consumedInPieces, readInPieces] = Body(req.ContentLength(), rest, piece, maxData);
  Check(consumed == consumedInPieces && read == readInPieces);
  if (clear) ex.Cleared(Exchange::Clearing::kCleared);
  std::string answer;
  ex.AppendTo(&answer, "Thu, 01 Jan 1970 00:00:00 GMT");
  Check(answer.compare(0, 5, "HTTP/") == 0);
  return 0;
}
