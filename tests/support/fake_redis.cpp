#include "tests/support/fake_redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/resp/resp.h"

namespace moatline::testsupport {

struct FakeRedis::Conn {
  size_t index = 0;
  int fd = -1;
  bool open = true;
  // Set once the connection is to end: no more reading, close when `out`
  // is written (or at once for a reset).
  Action::End end = Action::End::kKeep;
  std::string out;
  resp::Reader reader;
  std::vector<Args> commands;
  // Built-in server state.
  int proto = 2;
  std::set<std::string> channels;
};

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string Aggregate(char type, std::initializer_list<std::string_view> items) {
  std::string out = type + std::to_string(items.size()) + "\r\n";
  for (auto i : items) out += FakeRedis::Bulk(i);
  return out;
}

// Keeps a text usable inside a simple error line.
std::string OneLine(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return r;
}

}  // namespace

FakeRedis::Action FakeRedis::Action::Reply(std::string bytes) {
  Action a;
  a.answer = Answer::kRaw;
  a.raw = std::move(bytes);
  return a;
}

FakeRedis::Action FakeRedis::Action::Error(std::string_view text) {
  return Reply("-" + OneLine(text) + "\r\n");
}

FakeRedis::Action FakeRedis::Action::Silent() {
  Action a;
  a.answer = Answer::kNone;
  return a;
}

FakeRedis::Action FakeRedis::Action::Close() { return Silent().ThenClose(); }

FakeRedis::Action FakeRedis::Action::Reset() { return Silent().ThenReset(); }

FakeRedis::Action FakeRedis::Action::Before(std::string bytes) && {
  before += bytes;
  return std::move(*this);
}

FakeRedis::Action FakeRedis::Action::After(std::string bytes) && {
  after += bytes;
  return std::move(*this);
}

FakeRedis::Action FakeRedis::Action::ThenClose() && {
  end = End::kClose;
  return std::move(*this);
}

FakeRedis::Action FakeRedis::Action::ThenReset() && {
  end = End::kReset;
  return std::move(*this);
}

std::string FakeRedis::Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

std::string FakeRedis::Array(std::initializer_list<std::string_view> items) {
  return Aggregate('*', items);
}

std::string FakeRedis::Push(std::initializer_list<std::string_view> items) {
  return Aggregate('>', items);
}

Result<std::unique_ptr<FakeRedis>> FakeRedis::StartTcp() {
  std::unique_ptr<FakeRedis> f(new FakeRedis());
  if (Status s = f->listen(AF_INET, {}); !s) return s.error();
  return f;
}

Result<std::unique_ptr<FakeRedis>> FakeRedis::StartUnix(const std::string& path) {
  std::unique_ptr<FakeRedis> f(new FakeRedis());
  if (Status s = f->listen(AF_UNIX, path); !s) return s.error();
  return f;
}

Status FakeRedis::listen(int family, const std::string& path) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Error::Wrap("pipe", Error::FromErrno(errno));
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  listenFd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Error::Wrap("socket", Error::FromErrno(errno));
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Error::Wrap("bind 127.0.0.1:0", Error::FromErrno(errno));
    }
    socklen_t len = sizeof a;
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Error::Wrap("getsockname", Error::FromErrno(errno));
    }
    port_ = ntohs(a.sin_port);
  } else {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
      return Error("unusable Unix socket path " + path);
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Error::Wrap("bind " + path, Error::FromErrno(errno));
    }
    path_ = path;
  }
  if (::listen(listenFd_, 128) != 0) return Error::Wrap("listen", Error::FromErrno(errno));
  thread_ = std::thread([this] { run(); });
  return {};
}

FakeRedis::~FakeRedis() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_) {
    if (c->fd >= 0) close(c->fd);
  }
  for (int fd : {listenFd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) close(fd);
  }
  if (!path_.empty()) unlink(path_.c_str());
}

std::string FakeRedis::Address() const {
  if (!path_.empty()) return path_;
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeRedis::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

size_t FakeRedis::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

std::vector<FakeRedis::Received> FakeRedis::AllCommands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<FakeRedis::Args> FakeRedis::Commands(size_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn >= conns_.size()) return {};
  return conns_[conn]->commands;
}

size_t FakeRedis::CommandCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_.size();
}

size_t FakeRedis::BadInputCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return badInput_;
}

bool FakeRedis::IsOpen(size_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn < conns_.size() && conns_[conn]->open;
}

template <class Pred>
bool FakeRedis::waitFor(std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, pred);
}

bool FakeRedis::WaitForCommands(size_t n, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] { return received_.size() >= n; });
}

bool FakeRedis::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] { return conns_.size() >= n; });
}

bool FakeRedis::WaitForClosed(size_t conn, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] { return conn < conns_.size() && !conns_[conn]->open; });
}

bool FakeRedis::Send(size_t conn, std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn >= conns_.size()) return false;
    Conn& c = *conns_[conn];
    if (!c.open || c.end != Action::End::kKeep) return false;
    c.out += bytes;
  }
  wake();
  return true;
}

void FakeRedis::Close(size_t conn, bool reset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn >= conns_.size()) return;
    Conn& c = *conns_[conn];
    if (!c.open) return;
    if (reset) c.out.clear();
    if (reset || c.end == Action::End::kKeep) {
      c.end = reset ? Action::End::kReset : Action::End::kClose;
    }
  }
  wake();
}

void FakeRedis::CloseAll(bool reset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) {
      if (!c->open) continue;
      // Queued bytes go first unless the connection is reset; the server
      // thread does the closing, as it alone uses the descriptors.
      if (reset) c->out.clear();
      if (reset || c->end == Action::End::kKeep) {
        c->end = reset ? Action::End::kReset : Action::End::kClose;
      }
    }
  }
  wake();
}

