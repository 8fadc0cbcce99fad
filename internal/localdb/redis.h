#pragma once

// The one shared Redis client of the process, and its settings.
//
// The settings come from five variables, read through a lookup function
// (OptionsFromLookup; the process environment for the daemon, an env file's
// variables for moatlinectl):
//   REDIS_HOST      server address, "localhost:6379" when empty or unset; a
//                   value beginning with "/" is a Unix-domain socket path
//   REDIS_SSL       TLS only for exactly "yes"
//   REDIS_DATABASE  decimal integer, optional sign, leading zeros allowed,
//                   no blanks, signed 64-bit; 0 when empty or unset
//   REDIS_USER      ACL user name (verbatim)
//   REDIS_PASSWORD  password (verbatim)
//
// DBWithContext reads the environment once, creates the client and verifies
// it with one PING under the client's retry policy before returning it. The
// client runs on the process's I/O thread (runtime::IoContext()), which
// DBWithContext starts if it is not running yet. The client is never closed.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"
#include "platform/redis/options.h"

namespace moatline::localdb {

// A variable's value, or std::nullopt when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The client's settings from the five variables as `lookup` gives them
// (unset and empty alike mean the default); the fixed settings keep their
// values. Fails only with "invalid REDIS_DATABASE value %q: %w". Pure.
Result<redis::Options> OptionsFromLookup(const Lookup& lookup);

// OptionsFromLookup over the process environment (getenv).
Result<redis::Options> optionsFromEnvironment();

// What the process adds to the shared client beyond the variables, given to
// the call of DBWithContext that creates it.
struct Settings {
  // See redis::Options::onResolved: every address a name lookup of the
  // shared client returns (REDIS_HOST and moved-to endpoints).
  std::function<void(const std::vector<asio::ip::address>&)> onResolved;
};

// The shared client. The first call runs initLocalDB with `ctx` and
// `settings` under a once-guard (calls arriving meanwhile wait) and keeps
// its client; on failure none is kept and the process ends with the abort
// report ("panic: " and the error text, exit status 2): the call never
// returns. Later calls return the kept client at once, read no environment
// and ignore `settings`. Thread-safe.
// REQUIRES: not called on the I/O thread.
std::shared_ptr<redis::Client> DBWithContext(Context ctx, const Settings& settings = {});

// Creates and verifies the client: returns the kept client when there is
// one; otherwise reads the environment, keeps a new client and sends PING.
// Errors: "invalid REDIS_DATABASE value %q: %w" (nothing dialled) and
// "failed to connect to Redis: %w" with the PING's final error.
Result<std::shared_ptr<redis::Client>> initLocalDB(Context ctx, const Settings& settings = {});

// strconv.ParseInt(s, 10, 64) of the Go standard library: an optional "+"
// or "-", then one or more decimal digits, nothing else. Fails with
// `strconv.ParseInt: parsing "<s>": invalid syntax` or
// `... : value out of range` (s quoted as Quote does).
Result<int64_t> parseInt(std::string_view s);

}  // namespace moatline::localdb
