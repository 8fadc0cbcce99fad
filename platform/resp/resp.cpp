#include "platform/resp/resp.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/text.h"

namespace moatline::resp {
namespace {

class CategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "resp"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kProtocol:
        return "RESP protocol error";
      case Errc::kTooLarge:
        return "RESP length or count above the limit";
      case Errc::kTooDeep:
        return "RESP aggregates nested too deep";
    }
    return "RESP error " + std::to_string(c);
  }
};

// At most this much of an offending line goes into an error text.
constexpr size_t kQuoteBytes = 40;

std::string QuoteShort(std::string_view s) {
  if (s.size() <= kQuoteBytes) return Quote(s);
  return Quote(s.substr(0, kQuoteBytes)) + "...";
}

// Decimal digits with an optional sign, into int64 without overflow.
// `plus` allows a leading "+". Returns false on anything else.
bool ParseInt64(std::string_view s, bool plus, int64_t& out) {
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || (plus && s[0] == '+'))) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return false;
    v = -v;
  }
  out = v;
  return true;
}

// RESP3 double: [+|-]digits[.digits][e[+|-]digits], "inf", "-inf", "nan".
bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view body = s;
  if (body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return false;
  }
  // from_chars also takes hexadecimal-free forms such as "infinity" and
  // "nan(...)"; they are harmless spellings of the same values.
  double v = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod gives the correctly signed
    // infinity or zero. The text is known to be a valid number here, so
    // the locale cannot change how much of it strtod takes.
    std::string z(body);
    v = std::strtod(z.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  out = v;
  return true;
}

// Optional sign and at least one digit.
bool IsBigNumber(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsAggregateByte(char c) { return c == '*' || c == '%' || c == '~' || c == '>' || c == '|'; }
bool IsBulkByte(char c) { return c == '$' || c == '!' || c == '='; }
bool IsLineByte(char c) {
  return c == '+' || c == '-' || c == ':' || c == '_' || c == '#' || c == ',' || c == '(';
}

Type AggregateType(char c) {
  switch (c) {
    case '%':
      return Type::Map;
    case '~':
      return Type::Set;
    case '>':
      return Type::Push;
    default:
      return Type::Array;
  }
}

// The type a value's first byte announces; std::nullopt for an attribute
// ("|", which precedes a value) or a byte that starts no value.
std::optional<Type> TypeOfByte(char c) {
  switch (c) {
    case '+': return Type::SimpleString;
    case '-': return Type::SimpleError;
    case ':': return Type::Integer;
    case '$': return Type::BulkString;
    case '*': return Type::Array;
    case '_': return Type::Null;
    case '#': return Type::Boolean;
    case ',': return Type::Double;
    case '(': return Type::BigNumber;
    case '!': return Type::BulkError;
    case '=': return Type::VerbatimString;
    case '%': return Type::Map;
    case '~': return Type::Set;
    case '>': return Type::Push;
    default: return std::nullopt;
  }
}

size_t DecimalSize(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

void AppendDecimal(std::string& out, size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

template <class Args>
void AppendArgs(std::string& out, const Args& args) {
  size_t total = 1 + DecimalSize(args.size()) + 2;
  for (const auto& a : args) total += 1 + DecimalSize(a.size()) + 2 + a.size() + 2;
  out.reserve(out.size() + total);
  out.push_back('*');
  AppendDecimal(out, args.size());
  out.append("\r\n");
  for (const auto& a : args) {
    out.push_back('$');
    AppendDecimal(out, a.size());
    out.append("\r\n");
    out.append(a.data(), a.size());
    out.append("\r\n");
  }
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::SimpleString:
      return "simple";
    case Type::SimpleError:
      return "error";
    case Type::Integer:
      return "int";
    case Type::BulkString:
      return "bulk";
    case Type::Array:
      return "array";
    case Type::Null:
      return "null";
    case Type::Boolean:
      return "bool";
    case Type::Double:
      return "double";
    case Type::BigNumber:
      return "bignum";
    case Type::BulkError:
      return "bulkerror";
    case Type::VerbatimString:
      return "verbatim";
    case Type::Map:
      return "map";
    case Type::Set:
      return "set";
    case Type::Push:
      return "push";
  }
  return "?";
}

void AppendPairs(std::string& out, const std::vector<Value>& kv,
                 void (*each)(std::string&, const Value&)) {
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out += (i % 2 == 1) ? ": " : ", ";
    each(out, kv[i]);
  }
}

void AppendDebug(std::string& out, const Value& v) {
  if (!v.attributes.empty()) {
    out += "|attr(" + std::to_string(v.attributes.size() / 2) + "){";
    AppendPairs(out, v.attributes, AppendDebug);
    out += "} ";
  }
  out += TypeName(v.type);
  switch (v.type) {
    case Type::SimpleString:
    case Type::SimpleError:
    case Type::BulkString:
    case Type::BulkError:
    case Type::BigNumber:
      out += ' ';
      out += Quote(v.str);
      break;
    case Type::VerbatimString:
      out += ' ';
      out += Quote(v.format);
      out += ' ';
      out += Quote(v.str);
      break;
    case Type::Double:
      out += ' ';
      out += Quote(v.str);
      out += Sprintf(" %.17g", v.dbl);
      break;
    case Type::Integer:
      out += ' ';
      out += std::to_string(v.integer);
      break;
    case Type::Boolean:
      out += v.integer ? " true" : " false";
      break;
    case Type::Null:
      break;
    case Type::Map:
      out += "(" + std::to_string(v.elements.size() / 2) + "){";
      AppendPairs(out, v.elements, AppendDebug);
      out += "}";
      break;
    case Type::Array:
    case Type::Set:
    case Type::Push:
      out += "(" + std::to_string(v.elements.size()) + ")[";
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i > 0) out += ", ";
        AppendDebug(out, v.elements[i]);
      }
      out += "]";
      break;
  }
}

