#pragma once

// The one shared Redis client of the process.
//
// DBWithContext reads the Redis settings from the environment (once),
// creates the client and verifies it with one PING under the client's
// retry policy before returning it. The variables:
//   REDIS_HOST      server address, "localhost:6379" when empty or unset; a
//                   value beginning with "/" is a Unix-domain socket path
//   REDIS_SSL       TLS only for exactly "yes"
//   REDIS_DATABASE  decimal integer, optional sign, leading zeros allowed,
//                   no blanks, signed 64-bit; 0 when empty or unset
//   REDIS_USER      ACL user name (verbatim)
//   REDIS_PASSWORD  password (verbatim)
//
// The client runs on the process's I/O thread (runtime::IoContext()), which
// DBWithContext starts if it is not running yet. The client is never closed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"
#include "platform/redis/options.h"

namespace moatline::localdb {

// The shared client. The first call runs initLocalDB with `ctx` under
// `once` (calls arriving meanwhile wait) and keeps its client in `db`; on
// failure `db` goes back to none and the process ends with the abort report
// ("panic: " and the error text, exit status 2): the call never returns.
// Later calls return `db` at once and read no environment. Thread-safe.
// REQUIRES: not called on the I/O thread.
std::shared_ptr<redis::Client> DBWithContext(Context ctx);

// Creates and verifies the client: returns `db` when it already holds one;
// otherwise reads the environment, stores a new client in `db` and sends
// PING. Errors: "invalid REDIS_DATABASE value %q: %w" (nothing dialled) and
// "failed to connect to Redis: %w" with the PING's final error.
Result<std::shared_ptr<redis::Client>> initLocalDB(Context ctx);

// The client's settings from the environment; fails only with the
// "invalid REDIS_DATABASE value %q: %w" error.
Result<redis::Options> optionsFromEnvironment();

// strconv.ParseInt(s, 10, 64) of the Go standard library: an optional "+"
// or "-", then one or more decimal digits, nothing else. Fails with
// `strconv.ParseInt: parsing "<s>": invalid syntax` or
// `... : value out of range` (s quoted as Quote does).
Result<int64_t> parseInt(std::string_view s);

// The package's state: the shared client or none, and the guard around
// creating it.
extern std::shared_ptr<redis::Client> db;
extern std::once_flag once;

}  // namespace moatline::localdb
