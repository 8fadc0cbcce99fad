#include "platform/resp/resp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace moatline::resp {
namespace {

using namespace std::string_literals;

// What a reader gave back for a whole stream: every value, then the error
// that ended it (empty when the stream ended cleanly between values).
struct Outcome {
  std::vector<std::string> values;
  std::string error;
  std::error_code code;
  size_t buffered = 0;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{";
  for (const auto& v : o.values) os << "\n  " << v;
  return os << "\n  error: " << o.error << " buffered: " << o.buffered << "}";
}

// Pulls every value available now.
void Drain(Reader& r, Outcome& out) {
  for (int guard = 0; guard < 1000000; ++guard) {
    auto next = r.Next();
    if (!next.ok()) {
      out.error = next.error().Message();
      out.code = next.error().Code();
      return;
    }
    if (!next.value()) return;
    out.values.push_back(DebugString(*next.value()));
  }
  ADD_FAILURE() << "reader never ran dry";
}

// Feeds `wire` in the given pieces, pulling after each.
Outcome ReadPieces(const std::vector<std::string_view>& pieces, Limits limits = {}) {
  Reader r(limits);
  Outcome out;
  for (auto p : pieces) {
    r.Feed(p);
    if (out.code) break;
    Drain(r, out);
  }
  out.buffered = out.code ? 0 : r.Buffered();
  return out;
}

Outcome ReadWhole(std::string_view wire, Limits limits = {}) { return ReadPieces({wire}, limits); }

struct ValueCase {
  const char* name;
  std::string wire;
  std::string want;
};

const std::vector<ValueCase>& ValueCases() {
  static const std::vector<ValueCase> cases = {
      {"simple string", "+OK\r\n", R"(simple "OK")"},
      {"empty simple string", "+\r\n", R"(simple "")"},
      {"simple string with blanks", "+hello world\r\n", R"(simple "hello world")"},
      {"simple error", "-ERR unknown command 'foo'\r\n", R"(error "ERR unknown command 'foo'")"},
      {"integer", ":1\r\n", "int 1"},
      {"negative integer", ":-42\r\n", "int -42"},
      {"integer with plus", ":+7\r\n", "int 7"},
      {"zero", ":0\r\n", "int 0"},
      {"largest integer", ":9223372036854775807\r\n", "int 9223372036854775807"},
      {"smallest integer", ":-9223372036854775808\r\n", "int -9223372036854775808"},
      {"bulk string", "$3\r\nfoo\r\n", R"(bulk "foo")"},
      {"empty bulk string", "$0\r\n\r\n", R"(bulk "")"},
      {"binary bulk string", "$7\r\na\r\n\0b\xff\n\r\n"s, R"(bulk "a\r\n\x00b\xff\n")"},
      {"null bulk string", "$-1\r\n", "null"},
      {"null array", "*-1\r\n", "null"},
      {"null", "_\r\n", "null"},
      {"array", "*2\r\n$1\r\na\r\n:2\r\n", R"(array(2)[bulk "a", int 2])"},
      {"empty array", "*0\r\n", "array(0)[]"},
      {"nested arrays", "*2\r\n*1\r\n+x\r\n*0\r\n",
       R"(array(2)[array(1)[simple "x"], array(0)[]])"},
      {"nulls inside an array", "*3\r\n$-1\r\n_\r\n*-1\r\n", "array(3)[null, null, null]"},
      {"true", "#t\r\n", "bool true"},
      {"false", "#f\r\n", "bool false"},
      {"double", ",1.5\r\n", R"(double "1.5" 1.5)"},
      {"integral double", ",3\r\n", R"(double "3" 3)"},
      {"double with exponent", ",1.25e-1\r\n", R"(double "1.25e-1" 0.125)"},
      {"double with capital exponent", ",2E3\r\n", R"(double "2E3" 2000)"},
      {"double with plus", ",+2.5\r\n", R"(double "+2.5" 2.5)"},
      {"negative zero", ",-0\r\n", R"(double "-0" -0)"},
      {"infinity", ",inf\r\n", R"(double "inf" inf)"},
      {"negative infinity", ",-inf\r\n", R"(double "-inf" -inf)"},
      {"not a number", ",nan\r\n", R"(double "nan" nan)"},
      {"double beyond range", ",1e400\r\n", R"(double "1e400" inf)"},
      {"double below range", ",-1e-400\r\n", R"(double "-1e-400" -0)"},
      {"big number", "(3492890328409238509324850943850943825024385\r\n",
       R"(bignum "3492890328409238509324850943850943825024385")"},
      {"negative big number", "(-1\r\n", R"(bignum "-1")"},
      {"bulk error", "!21\r\nSYNTAX invalid syntax\r\n", R"(bulkerror "SYNTAX invalid syntax")"},
      {"verbatim string", "=15\r\ntxt:Some string\r\n", R"(verbatim "txt" "Some string")"},
      {"empty verbatim string", "=4\r\nmkd:\r\n", R"(verbatim "mkd" "")"},
      {"verbatim string with CRLF", "=6\r\ntxt:\r\n\r\n", R"(verbatim "txt" "\r\n")"},
      {"map", "%2\r\n+first\r\n:1\r\n+second\r\n:2\r\n",
       R"(map(2){simple "first": int 1, simple "second": int 2})"},
      {"empty map", "%0\r\n", "map(0){}"},
      {"set", "~2\r\n+a\r\n#f\r\n", R"(set(2)[simple "a", bool false])"},
      {"push", ">3\r\n$7\r\nmessage\r\n$9\r\nblackhole\r\n$11\r\n203.0.113.7\r\n",
       R"(push(3)[bulk "message", bulk "blackhole", bulk "203.0.113.7"])"},
      {"push holding a map", ">2\r\n+x\r\n%1\r\n:1\r\n*1\r\n_\r\n",
       R"(push(2)[simple "x", map(1){int 1: array(1)[null]}])"},
      {"attribute before a value", "|1\r\n+ttl\r\n:3600\r\n+OK\r\n",
       R"(|attr(1){simple "ttl": int 3600} simple "OK")"},
      {"attribute inside an array", "*2\r\n:1\r\n|1\r\n+hit\r\n#t\r\n:2\r\n",
       R"(array(2)[int 1, |attr(1){simple "hit": bool true} int 2])"},
      {"attribute before an aggregate", "|1\r\n+k\r\n+v\r\n*1\r\n+x\r\n",
       R"(|attr(1){simple "k": simple "v"} array(1)[simple "x"])"},
      {"two attributes merge", "|1\r\n+a\r\n:1\r\n|1\r\n+b\r\n:2\r\n_\r\n",
       R"(|attr(2){simple "a": int 1, simple "b": int 2} null)"},
      {"empty attribute", "|0\r\n+OK\r\n", R"(simple "OK")"},
      {"attribute on an attribute's value", "|1\r\n+k\r\n|1\r\n+k2\r\n+v2\r\n+v\r\n+OK\r\n",
       R"(|attr(1){simple "k": |attr(1){simple "k2": simple "v2"} simple "v"} simple "OK")"},
      {"attribute before a null bulk", "|1\r\n+a\r\n+b\r\n$-1\r\n",
       R"(|attr(1){simple "a": simple "b"} null)"},
  };
  return cases;
}

TEST(Reader, ParsesEveryType) {
  for (const auto& c : ValueCases()) {
    SCOPED_TRACE(c.name);
    Outcome got = ReadWhole(c.wire);
    Outcome want{{c.want}, "", {}, 0};
    EXPECT_EQ(got, want);
  }
}

TEST(Reader, FillsTheFieldsOfEachType) {
  Reader r;
  r.Feed(":-5\r\n#t\r\n,2.5\r\n=8\r\nmkd:abcd\r\n%1\r\n+k\r\n+v\r\n-ERR x\r\n!3\r\nE y\r\n+OK\r\n");
  auto next = [&r] {
    auto v = r.Next();
    EXPECT_TRUE(v.ok());
    EXPECT_TRUE(v.value().has_value());
    return std::move(v).value().value_or(Value{});
  };
  Value v = next();
  EXPECT_EQ(v.type, Type::Integer);
  EXPECT_EQ(v.integer, -5);
  v = next();
  EXPECT_EQ(v.type, Type::Boolean);
  EXPECT_EQ(v.integer, 1);
  v = next();
  EXPECT_EQ(v.type, Type::Double);
  EXPECT_EQ(v.dbl, 2.5);
  EXPECT_EQ(v.str, "2.5");
  v = next();
  EXPECT_EQ(v.type, Type::VerbatimString);
  EXPECT_EQ(v.format, "mkd");
  EXPECT_EQ(v.str, "abcd");
  EXPECT_TRUE(v.IsString());
  v = next();
  EXPECT_EQ(v.type, Type::Map);
  EXPECT_TRUE(v.IsAggregate());
  ASSERT_EQ(v.elements.size(), 2u);
  EXPECT_EQ(v.elements[0].str, "k");
  EXPECT_EQ(v.elements[1].str, "v");
  v = next();
  EXPECT_TRUE(v.IsError());
  EXPECT_EQ(v.str, "ERR x");
  v = next();
  EXPECT_TRUE(v.IsError());
  EXPECT_EQ(v.type, Type::BulkError);
  v = next();
  EXPECT_FALSE(v.IsError());
  EXPECT_TRUE(v.IsString());
  auto end = r.Next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

TEST(Reader, NanDoubleIsNan) {
  Reader r;
  r.Feed(",nan\r\n");
  auto v = r.Next();
  ASSERT_TRUE(v.ok() && v.value());
  EXPECT_TRUE(std::isnan(v.value()->dbl));
}

// All value cases back to back, as a pipelining server sends them.
std::string Stream(std::vector<std::string>* want) {
  std::string wire;
  for (const auto& c : ValueCases()) {
    wire += c.wire;
    want->push_back(c.want);
  }
  return wire;
}

TEST(Reader, PipelinedValuesComeBackInOrder) {
  std::vector<std::string> want;
  std::string wire = Stream(&want);
  Outcome got = ReadWhole(wire);
  EXPECT_EQ(got, (Outcome{want, "", {}, 0}));
}

TEST(Reader, StreamSplitAtEveryIndexParsesIdentically) {
  std::vector<std::string> want;
  std::string wire = Stream(&want);
  const Outcome expected{want, "", {}, 0};
  std::string_view w = wire;
  for (size_t i = 0; i <= w.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ReadPieces({w.substr(0, i), w.substr(i)}), expected);
  }
}

TEST(Reader, EachValueSplitAtEveryPairOfIndexesParsesIdentically) {
  for (const auto& c : ValueCases()) {
    SCOPED_TRACE(c.name);
    std::string_view w = c.wire;
    const Outcome expected{{c.want}, "", {}, 0};
    for (size_t i = 0; i <= w.size(); ++i) {
      for (size_t j = i; j <= w.size(); ++j) {
        SCOPED_TRACE(testing::Message() << i << "," << j);
        ASSERT_EQ(ReadPieces({w.substr(0, i), w.substr(i, j - i), w.substr(j)}), expected);
      }
    }
  }
}

TEST(Reader, StreamFedByteByByteOrInRandomPiecesParsesIdentically) {
  std::vector<std::string> want;
  std::string wire = Stream(&want);
  const Outcome expected{want, "", {}, 0};
  std::string_view w = wire;
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < w.size(); ++i) bytes.push_back(w.substr(i, 1));
  EXPECT_EQ(ReadPieces(bytes), expected);