void AppendShort(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Integer:
      out += "(integer) " + std::to_string(v.integer);
      return;
    case Type::Null:
      out += "(nil)";
      return;
    case Type::Boolean:
      out += v.integer ? "true" : "false";
      return;
    case Type::Map:
      out += '{';
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i > 0) out += (i % 2 == 1) ? ": " : ", ";
        AppendShort(out, v.elements[i]);
      }
      out += '}';
      return;
    case Type::Array:
    case Type::Set:
    case Type::Push:
      out += '[';
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i > 0) out += ' ';
        AppendShort(out, v.elements[i]);
      }
      out += ']';
      return;
    default:
      out += v.str;
      return;
  }
}

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// The reader is a state machine over a byte buffer; no step recurses.
//
//   buf: [ consumed | unparsed ........................ ]
//          0        pos                                 size
//
// Aggregates under construction sit on an explicit stack (`frames`), each
// with the count of elements still to come. A bulk string whose bytes have
// not all arrived is copied into `body` as they come, so a large reply is
// touched once however it is split. A line whose end has not arrived yet is
// scanned only past the part already scanned (`scanned`). Consumed bytes are
// dropped from the front of `buf` when new bytes are fed.
struct Reader::Impl {
  struct Frame {
    Value value;                 // the aggregate; an attribute map collects its pairs here
    int64_t remaining;           // elements still to come
    bool attribute;              // "|": its pairs go to the next value at this level
    std::vector<Value> pending;  // attributes waiting for the next element
  };

  Limits limits;
  std::string buf;
  size_t pos = 0;
  size_t scanned = 0;   // bytes after pos known to hold no CR or LF
  size_t consumed = 0;  // bytes consumed into the value under construction
  int64_t cost = 0;     // of the values already placed into open aggregates

  // A bulk string, bulk error or verbatim string in progress.
  bool inBody = false;
  char bodyType = 0;
  int64_t bodyLeft = 0;  // data bytes still to come; the CRLF follows
  std::string body;

  std::vector<Frame> frames;
  std::vector<Value> topPending;  // attributes waiting for the next top-level value
  std::optional<Error> error;

  explicit Impl(Limits l) : limits(l) {}

