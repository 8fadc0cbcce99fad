#pragma once

// A TLS front for a plain test peer (the fake Redis): it listens on a free
// 127.0.0.1 port, completes a TLS handshake with each client using the
// given certificate and key, then relays bytes both ways between that client
// and a new plain TCP connection to `backend` ("127.0.0.1:<port>"). Closing
// either side closes the other. One thread of its own; the destructor stops
// it and closes every socket.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/error.h"

namespace moatline::testsupport {

class TlsFront {
 public:
  static Result<std::unique_ptr<TlsFront>> Start(const std::string& backend,
                                                 const std::string& certFile,
                                                 const std::string& keyFile);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  struct Impl;
  explicit TlsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace moatline::testsupport