  std::mt19937 rng(1621);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < w.size();) {
      size_t n = std::uniform_int_distribution<size_t>(0, 40)(rng);
      pieces.push_back(w.substr(at, n));
      at += std::min(n, w.size() - at);
    }
    EXPECT_EQ(ReadPieces(pieces), expected);
  }
}

TEST(Reader, ManySmallPipelinedRepliesInOneFeed) {
  std::string wire;
  const int n = 20000;
  for (int i = 0; i < n; ++i) wire += i % 2 ? "+PONG\r\n" : ":" + std::to_string(i) + "\r\n";
  Reader r;
  r.Feed(wire);
  for (int i = 0; i < n; ++i) {
    auto v = r.Next();
    ASSERT_TRUE(v.ok() && v.value()) << i;
    if (i % 2) {
      ASSERT_EQ(v.value()->str, "PONG");
    } else {
      ASSERT_EQ(v.value()->integer, i);
    }
  }
  auto end = r.Next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(Reader, LargeBulkStringArrivingInSmallPieces) {
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string wire = "$" + std::to_string(data.size()) + "\r\n" + data + "\r\n+OK\r\n";
  Reader r;
  size_t fed = 0;
  std::optional<Value> got;
  while (fed < wire.size() && !got) {
    size_t n = std::min<size_t>(1000, wire.size() - fed);
    r.Feed(std::string_view(wire).substr(fed, n));
    fed += n;
    auto v = r.Next();
    ASSERT_TRUE(v.ok());
    got = std::move(v).value();
    if (!got) {
      ASSERT_EQ(r.Buffered(), fed);
    }
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, Type::BulkString);
  EXPECT_TRUE(got->str == data);
  // The rest of the last piece is the next reply.
  r.Feed(std::string_view(wire).substr(fed));
  auto ok = r.Next();
  ASSERT_TRUE(ok.ok() && ok.value());
  EXPECT_EQ(ok.value()->str, "OK");
}

TEST(Reader, LargeArrayArrivingInSmallPieces) {
  const int n = 100000;
  std::string wire = "*" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) wire += "$5\r\nv" + Sprintf("%04d", i % 10000) + "\r\n";
  Reader r;
  std::optional<Value> got;
  for (size_t fed = 0; fed < wire.size();) {
    size_t k = std::min<size_t>(777, wire.size() - fed);
    r.Feed(std::string_view(wire).substr(fed, k));
    fed += k;
    auto v = r.Next();
    ASSERT_TRUE(v.ok());
    if (v.value()) {
      got = std::move(v).value();
      ASSERT_EQ(fed, wire.size());
    }
  }
  ASSERT_TRUE(got);
  ASSERT_EQ(got->elements.size(), static_cast<size_t>(n));
  EXPECT_EQ(got->elements[12345].str, "v2345");
}