  size_t avail() const { return buf.size() - pos; }
  void advance(size_t n) {
    pos += n;
    consumed += n;
  }

  Error fail(Errc code, std::string text) {
    error.emplace(std::move(text), make_error_code(code));
    // Nothing of a failed stream is used again.
    buf.clear();
    buf.shrink_to_fit();
    pos = 0;
    body.clear();
    frames.clear();
    topPending.clear();
    return *error;
  }

  std::vector<Value>& pendingHere() { return frames.empty() ? topPending : frames.back().pending; }

  // Places a finished value into the aggregate under construction. Returns
  // the value when it completes a top-level value.
  std::optional<Value> complete(Value v) {
    for (;;) {
      if (frames.empty()) {
        cost = 0;
        return v;
      }
      cost += kValueCost + static_cast<int64_t>(v.str.size() + v.format.size());
      if (cost > limits.maxValueCost) {
        fail(Errc::kTooLarge, Sprintf("RESP value costs more than %lld bytes",
                                      static_cast<long long>(limits.maxValueCost)));
        return std::nullopt;
      }
      Frame& f = frames.back();
      f.value.elements.push_back(std::move(v));
      if (--f.remaining > 0) return std::nullopt;
      if (f.attribute) {
        std::vector<Value> attrs = std::move(f.value.elements);
        frames.pop_back();
        std::vector<Value>& into = pendingHere();
        for (auto& a : attrs) into.push_back(std::move(a));
        return std::nullopt;
      }
      v = std::move(f.value);
      frames.pop_back();
    }
  }

  // A value starting at this level takes the attributes sent before it.
  Value start(Type t) {
    Value v;
    v.type = t;
    std::vector<Value>& p = pendingHere();
    if (!p.empty()) {
      v.attributes = std::move(p);
      p.clear();
    }
    return v;
  }

  // Finds the end of the line at pos. Returns its length (without CRLF), or
  // nullopt when it has not fully arrived. Sets `error` on a bad line.
  std::optional<size_t> findLine() {
    const char* base = buf.data() + pos;
    size_t n = avail();
    size_t i = scanned;
    while (i < n && base[i] != '\r' && base[i] != '\n') ++i;
    scanned = i;
    // The type byte does not count toward the line's length.
    if (i > limits.maxLineLength + 1) {
      fail(Errc::kTooLarge, Sprintf("RESP line longer than %zu bytes", limits.maxLineLength));
      return std::nullopt;
    }
    if (i == n) return std::nullopt;
    if (base[i] == '\n') {
      fail(Errc::kProtocol, "RESP line ends in LF without CR: " + QuoteShort({base, i + 1}));
      return std::nullopt;
    }
    if (i + 1 == n) return std::nullopt;
    if (base[i + 1] != '\n') {
      fail(Errc::kProtocol, "RESP line has CR without LF: " + QuoteShort({base, i + 2}));
      return std::nullopt;
    }
    return i;
  }

  // Parses one token (a line, or a piece of a bulk body). Returns a value
  // when one completes at top level; sets `more` when bytes are missing.
  std::optional<Value> step(bool& more) {
    if (inBody) return bodyStep(more);
    if (avail() == 0) {
      more = true;
      return std::nullopt;
    }
    char t = buf[pos];
    if (!IsLineByte(t) && !IsBulkByte(t) && !IsAggregateByte(t)) {
      fail(Errc::kProtocol,
           Sprintf("RESP unknown type byte 0x%02x", static_cast<unsigned char>(t)));
      return std::nullopt;
    }
    std::optional<size_t> len = findLine();
    if (!len) {
      more = !error;
      return std::nullopt;
    }
    std::string_view line(buf.data() + pos + 1, *len - 1);
    size_t total = *len + 2;
    if (IsBulkByte(t)) return bulkHeader(t, line, total, more);
    if (IsAggregateByte(t)) return aggregateHeader(t, line, total);
    return simple(t, line, total);
  }

