/*
 * Feeds request bodies to BodyReader and compares its final state, the raw bytes it consumed and
 * the data bytes it counted. FeedPieces plays the part of the server, and Cases supplies one table
 * that is used twice: first with each body offered whole, then with it cut into pieces, which must
 * not change the outcome. The remaining tests cover the data limit.
 */
#include "platform/http/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moatline::http {
namespace {

using State = BodyReader::State;

// consumed counts framing and data together, while data leaves the framing out:
// "5\r\nhello\r\n0\r\n\r\n" gives 15 and 5.
struct Result {
  State state;
  size_t consumed;
  uint64_t data;
};

// Offers `raw` in pieces cut at `cuts` the way the server does: bytes a
// call did not consume are offered again, with the next piece behind them.
Result FeedPieces(int64_t length, const std::string& raw, const std::vector<size_t>& cuts,
                  uint64_t maxData = UINT64_MAX) {
  // One reader serves all the pieces, since its parsing state has to survive from one Feed call to
  // the next.
  BodyReader body(length);
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  // The full length is always the last end, so callers list only the inner cuts and an empty list
  // offers the input whole.
  ends.push_back(raw.size());
  for (size_t end : ends) {
    if (end < pos) continue;
    // Once the body has ended, failed or reached the limit, nothing more is offered, and pos stays
    // where reading stopped.
    if (body.state() != State::kReading || body.dataRead() >= maxData) break;
    pos += body.Feed(std::string_view(raw).substr(pos, end - pos), maxData);
  }
  return {body.state(), pos, body.dataRead()};
}

// A length of -1 selects the chunked coding; other lengths are declared sizes.
struct Case {
  std::string name;
  int64_t length;
  std::string raw;
  State state;
  size_t consumed;  // npos: everything
  uint64_t data;
};

// Failure rows also pin the stopping place. In a size line or trailer the refused byte is counted,
// so "g" gives 1; after chunk data it is not, so "5\r\nhelloX" gives 8.
std::vector<Case> Cases() {
  const size_t all = std::string::npos;
  // "1;", 4092 fillers and CR LF make a line of exactly 4096 bytes, the longest accepted. One more
  // filler makes the CR byte 4096, where the reader refuses the line.
  std::string longExtension = "1;" + std::string(4092, 'x') + "\r\nx\r\n0\r\n\r\n";
  std::string tooLongExtension = "1;" + std::string(4093, 'x') + "\r\nx\r\n0\r\n\r\n";
  std::string wasteful, tolerable;
  // Each size line costs 4004 bytes against an allowance of 16 + 2 * 1 = 18, leaving 3986 of
  // excess. Four chunks add up to 15944, below the limit of 16384; the fifth brings 19930 and
  // fails at the end of its size line.
  for (int i = 0; i < 5; ++i) wasteful += "1;" + std::string(4000, 'x') + "\r\nx\r\n";
  for (int i = 0; i < 4; ++i) tolerable += "1;" + std::string(4000, 'x') + "\r\nx\r\n";
  // "X: " and the final CR LF CR LF take 7 bytes, so 4096 - 7 fillers fill the trailer limit
  // exactly, and one filler more exceeds it. The leading "0\r\n" is not part of the trailer.
  std::string bigTrailer = "0\r\nX: " + std::string(4096 - 7, 'a') + "\r\n\r\n";
  std::string hugeTrailer = "0\r\nX: " + std::string(4096 - 6, 'a') + "\r\n\r\n";
  return {
      {"fixed", 5, "hello", State::kDone, all, 5},
      {"fixed with what follows", 5, "helloGET", State::kDone, 5, 5},
      {"empty", 0, "GET", State::kDone, 0, 0},
      {"fixed, short", 10, "hello", State::kReading, all, 5},
      {"chunked", -1, "5\r\nhello\r\n0\r\n\r\n", State::kDone, all, 5},
      {"chunked with what follows", -1, "5\r\nhello\r\n0\r\n\r\nGET", State::kDone, 15, 5},
      {"two chunks", -1, "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", State::kDone, all, 5},
      {"extension", -1, "5;a=b\r\nhello\r\n0;x\r\n\r\n", State::kDone, all, 5},
      {"upper-case hex", -1, "A\r\n0123456789\r\n0\r\n\r\n", State::kDone, all, 10},
      {"sixteen digits", -1, "000000000000000a\r\n0123456789\r\n0\r\n\r\n", State::kDone, all, 10},
      {"blanks after the size", -1, "5 \t\r\nhello\r\n0\r\n\r\n", State::kDone, all, 5},
      {"blanks after an extension", -1, "5;x \r\nhello\r\n0\r\n\r\n", State::kDone, all, 5},
      {"trailer", -1, "0\r\nX: y\r\n\r\n", State::kDone, all, 0},
      {"trailer continued", -1, "0\r\nX: y\r\n z\r\n\r\n", State::kDone, all, 0},
      {"trailer of 4096 bytes", -1, bigTrailer, State::kDone, all, 0},
      {"long extension", -1, longExtension, State::kDone, all, 1},
      {"tolerable overhead", -1, tolerable + "0\r\n\r\n", State::kDone, all, 4},
      {"incomplete size line", -1, "5", State::kReading, all, 0},
      {"incomplete data", -1, "5\r\nhel", State::kReading, all, 3},
      {"incomplete trailer", -1, "5\r\nhello\r\n0\r\nX: y\r\n", State::kReading, all, 5},

      {"blank before an extension", -1, "5 ;x\r\nhello\r\n", State::kFailed, 3, 0},
      {"blank before the size", -1, " 5\r\nhello\r\n", State::kFailed, 2, 0},
      {"blank inside the size", -1, "5 5\r\n", State::kFailed, 3, 0},
      {"bare LF after the size", -1, "5\nhello\r\n", State::kFailed, 2, 0},
      {"CR inside the size line", -1, "5\r\r\n", State::kFailed, 3, 0},
      {"bare LF after data", -1, "5\r\nhello\n0\r\n\r\n", State::kFailed, 8, 5},
      {"extra data", -1, "5\r\nhelloX\r\n", State::kFailed, 8, 5},
      {"empty size", -1, "\r\n", State::kFailed, 2, 0},
      {"extension without size", -1, ";x\r\n", State::kFailed, 4, 0},
      {"not hex", -1, "g\r\n", State::kFailed, 1, 0},
      {"seventeen digits", -1, "0000000000000000a\r\n", State::kFailed, 17, 0},
      {"size line too long", -1, tooLongExtension, State::kFailed, 4096, 0},
      {"too much overhead", -1, wasteful + "0\r\n\r\n", State::kFailed, 4 * 4007 + 4004, 4},
      {"trailer starting with a blank", -1, "0\r\n y\r\n\r\n", State::kFailed, 7, 0},
      {"trailer field without colon", -1, "0\r\nXy\r\n\r\n", State::kFailed, 7, 0},
      {"trailer ending in bare LFs", -1, "0\r\nX: y\n\n", State::kFailed, 9, 0},
      {"empty trailer with bare LF", -1, "0\r\n\n", State::kFailed, 4, 0},
      {"trailer of 4097 bytes", -1, hugeTrailer, State::kFailed, 3 + 4097, 0},
  };
}

TEST(BodyReader, ReadsBodiesAndRefusesMalformedChunks) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Result r = FeedPieces(c.length, c.raw, {});
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.consumed, c.consumed == std::string::npos ? c.raw.size() : c.consumed);
    EXPECT_EQ(r.data, c.data);
  }
}