TEST(Reader, BufferedCountsBytesNotYetReturned) {
  Reader r;
  EXPECT_EQ(r.Buffered(), 0u);
  r.Feed("+OK\r\n*2\r\n+a\r\n$5\r\nhel");
  auto v = r.Next();
  ASSERT_TRUE(v.ok() && v.value());
  EXPECT_EQ(r.Buffered(), 15u);
  v = r.Next();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.value());
  EXPECT_EQ(r.Buffered(), 15u);
  r.Feed("lo\r\n:1");
  v = r.Next();
  ASSERT_TRUE(v.ok() && v.value());
  EXPECT_EQ(ToString(*v.value()), "[a hello]");
  EXPECT_EQ(r.Buffered(), 2u);
}

struct ErrorCase {
  const char* name;
  std::string wire;
  Errc code;
  std::string text;
  Limits limits = {};
};

Limits Small() {
  Limits l;
  l.maxBulkLength = 3;
  l.maxElements = 4;
  l.maxDepth = 2;
  l.maxLineLength = 5;
  return l;
}

const std::vector<ErrorCase>& ErrorCases() {
  static const std::vector<ErrorCase> cases = {
      {"unknown type byte", "?x\r\n", Errc::kProtocol, "RESP unknown type byte 0x3f"},
      {"inline text", "hello\r\n", Errc::kProtocol, "RESP unknown type byte 0x68"},
      {"empty line", "\r\n", Errc::kProtocol, "RESP unknown type byte 0x0d"},
      {"NUL type byte", "\0"s, Errc::kProtocol, "RESP unknown type byte 0x00"},
      {"integer with a letter", ":12a\r\n", Errc::kProtocol, R"(RESP invalid integer "12a")"},
      {"empty integer", ":\r\n", Errc::kProtocol, R"(RESP invalid integer "")"},
      {"sign alone", ":-\r\n", Errc::kProtocol, R"(RESP invalid integer "-")"},
      {"integer with a blank", ": 1\r\n", Errc::kProtocol, R"(RESP invalid integer " 1")"},
      {"integer above int64", ":9223372036854775808\r\n", Errc::kProtocol,
       R"(RESP invalid integer "9223372036854775808")"},
      {"integer below int64", ":-9223372036854775809\r\n", Errc::kProtocol,
       R"(RESP invalid integer "-9223372036854775809")"},
      {"LF without CR", "+OK\n", Errc::kProtocol, R"(RESP line ends in LF without CR: "+OK\n")"},
      {"CR without LF", "+O\rK\r\n", Errc::kProtocol, R"(RESP line has CR without LF: "+O\rK")"},
      {"bulk data too long", "$3\r\nfooX\r\n", Errc::kProtocol,
       "RESP bulk data not followed by CRLF"},
      {"bulk data without LF", "$3\r\nfoo\rX", Errc::kProtocol,
       "RESP bulk data not followed by CRLF"},
      {"negative bulk length", "$-2\r\n", Errc::kProtocol,
       R"(RESP invalid length after '$': "-2")"},
      {"negative array count", "*-2\r\n", Errc::kProtocol,
       R"(RESP invalid length after '*': "-2")"},
      {"null map", "%-1\r\n", Errc::kProtocol, R"(RESP invalid length after '%': "-1")"},
      {"null set", "~-1\r\n", Errc::kProtocol, R"(RESP invalid length after '~': "-1")"},
      {"null push", ">-1\r\n", Errc::kProtocol, R"(RESP invalid length after '>': "-1")"},
      {"null attribute", "|-1\r\n", Errc::kProtocol, R"(RESP invalid length after '|': "-1")"},
      {"null bulk error", "!-1\r\n", Errc::kProtocol, R"(RESP invalid length after '!': "-1")"},
      {"null verbatim", "=-1\r\n", Errc::kProtocol, R"(RESP invalid length after '=': "-1")"},
      {"letters as length", "$abc\r\n", Errc::kProtocol, R"(RESP invalid length after '$': "abc")"},
      {"empty length", "$\r\n", Errc::kProtocol, R"(RESP invalid length after '$': "")"},
      {"length with plus", "$+3\r\nfoo\r\n", Errc::kProtocol,
       R"(RESP invalid length after '$': "+3")"},
      {"length with blank", "* 1\r\n", Errc::kProtocol, R"(RESP invalid length after '*': " 1")"},
      {"count with trailing letter", "*1x\r\n", Errc::kProtocol,
       R"(RESP invalid length after '*': "1x")"},
      {"length beyond int64", "$99999999999999999999\r\n", Errc::kTooLarge,
       R"(RESP length after '$' out of range: "99999999999999999999")"},
      {"bulk above the default limit", "$536870913\r\n", Errc::kTooLarge,
       "RESP bulk length 536870913 above the limit of 536870912"},
      {"array above the default limit", "*4294967297\r\n", Errc::kTooLarge,
       "RESP aggregate of 4294967297 elements above the limit of 4294967296 elements"},
      {"map above the default limit", "%2147483649\r\n", Errc::kTooLarge,
       "RESP aggregate of 2147483649 pairs above the limit of 4294967296 elements"},
      {"bulk above a small limit", "$4\r\nabcd\r\n", Errc::kTooLarge,
       "RESP bulk length 4 above the limit of 3", Small()},
      {"bulk error above a small limit", "!4\r\nabcd\r\n", Errc::kTooLarge,
       "RESP bulk length 4 above the limit of 3", Small()},
      {"array above a small limit", "*5\r\n", Errc::kTooLarge,
       "RESP aggregate of 5 elements above the limit of 4 elements", Small()},
      {"map above a small limit", "%3\r\n", Errc::kTooLarge,
       "RESP aggregate of 3 pairs above the limit of 4 elements", Small()},
      {"attribute above a small limit", "|3\r\n", Errc::kTooLarge,
       "RESP aggregate of 3 pairs above the limit of 4 elements", Small()},
      {"nesting above a small limit", "*1\r\n*1\r\n*1\r\n:1\r\n", Errc::kTooDeep,
       "RESP aggregates nested deeper than 2", Small()},
      {"attribute nesting counts", "*1\r\n|1\r\n*1\r\n", Errc::kTooDeep,
       "RESP aggregates nested deeper than 2", Small()},
      {"line above a small limit", "+hello!\r\n", Errc::kTooLarge, "RESP line longer than 5 bytes",
       Small()},
      {"unterminated line above a small limit", "+helloooooooo", Errc::kTooLarge,
       "RESP line longer than 5 bytes", Small()},
      {"null with text", "_x\r\n", Errc::kProtocol, R"(RESP invalid null "x")"},
      {"boolean other than t or f", "#x\r\n", Errc::kProtocol, R"(RESP invalid boolean "x")"},
      {"boolean too long", "#tt\r\n", Errc::kProtocol, R"(RESP invalid boolean "tt")"},
      {"empty boolean", "#\r\n", Errc::kProtocol, R"(RESP invalid boolean "")"},
      {"double word", ",abc\r\n", Errc::kProtocol, R"(RESP invalid double "abc")"},
      {"empty double", ",\r\n", Errc::kProtocol, R"(RESP invalid double "")"},
      {"double with trailing letter", ",1.5x\r\n", Errc::kProtocol,
       R"(RESP invalid double "1.5x")"},
      {"double with two signs", ",+-1\r\n", Errc::kProtocol, R"(RESP invalid double "+-1")"},
      {"hexadecimal double", ",0x10\r\n", Errc::kProtocol, R"(RESP invalid double "0x10")"},
      {"big number with letter", "(12a\r\n", Errc::kProtocol, R"(RESP invalid big number "12a")"},
      {"empty big number", "(\r\n", Errc::kProtocol, R"(RESP invalid big number "")"},
      {"verbatim shorter than its format", "=3\r\ntxt\r\n", Errc::kProtocol,
       R"(RESP verbatim string without format: "txt")"},
      {"verbatim without colon", "=5\r\ntxt-x\r\n", Errc::kProtocol,
       R"(RESP verbatim string without format: "txt-x")"},
      {"long offending line is cut", ":" + std::string(100, '7') + "x\r\n", Errc::kProtocol,
       "RESP invalid integer \"" + std::string(40, '7') + "\"..."},
  };
  return cases;
}