  std::optional<Value> simple(char t, std::string_view line, size_t total) {
    Value v;
    switch (t) {
      case '+':
        v = start(Type::SimpleString);
        v.str.assign(line);
        break;
      case '-':
        v = start(Type::SimpleError);
        v.str.assign(line);
        break;
      case ':':
        v = start(Type::Integer);
        if (!ParseInt64(line, true, v.integer)) {
          fail(Errc::kProtocol, "RESP invalid integer " + QuoteShort(line));
          return std::nullopt;
        }
        break;
      case '_':
        if (!line.empty()) {
          fail(Errc::kProtocol, "RESP invalid null " + QuoteShort(line));
          return std::nullopt;
        }
        v = start(Type::Null);
        break;
      case '#':
        if (line != "t" && line != "f") {
          fail(Errc::kProtocol, "RESP invalid boolean " + QuoteShort(line));
          return std::nullopt;
        }
        v = start(Type::Boolean);
        v.integer = line == "t" ? 1 : 0;
        break;
      case ',':
        v = start(Type::Double);
        if (!ParseDouble(line, v.dbl)) {
          fail(Errc::kProtocol, "RESP invalid double " + QuoteShort(line));
          return std::nullopt;
        }
        v.str.assign(line);
        break;
      case '(':
        if (!IsBigNumber(line)) {
          fail(Errc::kProtocol, "RESP invalid big number " + QuoteShort(line));
          return std::nullopt;
        }
        v = start(Type::BigNumber);
        v.str.assign(line);
        break;
    }
    advance(total);
    scanned = 0;
    return complete(std::move(v));
  }

