#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace moatline::http {

namespace {

constexpr size_t kMaxTrailer = 4096;
constexpr int64_t kMaxExcess = 16 * 1024;

}  // namespace

BodyReader::BodyReader(int64_t contentLength)
    : chunked_(contentLength < 0), step_(chunked_ ? Step::kSizeLine : Step::kData) {
  if (!chunked_) {
    remaining_ = static_cast<uint64_t>(contentLength);
    if (remaining_ == 0) state_ = State::kDone;
  }
}

size_t BodyReader::Feed(std::string_view data, uint64_t maxData) {
  size_t pos = 0;
  while (pos < data.size() && state_ == State::kReading) {
    switch (step_) {
      case Step::kSizeLine:
        pos += feedSizeLine(data.substr(pos));
        break;
      case Step::kData: {
        uint64_t room = maxData > dataRead_ ? maxData - dataRead_ : 0;
        uint64_t take = std::min<uint64_t>({remaining_, data.size() - pos, room});
        if (take == 0) return pos;  // the caller's limit is reached
        pos += take;
        remaining_ -= take;
        dataRead_ += take;
        if (remaining_ == 0) {
          if (chunked_) {
            step_ = Step::kDataEnd;
            endSeen_ = 0;
          } else {
            state_ = State::kDone;
          }
        }
        break;
      }
      case Step::kDataEnd:
        if (data[pos] != (endSeen_ == 0 ? '\r' : '\n')) {
          fail();
          break;
        }
        ++pos;
        if (++endSeen_ == 2) step_ = Step::kSizeLine;
        break;
      case Step::kTrailer:
        pos += feedTrailer(data.substr(pos));
        break;
    }
  }
  return pos;
}

size_t BodyReader::feedSizeLine(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size() && state_ == State::kReading && step_ == Step::kSizeLine) {
    char c = data[pos++];
    if (c == '\n') {
      if (!endSizeLine()) fail();
    } else if (!sizeLineByte(c)) {
      fail();
    }
  }
  return pos;
}

// One byte of a chunk-size line before its LF. The size is the hex number
// before the first ";"; blanks may follow it only when nothing but blanks
// does (they are trimmed from the line's end); a CR only right before the LF.
bool BodyReader::sizeLineByte(char c) {
  if (lineCR_) return false;
  if (++lineLen_ >= 4096) return false;  // no line end within the line limit
  if (c == '\r') {
    lineCR_ = true;
    return true;
  }
  if (extension_) return true;
  if (c == ';') {
    extension_ = true;
    return !blankAfter_;
  }
  if (c == ' ' || c == '\t') {
    blankAfter_ = true;
    return true;
  }
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  if (blankAfter_ || ++digits_ > 16) return false;
  size_ = size_ << 4 | static_cast<uint64_t>(d);
  return true;
}

// The LF of a chunk-size line arrived.
bool BodyReader::endSizeLine() {
  if (!lineCR_ || digits_ == 0) return false;
  // Chunk lines may cost 16 bytes per chunk plus twice its data; the rest
  // accumulates as excess.
  uint64_t n = size_;
  excess_ += static_cast<int64_t>(lineLen_ - 1) + 2;
  uint64_t allowance = 16 + (n > (UINT64_MAX - 16) / 2 ? UINT64_MAX - 16 : 2 * n);
  excess_ =
      static_cast<uint64_t>(excess_) > allowance ? excess_ - static_cast<int64_t>(allowance) : 0;
  if (excess_ > kMaxExcess) return false;
  lineLen_ = 0;
  lineCR_ = false;
  digits_ = 0;
  blankAfter_ = false;
  extension_ = false;
  size_ = 0;
  if (n == 0) {
    step_ = Step::kTrailer;
  } else {
    remaining_ = n;
    step_ = Step::kData;
  }
  return true;
}

// The trailer is read byte by byte: it is short and nothing of it is kept.
size_t BodyReader::feedTrailer(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size() && state_ == State::kReading) {
    char c = data[pos++];
    if (++trailerBytes_ > kMaxTrailer) {
      fail();
      break;
    }
    last4_ = last4_ << 8 | static_cast<unsigned char>(c);
    if (c != '\n') {
      if (trailerLineLen_++ == 0) trailerFirst_ = c;
      if (c == ':') trailerColon_ = true;
      continue;
    }
    bool cr = (last4_ >> 8 & 0xff) == '\r';
    size_t len = trailerLineLen_ - (cr && trailerLineLen_ > 0 ? 1 : 0);
    if (len == 0) {
      // Without fields the trailer is exactly CRLF; with fields it ends in
      // CRLF CRLF.
      bool ok = trailerLines_ == 0 ? trailerBytes_ == 2 && cr : last4_ == 0x0d0a0d0a;
      if (ok) {
        state_ = State::kDone;
      } else {
        fail();
      }
      break;
    }
    bool continuation = trailerFirst_ == ' ' || trailerFirst_ == '\t';
    if (continuation ? trailerLines_ == 0 : !trailerColon_) {
      fail();
      break;
    }
    ++trailerLines_;
    trailerLineLen_ = 0;
    trailerColon_ = false;
  }
  return pos;
}

}  // namespace moatline::http