TEST(Reader, RejectsMalformedInput) {
  for (const auto& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    Outcome got = ReadWhole(c.wire, c.limits);
    EXPECT_TRUE(got.values.empty());
    EXPECT_EQ(got.code, make_error_code(c.code));
    EXPECT_EQ(got.error, c.text);
  }
}

TEST(Reader, MalformedInputSplitAtEveryIndexFailsIdentically) {
  for (const auto& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    std::string wire = "+ok\r\n" + c.wire;
    const Limits limits = c.limits;
    const Outcome expected = ReadWhole(wire, limits);
    ASSERT_EQ(expected.values.size(), 1u);
    ASSERT_TRUE(expected.code);
    std::string_view w = wire;
    for (size_t i = 0; i <= w.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(ReadPieces({w.substr(0, i), w.substr(i)}, limits), expected);
    }
  }
}

TEST(Reader, AcceptsInputAtTheLimits) {
  Limits l = Small();
  Outcome got = ReadWhole(
      "$3\r\nabc\r\n*4\r\n:1\r\n:2\r\n:3\r\n*1\r\n:4\r\n%2\r\n:1\r\n:2\r\n:3\r\n:4\r\n+hello\r\n",
      l);
  EXPECT_EQ(got, (Outcome{{R"(bulk "abc")", "array(4)[int 1, int 2, int 3, array(1)[int 4]]",
                           "map(2){int 1: int 2, int 3: int 4}", R"(simple "hello")"},
                          "",
                          {},
                          0}));
  // Empty and null aggregates open no level, so they fit at the deepest one.
  got = ReadWhole("*1\r\n*2\r\n*0\r\n*-1\r\n", l);
  EXPECT_EQ(got, (Outcome{{"array(1)[array(2)[array(0)[], null]]"}, "", {}, 0}));
}