  // A declared length or count: digits, or "-1" where `nullable`.
  bool parseCount(char t, std::string_view line, bool nullable, int64_t& n) {
    if (line == "-1" && nullable) {
      n = -1;
      return true;
    }
    bool digits = !line.empty();
    for (char c : line) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
      fail(Errc::kProtocol, Sprintf("RESP invalid length after '%c': ", t) + QuoteShort(line));
      return false;
    }
    if (!ParseInt64(line, false, n)) {
      fail(Errc::kTooLarge, Sprintf("RESP length after '%c' out of range: ", t) + QuoteShort(line));
      return false;
    }
    return true;
  }

  std::optional<Value> bulkHeader(char t, std::string_view line, size_t total, bool& more) {
    int64_t n = 0;
    if (!parseCount(t, line, t == '$', n)) return std::nullopt;
    if (n > limits.maxBulkLength) {
      fail(Errc::kTooLarge,
           Sprintf("RESP bulk length %lld above the limit of %lld", static_cast<long long>(n),
                   static_cast<long long>(limits.maxBulkLength)));
      return std::nullopt;
    }
    advance(total);
    scanned = 0;
    if (n == -1) return complete(start(Type::Null));
    inBody = true;
    bodyType = t;
    bodyLeft = n;
    body.clear();
    return bodyStep(more);
  }

  std::optional<Value> bodyStep(bool& more) {
    if (bodyLeft > 0) {
      size_t take = std::min<size_t>(avail(), static_cast<size_t>(bodyLeft));
      // A body that arrived whole is copied once, at its exact size; one
      // that trickles in grows as it arrives, never to a declared size.
      if (body.empty() && take == static_cast<size_t>(bodyLeft)) {
        body.assign(buf.data() + pos, take);
      } else {
        body.append(buf.data() + pos, take);
      }
      advance(take);
      bodyLeft -= static_cast<int64_t>(take);
      if (cost + static_cast<int64_t>(body.size()) > limits.maxValueCost) {
        fail(Errc::kTooLarge, Sprintf("RESP value costs more than %lld bytes",
                                      static_cast<long long>(limits.maxValueCost)));
        return std::nullopt;
      }
      if (bodyLeft > 0) {
        more = true;
        return std::nullopt;
      }
    }
    // The CRLF after the data; a wrong byte fails as soon as it is seen.
    if (avail() >= 1 && buf[pos] != '\r') {
      fail(Errc::kProtocol, "RESP bulk data not followed by CRLF");
      return std::nullopt;
    }
    if (avail() >= 2 && buf[pos + 1] != '\n') {
      fail(Errc::kProtocol, "RESP bulk data not followed by CRLF");
      return std::nullopt;
    }
    if (avail() < 2) {
      more = true;
      return std::nullopt;
    }
    advance(2);
    inBody = false;
    Value v;
    switch (bodyType) {
      case '$':
        v = start(Type::BulkString);
        v.str = std::move(body);
        break;
      case '!':
        v = start(Type::BulkError);
        v.str = std::move(body);
        break;
      default:  // '='
        if (body.size() < 4 || body[3] != ':') {
          fail(Errc::kProtocol, "RESP verbatim string without format: " + QuoteShort(body));
          return std::nullopt;
        }
        v = start(Type::VerbatimString);
        v.format = body.substr(0, 3);
        v.str = body.substr(4);
        break;
    }
    body = std::string();
    return complete(std::move(v));
  }

  std::optional<Value> aggregateHeader(char t, std::string_view line, size_t total) {
    int64_t n = 0;
    if (!parseCount(t, line, t == '*', n)) return std::nullopt;
    bool pairs = t == '%' || t == '|';
    if (n > (pairs ? limits.maxElements / 2 : limits.maxElements)) {
      fail(Errc::kTooLarge, Sprintf("RESP aggregate of %lld %s above the limit of %lld elements",
                                    static_cast<long long>(n), pairs ? "pairs" : "elements",
                                    static_cast<long long>(limits.maxElements)));
      return std::nullopt;
    }
    if (n > 0 && frames.size() >= static_cast<size_t>(std::max(limits.maxDepth, 0))) {
      fail(Errc::kTooDeep, Sprintf("RESP aggregates nested deeper than %d", limits.maxDepth));
      return std::nullopt;
    }
    advance(total);
    scanned = 0;
    if (n == -1) return complete(start(Type::Null));
    if (t == '|') {
      if (n == 0) return std::nullopt;
      Frame f{Value{}, pairs ? n * 2 : n, true, {}};
      f.value.type = Type::Map;
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    Value v = start(AggregateType(t));
    if (n == 0) return complete(std::move(v));
    frames.push_back(Frame{std::move(v), pairs ? n * 2 : n, false, {}});
    return std::nullopt;
  }

  void compact() {
    if (pos == 0) return;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos >= 4096 && pos * 2 >= buf.size()) {
      // What is moved is at most what was consumed since the last move, so
      // compaction stays linear in the bytes received.
      buf.erase(0, pos);
      pos = 0;
    }
  }
};

Reader::Reader(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::Feed(std::string_view bytes) {
  if (impl_->error) return;
  impl_->compact();
  impl_->buf.append(bytes.data(), bytes.size());
}

Result<std::optional<Value>> Reader::Next() {
  Impl& r = *impl_;
  if (r.error) return *r.error;
  for (;;) {
    bool more = false;
    std::optional<Value> v = r.step(more);
    if (r.error) return *r.error;
    if (v) {
      r.consumed = 0;
      return v;
    }
    if (more) return std::optional<Value>();
  }
}

size_t Reader::Buffered() const { return impl_->consumed + impl_->avail(); }

std::optional<Type> Reader::PendingType() const {
  const Impl& r = *impl_;
  if (r.error) return std::nullopt;
  if (!r.frames.empty()) {
    const Impl::Frame& top = r.frames.front();
    if (top.attribute) return std::nullopt;
    return top.value.type;
  }
  if (r.inBody) return TypeOfByte(r.bodyType);
  if (r.avail() > 0) return TypeOfByte(r.buf[r.pos]);
  return std::nullopt;
}

bool Reader::Failed() const { return impl_->error.has_value(); }

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  AppendArgs(out, args);
}

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  AppendArgs(out, args);
}

std::string Command(std::initializer_list<std::string_view> args) {
  std::string out;
  AppendArgs(out, args);
  return out;
}

std::string ToString(const Value& v) {
  std::string out;
  AppendShort(out, v);
  return out;
}

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

}  // namespace moatline::resp