// A cut may fall inside a size line, between CR and LF or within the trailer, so this checks that
// the reader keeps enough state to resume at any byte.
TEST(BodyReader, GivesTheSameResultForInputSplitAtEveryIndex) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Result whole = FeedPieces(c.length, c.raw, {});
    // The long cases are split at every index near their ends and edges.
    for (size_t i = 0; i <= c.raw.size(); ++i) {
      // Long inputs get the first 51 and last 51 cut positions, and only multiples of 97 between
      // them, to keep the number of full passes down.
      if (c.raw.size() > 200 && i > 50 && i + 50 < c.raw.size() && i % 97 != 0) continue;
      SCOPED_TRACE("split at " + std::to_string(i));
      Result split = FeedPieces(c.length, c.raw, {i});
      EXPECT_EQ(split.state, whole.state);
      EXPECT_EQ(split.consumed, whole.consumed);
      EXPECT_EQ(split.data, whole.data);
    }
    // Short inputs are also fed one byte per call, so no step can count on seeing two bytes
    // together.
    if (c.raw.size() <= 200) {
      std::vector<size_t> everyByte;
      for (size_t i = 1; i < c.raw.size(); ++i) everyByte.push_back(i);
      Result bytes = FeedPieces(c.length, c.raw, everyByte);
      EXPECT_EQ(bytes.state, whole.state);
      EXPECT_EQ(bytes.consumed, whole.consumed);
    }
  }
}

TEST(BodyReader, StopsAtTheDataLimit) {
  Result chunked = FeedPieces(-1, "a\r\n0123456789\r\n0\r\n\r\n", {}, 4);
  EXPECT_EQ(chunked.state, State::kReading);
  // The limit covers data only: the 3 bytes of "a\r\n" are consumed on top of the 4 data bytes.
  // Six bytes of the chunk are still due, hence kReading.
  EXPECT_EQ(chunked.consumed, 3u + 4u);
  EXPECT_EQ(chunked.data, 4u);
  Result fixed = FeedPieces(10, "0123456789", {}, 4);
  EXPECT_EQ(fixed.consumed, 4u);
  EXPECT_EQ(fixed.data, 4u);
  // Reaching the limit exactly at the body's end still counts as reaching it.
  Result exact = FeedPieces(4, "0123", {}, 4);
  EXPECT_EQ(exact.data, 4u);
  EXPECT_EQ(exact.state, State::kDone);
}

TEST(BodyReader, ChunkOfTheLargestSizeIsReadUpToTheLimit) {
  // Sixteen f digits make the largest 64-bit size. Twice that would wrap, so the reader caps the
  // overhead allowance instead, and the chunk is then read as usual until the limit of 50 stops
  // it.
  Result r = FeedPieces(-1, "ffffffffffffffff\r\n" + std::string(100, 'x'), {}, 50);
  EXPECT_EQ(r.state, State::kReading);
  EXPECT_EQ(r.data, 50u);
}

}  // namespace
}  // namespace moatline::http