TEST(Reader, DefaultLimitsStopDeepNesting) {
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "*1\r\n";
  Outcome ok = ReadWhole(deep + ":1\r\n");
  ASSERT_EQ(ok.values.size(), 1u);
  EXPECT_FALSE(ok.code);

  std::string hostile;
  for (int i = 0; i < 1000000; ++i) hostile += "*1\r\n";
  Outcome got = ReadWhole(hostile);
  EXPECT_EQ(got.code, make_error_code(Errc::kTooDeep));
  EXPECT_EQ(got.error, "RESP aggregates nested deeper than 64");
}

TEST(Reader, HugeDeclaredSizesAllocateNothingUpFront) {
  // Each of these is within the default limits; reserving what they declare
  // would need gigabytes, which the sanitizer build refuses.
  for (const char* wire :
       {"$536870912\r\nab", "*4294967296\r\n:1\r\n", "%2147483648\r\n+k\r\n", "~4294967296\r\n",
        ">4294967296\r\n", "|2147483648\r\n", "!536870912\r\n", "=536870912\r\ntxt:"}) {
    SCOPED_TRACE(wire);
    Reader r;
    r.Feed(wire);
    auto v = r.Next();
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v.value());
    EXPECT_EQ(r.Buffered(), strlen(wire));
  }
}

