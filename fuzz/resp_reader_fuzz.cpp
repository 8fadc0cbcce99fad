// Feeds arbitrary bytes to the RESP reader as a server stream and checks:
// - fed whole, split at a point the input chooses, or byte by byte (through
//   a moved reader), the reader gives the same values, the same error and
//   the same count of bytes buffered;
// - after an error nothing more comes out and further bytes change nothing;
// - a command the writer builds from the input reads back as the same
//   arguments, and every array of bulk strings the reader returns writes
//   back to bytes that read as the same value.
//
// Layout of an input: byte 0 picks the limits, bytes 1-2 the split point,
// the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resp/resp.h"

namespace {

using moatline::resp::Limits;
using moatline::resp::Reader;
using moatline::resp::Type;
using moatline::resp::Value;

struct Outcome {
  std::vector<std::string> values;
  std::string error;
  int code = 0;
  size_t buffered = 0;
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsCommand(const Value& v) {
  if (v.type != Type::Array || !v.attributes.empty()) return false;
  for (const auto& e : v.elements) {
    if (e.type != Type::BulkString || !e.attributes.empty()) return false;
  }
  return true;
}

// Every value that reads as a command writes back to the same value.
void CheckRewrite(const Value& v) {
  if (!IsCommand(v)) return;
  std::vector<std::string> args;
  for (const auto& e : v.elements) args.push_back(e.str);
  std::string wire;
  moatline::resp::AppendCommand(wire, args);
  Reader r;
  r.Feed(wire);
  auto back = r.Next();
  Check(back.ok() && back.value().has_value());
  Check(DebugString(*back.value()) == DebugString(v));
  Check(r.Buffered() == 0);
}

void Drain(Reader& r, Outcome& out) {
  for (;;) {
    auto next = r.Next();
    if (!next.ok()) {
      Check(r.Failed());
      if (out.code != 0) {
        // The same error again.
        Check(next.error().Message() == out.error && next.error().Code().value() == out.code);
      }
      out.error = next.error().Message();
      out.code = next.error().Code().value();
      Check(next.error().Code().category() == moatline::resp::Category());
      return;
    }
    Check(!r.Failed());
    if (!next.value()) return;
    const Value& v = *next.value();
    out.values.push_back(DebugString(v));
    (void)ToString(v);
    CheckRewrite(v);
  }
}

Outcome Finish(Reader& r, Outcome out) {
  if (out.code == 0) {
    out.buffered = r.Buffered();
  } else {
    // Sticky: more bytes change nothing.
    std::string before = out.error;
    r.Feed("+OK\r\n");
    Drain(r, out);
    Check(out.error == before);
  }
  return out;
}

Outcome Whole(std::string_view s, const Limits& l) {
  Reader r(l);
  Outcome out;
  r.Feed(s);
  Drain(r, out);
  return Finish(r, std::move(out));
}

Outcome Split(std::string_view s, size_t at, const Limits& l) {
  Reader r(l);
  Outcome out;
  r.Feed(s.substr(0, at));
  Drain(r, out);
  r.Feed(s.substr(at));
  Drain(r, out);
  return Finish(r, std::move(out));
}

Outcome Bytes(std::string_view s, const Limits& l) {
  Reader r(l);
  Outcome out;
  for (size_t i = 0; i < s.size(); ++i) {
    r.Feed(s.substr(i, 1));
    Drain(r, out);
    if (i == s.size() / 2) {
      Reader moved(std::move(r));
      r = std::move(moved);
    }
  }
  return Finish(r, std::move(out));
}

// The writer's bytes read back as the arguments, pieces of the input
// separated by 0xff as arguments.
void CheckWriter(std::string_view s) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= s.size() && args.size() < 64; ++i) {
    if (i == s.size() || static_cast<unsigned char>(s[i]) == 0xff) {
      args.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string wire;
  moatline::resp::AppendCommand(wire, args);
  Reader r;
  r.Feed(wire);
  auto v = r.Next();
  Check(v.ok() && v.value().has_value());
  Check(v.value()->type == Type::Array && v.value()->elements.size() == args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    Check(v.value()->elements[i].type == Type::BulkString);
    Check(v.value()->elements[i].str == args[i]);
  }
  Check(r.Buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Limits limits;
  switch (data[0] % 4) {
    case 0:
      break;  // the reader's defaults
    case 1:
      limits.maxBulkLength = 16;
      limits.maxElements = 8;
      limits.maxDepth = 4;
      limits.maxLineLength = 12;
      break;
    case 2:
      limits.maxBulkLength = 0;
      limits.maxElements = 1;
      limits.maxDepth = 1;
      limits.maxLineLength = 1;
      break;
    case 3:
      limits.maxDepth = 0;
      break;
  }
  std::string_view s(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % (s.size() + 1);

  Outcome whole = Whole(s, limits);
  Check(Split(s, at, limits) == whole);
  if (s.size() <= 4096) Check(Bytes(s, limits) == whole);
  CheckWriter(s);
  return 0;
}