void FakeRedis::wake() {
  char b = 1;
  // A full pipe already holds a wake-up.
  ssize_t n = write(wakeWrite_, &b, 1);
  (void)n;
}

void FakeRedis::closeConn(Conn& c, bool reset) {
  if (!c.open) return;
  if (reset && path_.empty()) {
    linger l{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(c.fd);
  c.fd = -1;
  c.open = false;
  c.out.clear();
  changed_.notify_all();
}

void FakeRedis::flush(Conn& c) {
  while (c.open && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      closeConn(c, false);
      return;
    }
  }
  if (c.open && c.end != Action::End::kKeep) closeConn(c, c.end == Action::End::kReset);
}

void FakeRedis::run() {
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (;;) {
    fds.clear();
    which.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      fds.push_back({wakeRead_, POLLIN, 0});
      fds.push_back({listenFd_, POLLIN, 0});
      for (auto& c : conns_) {
        if (!c->open) continue;
        // Queued bytes (from Send) and pending closes are handled here.
        if (c->end == Action::End::kReset) {
          closeConn(*c, true);
          continue;
        }
        flush(*c);
        if (!c->open) continue;
        short events = c->end == Action::End::kKeep ? POLLIN : 0;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
        which.push_back(c->index);
      }
    }
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char buf[256];
      while (read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents) acceptAll();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & POLLOUT) {
        std::lock_guard<std::mutex> lock(mu_);
        flush(*conns_[which[i - 2]]);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(which[i - 2]);
    }
  }
}

void FakeRedis::acceptAll() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto c = std::make_unique<Conn>();
    c->index = conns_.size();
    c->fd = fd;
    conns_.push_back(std::move(c));
    changed_.notify_all();
  }
}

void FakeRedis::readFrom(size_t index) {
  Conn* c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = conns_[index].get();
    if (!c->open || c->end != Action::End::kKeep) return;
  }
  // Only this thread reads, feeds the reader or closes the descriptor, so
  // the read needs no lock.
  char buf[65536];
  ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    closeConn(*c, false);
    return;
  }
  c->reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
  for (;;) {
    auto next = c->reader.Next();
    Args args;
    bool bad = !next.ok();
    if (!bad) {
      if (!next.value()) return;
      const resp::Value& v = *next.value();
      bad = v.type != resp::Type::Array || v.elements.empty();
      for (const auto& e : v.elements) {
        bad = bad || e.type != resp::Type::BulkString;
        args.push_back(e.str);
      }
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!c->open || c->end != Action::End::kKeep) return;
      if (bad) {
        ++badInput_;
        closeConn(*c, false);
        return;
      }
      c->commands.push_back(args);
      received_.push_back({index, args});
      handler = handler_;
      changed_.notify_all();
    }
    Action action = handler ? handler(index, args) : Action::Default();
    std::lock_guard<std::mutex> lock(mu_);
    if (!c->open || c->end != Action::End::kKeep) return;
    apply(*c, std::move(action));
    flush(*c);
  }
}

void FakeRedis::apply(Conn& c, Action a) {
  std::string bytes = std::move(a.before);
  if (a.answer == Action::Answer::kRaw) {
    bytes += a.raw;
  } else if (a.answer == Action::Answer::kBuiltin) {
    Action b = builtin(c, c.commands.back());
    bytes += b.raw;
    if (a.end == Action::End::kKeep) a.end = b.end;
  }
  bytes += a.after;
  c.out += bytes;
  c.end = a.end;
}

FakeRedis::Action FakeRedis::builtin(Conn& c, const Args& cmd) {
  const std::string name = Lower(cmd[0]);
  if (name == "hello") {
    if (cmd.size() >= 2) {
      if (cmd[1] != "2" && cmd[1] != "3") {
        return Action::Reply("-NOPROTO unsupported protocol version\r\n");
      }
      c.proto = cmd[1][0] - '0';
    }
    std::string body = Bulk("server") + Bulk("redis") + Bulk("version") + Bulk("7.2.4") +
                       Bulk("proto") + ":" + std::to_string(c.proto) + "\r\n" + Bulk("id") + ":" +
                       std::to_string(c.index + 1) + "\r\n" + Bulk("mode") + Bulk("standalone") +
                       Bulk("role") + Bulk("master") + Bulk("modules") + "*0\r\n";
    return Action::Reply((c.proto == 3 ? "%7\r\n" : "*14\r\n") + body);
  }
  if (name == "auth" || name == "select" || name == "client") return Action::Reply("+OK\r\n");
  if (name == "ping") {
    std::string msg = cmd.size() >= 2 ? cmd[1] : "";
    if (!c.channels.empty() && c.proto == 2) return Action::Reply(Array({"pong", msg}));
    if (cmd.size() >= 2) return Action::Reply(Bulk(msg));
    return Action::Reply("+PONG\r\n");
  }
  if (name == "echo" && cmd.size() == 2) return Action::Reply(Bulk(cmd[1]));
  if (name == "publish" && cmd.size() == 3) return Action::Reply(":1\r\n");
  if (name == "subscribe" && cmd.size() >= 2) {
    std::string out;
    for (size_t i = 1; i < cmd.size(); ++i) {
      c.channels.insert(cmd[i]);
      out += (c.proto == 3 ? ">3\r\n" : "*3\r\n") + Bulk("subscribe") + Bulk(cmd[i]) + ":" +
             std::to_string(c.channels.size()) + "\r\n";
    }
    return Action::Reply(out);
  }
  if (name == "quit") return Action::Reply("+OK\r\n").ThenClose();
  return Action::Error("ERR unknown command '" + cmd[0] + "'");
}

}  // namespace moatline::testsupport