TEST(Reader, ValueCostBoundsElementsAndBytesTogether) {
  Limits l;
  l.maxValueCost = 10 * kValueCost + 16;
  struct Case {
    const char* name;
    std::string wire;
    bool fits;
  };
  std::string nulls;
  for (int i = 0; i < 11; ++i) nulls += "_\r\n";
  const Case cases[] = {
      {"ten elements", "*10\r\n" + nulls.substr(0, 30), true},
      {"eleven elements", "*11\r\n" + nulls, false},
      {"a flood under a huge count", "*4294967295\r\n" + nulls, false},
      {"elements nested", "*2\r\n*9\r\n" + nulls.substr(0, 27) + ":1\r\n", false},
      {"a top-level bulk at the budget", "$" + std::to_string(l.maxValueCost) + "\r\n" +
                                             std::string(l.maxValueCost, 'x') + "\r\n",
       true},
      {"a top-level bulk past it", "$" + std::to_string(l.maxValueCost + 1) + "\r\n" +
                                       std::string(l.maxValueCost + 1, 'x') + "\r\n",
       false},
      {"strings count with their elements",
       "*2\r\n$" + std::to_string(9 * kValueCost) + "\r\n" + std::string(9 * kValueCost, 'y') +
           "\r\n:1\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = ReadWhole(c.wire, l);
    if (c.fits) {
      EXPECT_FALSE(got.code) << got.error;
      EXPECT_EQ(got.values.size(), 1u);
    } else {
      EXPECT_EQ(got.code, make_error_code(Errc::kTooLarge));
      EXPECT_EQ(got.error, "RESP value costs more than " + std::to_string(l.maxValueCost) +
                               " bytes");
    }
  }
  // The budget is per value: many values within it pass one after another.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "*10\r\n" + nulls.substr(0, 30);
  EXPECT_EQ(ReadWhole(many, l).values.size(), 100u);
}

TEST(Reader, ErrorIsSticky) {
  Reader r;
  r.Feed("+OK\r\n$x\r\n+fine\r\n");
  auto first = r.Next();
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_FALSE(r.Failed());
  auto bad = r.Next();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(bad.error().Code(), Errc::kProtocol);
  r.Feed("+more\r\n");
  for (int i = 0; i < 3; ++i) {
    auto again = r.Next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), bad.error().Message());
    EXPECT_EQ(again.error().Code(), bad.error().Code());
  }
}

