#pragma once

// RESP2 / RESP3 codec: a command writer and an incremental reply reader.
// Pure: bytes in, values out; standard library only, no sockets.
//
// The reader is fed bytes as they arrive and pulled for whole values (the
// hiredis model). It is built to face a hostile or broken server: declared
// lengths and element counts are never trusted for allocation, and lengths,
// counts and nesting beyond the limits are a protocol error, not an
// allocation. A protocol error is sticky: the reader is finished and the
// connection must be closed, never resynchronised.
//
// Not thread-safe; one reader per connection.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/error.h"

namespace moatline::resp {

enum class Type {
  SimpleString,    // +OK
  SimpleError,     // -ERR ...
  Integer,         // :1
  BulkString,      // $3 foo
  Array,           // *2 ...
  Null,            // _ , $-1, *-1
  Boolean,         // #t / #f
  Double,          // ,1.5
  BigNumber,       // (1234...
  BulkError,       // !len ...
  VerbatimString,  // =len txt:...
  Map,             // %n key value ...
  Set,             // ~n ...
  Push,            // >n ...
};

struct Value {
  Type type = Type::Null;
  // SimpleString, SimpleError, BulkString, BulkError, VerbatimString (the
  // text after "fmt:"), BigNumber (its digits), Double (its text as sent).
  std::string str;
  // VerbatimString: the three-letter format ("txt", "mkd").
  std::string format;
  // Integer; Boolean as 0 or 1.
  int64_t integer = 0;
  // Double.
  double dbl = 0;
  // Array, Set, Push: the elements. Map: keys and values alternating.
  std::vector<Value> elements;
  // Attributes sent before this value (RESP3 "|"), keys and values
  // alternating; empty when none.
  std::vector<Value> attributes;

  // An error reply (simple or bulk error): a reply value, not a transport failure.
  bool IsError() const { return type == Type::SimpleError || type == Type::BulkError; }
  bool IsString() const {
    return type == Type::SimpleString || type == Type::BulkString || type == Type::VerbatimString;
  }
  bool IsAggregate() const {
    return type == Type::Array || type == Type::Set || type == Type::Push || type == Type::Map;
  }
};

// Classification of reader failures.
enum class Errc {
  kProtocol = 1,  // bytes that are not RESP: unknown type byte, bad digits, missing CRLF
  kTooLarge,      // a length, count or line above the reader's limits
  kTooDeep,       // aggregates nested deeper than the limit
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// Limits of one reader. A value nested N deep also costs N levels of
// recursion when it is copied, destroyed or printed, so maxDepth stays small.
struct Limits {
  // Longest bulk string, bulk error or verbatim string (the server's own
  // default proto-max-bulk-len).
  int64_t maxBulkLength = 512LL * 1024 * 1024;
  // Most elements of one aggregate (a map counts keys and values).
  int64_t maxElements = 1LL << 32;
  // Deepest nesting of aggregates.
  int maxDepth = 64;
  // Longest simple line (+, -, :, ",", "(", "#", "_" and headers), counted
  // without its type byte and CRLF.
  size_t maxLineLength = 64 * 1024;
  // Most that one top-level value may cost while it is read: the bytes of
  // its strings plus kValueCost for every value inside an aggregate, which
  // is what a flood of small elements ("*4294967295" and then "_\r\n"...)
  // costs in memory. Unlimited by default.
  int64_t maxValueCost = INT64_MAX;
};

// What one value inside an aggregate costs beside its strings' bytes.
inline constexpr int64_t kValueCost = static_cast<int64_t>(sizeof(Value));

class Reader {
 public:
  explicit Reader(Limits limits = {});

  // Appends bytes received from the server.
  void Feed(std::string_view bytes);

  // The next whole value; std::nullopt when more bytes are needed. After an
  // error every further call returns that same error (code of Errc, text
  // naming the fault) and further bytes fed are dropped.
  //
  // Work is incremental: bytes already parsed are not parsed again on the
  // next call, a bulk string is copied out as its bytes arrive, and memory
  // grows with the bytes received, never with a declared length or count.
  // Attributes ("|") are not values of their own: they land in the
  // `attributes` of the value that follows them at the same level.
  Result<std::optional<Value>> Next();

  // Bytes fed but not yet returned as part of a value, the bytes of a
  // partly received value included.
  size_t Buffered() const;

  // The type of the top-level value that has begun to arrive but is not
  // whole yet (known from its first byte on); std::nullopt when no such
  // value has begun, when only attributes of it have arrived, or after an
  // error.
  std::optional<Type> PendingType() const;

  // True once a protocol error has been returned.
  bool Failed() const;

  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends one command, an array of bulk strings: "*N\r\n$len\r\narg\r\n...".
void AppendCommand(std::string& out, const std::vector<std::string>& args);
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);
std::string Command(std::initializer_list<std::string_view> args);

// A short text form of a value for messages and tests ("OK", "(integer) 1",
// "[a b]"); error replies give their text.
std::string ToString(const Value& v);

// A complete, unambiguous text form for test diagnostics: the type, the
// fields that type uses, attributes, strings quoted with escapes, e.g.
//   array(2)[bulk "a\r\n", |attr(1){simple "ttl": int 3} int 7]
// Two parsed values with equal DebugString are the same value (NaN included).
std::string DebugString(const Value& v);

}  // namespace moatline::resp

namespace std {
template <>
struct is_error_code_enum<moatline::resp::Errc> : true_type {};
}  // namespace std
