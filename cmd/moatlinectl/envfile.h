#pragma once

// The daemon's settings file, /etc/default/moatline-firewall, read as
// systemd reads an EnvironmentFile=, so that the tool sees exactly the values
// the service gets. Pure; thread-safe.
//
// The syntax, as systemd parses it:
//   - blank lines, and lines whose first non-blank character is "#" or ";",
//     are skipped (a backslash at the end of a comment line continues it);
//   - KEY=VALUE, blanks around KEY and before VALUE ignored; a line without
//     "=" or with a key that is not a valid variable name is skipped;
//   - unquoted VALUE: trailing blanks dropped, "\x" gives x, a backslash at
//     the end of the line joins the next line; "#" and "$" are plain
//     characters (no comments after a value, no expansion);
//   - '...' keeps everything literally up to the next single quote;
//   - "..." keeps everything but: \" \\ \` \$ give the character, a backslash
//     before a line end joins the lines, any other backslash stays;
//   - quoted and unquoted pieces next to each other are joined.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace moatline::ctl {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// The assignments of `text` in file order (a later one of the same key wins
// when applied in order).
EnvAssignments ParseEnvFile(std::string_view text);

// Reads and parses the file at `path`, which only root may be able to
// change: the file (a regular one) and every folder on its resolved path
// must belong to root and be writable by no group or other user (a folder
// with the sticky bit, such as /tmp, may be writable by all: no one else
// can replace root's file in it). A settings file that others can write
// would let them choose what this root process connects to. The checks
// and the read use one open descriptor.
Result<EnvAssignments> ReadEnvFile(const std::string& path);

// True for a name systemd accepts: letters, digits and "_", not starting
// with a digit, not empty.
bool ValidEnvName(std::string_view name);

}  // namespace moatline::ctl