TEST(Reader, MovedReaderKeepsItsState) {
  Reader a;
  a.Feed("*2\r\n+x\r\n");
  auto v = a.Next();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.value());
  Reader b(std::move(a));
  b.Feed("+y\r\n");
  v = b.Next();
  ASSERT_TRUE(v.ok() && v.value());
  EXPECT_EQ(ToString(*v.value()), "[x y]");
  Reader c;
  c = std::move(b);
  c.Feed(":3\r\n");
  v = c.Next();
  ASSERT_TRUE(v.ok() && v.value());
  EXPECT_EQ(v.value()->integer, 3);
}

TEST(ErrorCategory, NamesAndMessages) {
  EXPECT_STREQ(Category().name(), "resp");
  std::error_code ec = Errc::kTooDeep;
  EXPECT_EQ(ec.category(), Category());
  EXPECT_EQ(ec.message(), "RESP aggregates nested too deep");
  EXPECT_EQ(std::error_code(Errc::kProtocol).message(), "RESP protocol error");
  EXPECT_EQ(std::error_code(Errc::kTooLarge).message(), "RESP length or count above the limit");
}

TEST(Command, GoldenBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"publish", Command({"publish", "blackhole", "203.0.113.7"}),
       "*3\r\n$7\r\npublish\r\n$9\r\nblackhole\r\n$11\r\n203.0.113.7\r\n"},
      {"no arguments", Command({"ping"}), "*1\r\n$4\r\nping\r\n"},
      {"empty argument", Command({"publish", "blackhole", ""}),
       "*3\r\n$7\r\npublish\r\n$9\r\nblackhole\r\n$0\r\n\r\n"},
      {"binary argument", Command({"publish", "c", "a\r\n\0b"s}),
       "*3\r\n$7\r\npublish\r\n$1\r\nc\r\n$5\r\na\r\n\0b\r\n"s},
      {"empty command", Command({}), "*0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Command, AppendAddsToWhatIsThere) {
  std::string out = "x";
  AppendCommand(out, {"hello", "3"});
  std::vector<std::string> args = {"client", "setinfo", "LIB-NAME", "moatline"};
  AppendCommand(out, args);
  EXPECT_EQ(out,
            "x*2\r\n$5\r\nhello\r\n$1\r\n3\r\n"
            "*4\r\n$6\r\nclient\r\n$7\r\nsetinfo\r\n$8\r\nLIB-NAME\r\n$8\r\nmoatline\r\n");
}

