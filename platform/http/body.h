#pragma once

// The framing of a request body, read from raw bytes so that the server can
// consume (and discard) a body it does not use and find where the next
// request begins.
//
// A body has a declared length, or the chunked coding:
//
//   chunk-size[;extension] CRLF   hex size, at most 16 digits; the line,
//   data CRLF                     CRLF included, at most 4096 bytes
//   ...
//   0 CRLF
//   [field lines CRLF] CRLF       the trailer: at most 4096 bytes, ending in
//                                 CRLF CRLF; each line needs a colon, a line
//                                 starting with a blank continues the last
//
// Chunk lines end in CRLF only (a bare LF or CR is refused). A sender may
// spend 16 bytes of chunk lines per chunk plus twice the chunk's data; more
// than 16 KiB beyond that allowance is refused. Pure: standard library
// only, no allocation. Thread-compatible.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace moatline::http {

class BodyReader {
 public:
  enum class State {
    kReading,  // more bytes belong to the body
    kDone,     // the body ended; bytes after it were not consumed
    kFailed,   // malformed chunked coding; nothing more is consumed
  };

  // A body of `contentLength` bytes, or a chunked one for -1.
  explicit BodyReader(int64_t contentLength);

  // Consumes body bytes from `data` and returns how many. Stops at the end
  // of the body, at a failure, or once dataRead() reaches `maxData`.
  size_t Feed(std::string_view data, uint64_t maxData);

  State state() const { return state_; }
  // Bytes of body data (framing excluded) consumed so far.
  uint64_t dataRead() const { return dataRead_; }

 private:
  enum class Step { kSizeLine, kData, kDataEnd, kTrailer };

  size_t feedSizeLine(std::string_view data);
  bool sizeLineByte(char c);
  bool endSizeLine();
  size_t feedTrailer(std::string_view data);
  void fail() { state_ = State::kFailed; }

  bool chunked_;
  State state_ = State::kReading;
  Step step_;
  uint64_t remaining_ = 0;  // data bytes left in the body or the chunk
  uint64_t dataRead_ = 0;
  // The chunk-size line, parsed as it arrives.
  size_t lineLen_ = 0;       // bytes before its LF
  bool lineCR_ = false;      // the last byte was CR
  int digits_ = 0;           // hex digits of the size
  bool blankAfter_ = false;  // a blank or tab followed the digits
  bool extension_ = false;   // inside ";extension"
  uint64_t size_ = 0;
  int64_t excess_ = 0;
  int endSeen_ = 0;  // bytes of the CRLF after chunk data seen
  // Trailer state.
  size_t trailerBytes_ = 0;
  size_t trailerLines_ = 0;
  size_t trailerLineLen_ = 0;
  char trailerFirst_ = 0;
  bool trailerColon_ = false;
  uint32_t last4_ = 0;
};

}  // namespace moatline::http