TEST(Command, ReaderReadsBackWhatWriterWrote) {
  std::vector<std::string> args = {"set",    std::string(100000, 'z'), "", "\r\n",
                                   "$3\r\n", std::string("\0\xff", 2)};
  for (int i = 0; i < 12; ++i) args.push_back(std::to_string(i));
  std::string wire;
  AppendCommand(wire, args);
  Reader r;
  r.Feed(wire);
  auto v = r.Next();
  ASSERT_TRUE(v.ok() && v.value());
  ASSERT_EQ(v.value()->type, Type::Array);
  ASSERT_EQ(v.value()->elements.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(v.value()->elements[i].type, Type::BulkString);
    EXPECT_TRUE(v.value()->elements[i].str == args[i]) << i;
  }
}

TEST(ToString, ShortForms) {
  struct Case {
    std::string wire;
    std::string want;
  } cases[] = {
      {"+OK\r\n", "OK"},
      {"-ERR wrong\r\n", "ERR wrong"},
      {"!5\r\nERR x\r\n", "ERR x"},
      {":12\r\n", "(integer) 12"},
      {"_\r\n", "(nil)"},
      {"$-1\r\n", "(nil)"},
      {"#t\r\n", "true"},
      {",1.5\r\n", "1.5"},
      {"(123\r\n", "123"},
      {"=7\r\ntxt:abc\r\n", "abc"},
      {"*2\r\n$1\r\na\r\n$1\r\nb\r\n", "[a b]"},
      {">2\r\n+a\r\n*1\r\n:1\r\n", "[a [(integer) 1]]"},
      {"%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n", "{a: (integer) 1, b: (integer) 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Reader r;
    r.Feed(c.wire);
    auto v = r.Next();
    ASSERT_TRUE(v.ok() && v.value());
    EXPECT_EQ(ToString(*v.value()), c.want);
  }
}

}  // namespace
TEST(ReaderTest, PendingTypeNamesTheValueUnderWay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Type> want;
  } cases[] = {
      {"nothing fed", "", std::nullopt},
      {"everything returned", "+OK\r\n", std::nullopt},
      {"half a simple string", "+O", Type::SimpleString},
      {"a type byte alone", ">", Type::Push},
      {"push header only", ">3\r\n", Type::Push},
      {"push inside its elements", ">3\r\n$7\r\nmessage\r\n$3\r\nch", Type::Push},
      {"nested array keeps the outer type", ">2\r\n*2\r\n:1\r\n", Type::Push},
      {"bulk body under way", "$10\r\nabc", Type::BulkString},
      {"map", "%1\r\n+a\r\n", Type::Map},
      {"after a whole value, the next one", "+OK\r\n*2\r\n", Type::Array},
      {"attribute only: no value yet", "|1\r\n+a\r\n", std::nullopt},
      {"attribute whole, value begun", "|1\r\n+a\r\n:1\r\n>1\r\n", Type::Push},
      {"a byte that starts nothing", "?", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.Feed(c.bytes);
    for (;;) {
      auto v = r.Next();
      if (!v.ok() || !v.value()) break;
    }
    EXPECT_EQ(r.PendingType(), c.want);
  }
}

}  // namespace moatline::resp
