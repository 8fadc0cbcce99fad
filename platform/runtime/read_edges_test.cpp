#include "platform/runtime/read_edges.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>

namespace moatline::runtime {
namespace {

using Unix = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

struct Pair {
  asio::io_context io;
  // The watch is no work of its own: the loop runs on the guard.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  Unix ours{io}, peer{io};
  Pair() {
    asio::local::connect_pair(ours, peer);
    ours.non_blocking(true);
  }
  // Reads all the socket has now; the count, 0 when nothing was there.
  size_t drain(ReadEdges& edges) {
    edges.Clear();
    char buf[256];
    asio::error_code ec;
    size_t total = 0;
    for (;;) {
      size_t n = ours.read_some(asio::buffer(buf), ec);
      if (ec) return total;
      total += n;
    }
  }
  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }
  // Runs the loop for `limit` (the watch keeps it from running out of work).
  void runFor(std::chrono::milliseconds limit) {
    io.restart();
    io.run_for(limit);
  }
  // Runs the loop until `done` holds, for at most a second.
  template <class Pred>
  void runUntil(Pred done) {
    io.restart();
    auto end = std::chrono::steady_clock::now() + 1s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
  }
};

// A pair with a running watch on our end, drained and settled.
struct Watched : Pair {
  ReadEdges edges;
  Watched() {
    EXPECT_TRUE(edges.Start(ours));
    drain(edges);
    runFor(10ms);
    EXPECT_FALSE(edges.Pending());
  }
  // Starts a readiness wait that sets `woke` when it ends without error.
  void waitRead(bool& woke) {
    woke = false;
    ours.async_wait(Unix::wait_read, [&woke](asio::error_code ec) { woke = !ec; });
  }
};

TEST(ReadEdges, PendingFollowsBytesArrivingAfterEachDrain) {
  Pair p;
  ReadEdges edges;
  ASSERT_TRUE(edges.Start(p.ours));
  EXPECT_TRUE(edges.Pending()) << "nothing is known before the first read";
  EXPECT_EQ(p.drain(edges), 0u);
  p.runFor(20ms);
  EXPECT_FALSE(edges.Pending());

  for (int round = 0; round < 3; ++round) {
    p.send("abc");
    p.runUntil([&] { return edges.Pending(); });
    EXPECT_TRUE(edges.Pending()) << "round " << round;
    EXPECT_EQ(p.drain(edges), 3u);
    p.runFor(20ms);
    EXPECT_FALSE(edges.Pending()) << "round " << round;
  }
}

// The wait joins the queue behind the watch: it must still wake for bytes
// sent before it began, once they came after the last drain.
TEST(ReadEdges, WaitWakesForBytesSentBetweenDrainAndWait) {
  Watched w;
  w.send("x");  // before the wait, with no turn of the loop between
  bool woke = false;
  w.waitRead(woke);
  w.runUntil([&] { return woke; });
  EXPECT_TRUE(woke);
  EXPECT_TRUE(w.edges.Pending());
  EXPECT_EQ(w.drain(w.edges), 1u);

  // And a wait begun first wakes for bytes sent later, again and again.
  for (int round = 0; round < 3; ++round) {
    w.waitRead(woke);
    w.runFor(10ms);
    EXPECT_FALSE(woke) << "nothing was sent";
    w.send("yz");
    w.runUntil([&] { return woke; });
    EXPECT_TRUE(woke) << "round " << round;
    EXPECT_EQ(w.drain(w.edges), 2u);
  }
}

TEST(ReadEdges, EndOfStreamIsAnEdge) {
  Watched w;
  bool woke = false;
  w.waitRead(woke);
  w.peer.close();
  w.runUntil([&] { return woke; });
  EXPECT_TRUE(woke);
  EXPECT_TRUE(w.edges.Pending());
}

// Cancelling every operation of the socket takes the watch away too; it
// then reports bytes as possibly waiting, so callers read before waiting.
TEST(ReadEdges, CancelledWatchLeavesPendingTrue) {
  Watched w;
  w.ours.cancel();
  w.runFor(10ms);
  EXPECT_FALSE(w.edges.Watching());
  EXPECT_TRUE(w.edges.Pending());
}

// The queued operation outlives its watch, its socket or its io_context in
// every order without a leak or a stale access (the sanitizers judge).
TEST(ReadEdges, EndsCleanlyInAnyOrder) {
  {  // watch stopped, then the socket closed, with the loop running
    Pair p;
    ReadEdges edges;
    ASSERT_TRUE(edges.Start(p.ours));
    edges.Stop();
    p.ours.close();
    p.runFor(10ms);
  }
  {  // an edge completes after the watch and its socket are gone
    Pair p;
    auto edges = std::make_unique<ReadEdges>();
    ASSERT_TRUE(edges->Start(p.ours));
    p.send("a");
    edges.reset();
    p.ours.close();
    p.runFor(10ms);
  }
  {  // the io_context goes first, with the operation still queued
    auto p = std::make_unique<Pair>();
    ReadEdges edges;
    ASSERT_TRUE(edges.Start(p->ours));
    p->runFor(10ms);
    edges.Stop();
    p.reset();
  }
  {  // and with the watch still running
    ReadEdges edges;
    auto p = std::make_unique<Pair>();
    ASSERT_TRUE(edges.Start(p->ours));
    p.reset();
    EXPECT_TRUE(edges.Pending());
  }
}

// The one-shot call that lets a parked owner wait without an operation.
struct Calls {
  int edges = 0, ends = 0;
  static void Note(void* self, bool edge) {
    auto* c = static_cast<Calls*>(self);
    ++(edge ? c->edges : c->ends);
  }
};

TEST(ReadEdges, CallsOnceAtTheNextEdgeOrWhenTheWatchEnds) {
  {
    Watched w;
    Calls calls;
    w.edges.OnNextEdge(&Calls::Note, &calls);
    w.runFor(10ms);
    EXPECT_EQ(calls.edges, 0) << "nothing was sent";
    w.send("ab");
    w.runUntil([&] { return calls.edges > 0; });
    w.send("cd");
    w.runFor(10ms);
    EXPECT_EQ(calls.edges, 1) << "once only";
    EXPECT_EQ(calls.ends, 0);
  }
  {
    Watched w;
    Calls calls;
    w.edges.OnNextEdge(&Calls::Note, &calls);
    w.ours.cancel();
    w.runUntil([&] { return calls.ends > 0; });
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.edges, 0);
  }
  {  // the socket and the io_context go with the call still waiting
    Calls calls;
    ReadEdges edges;
    auto p = std::make_unique<Pair>();
    ASSERT_TRUE(edges.Start(p->ours));
    p->drain(edges);
    edges.OnNextEdge(&Calls::Note, &calls);
    p.reset();
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.edges, 0);
  }
}

// A waiting call keeps the loop running, as a pending wait would.
TEST(ReadEdges, WaitingCallIsWork) {
  asio::io_context io;
  Unix ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  ours.non_blocking(true);
  ReadEdges edges;
  Calls calls;
  asio::post(io, [&] {
    edges.Start(ours);
    edges.Clear();
    edges.OnNextEdge(&Calls::Note, &calls);
    asio::post(io, [&] { asio::write(peer, asio::buffer("z", 1)); });
  });
  io.run();  // returns once the call is made
  EXPECT_EQ(calls.edges, 1);
}

TEST(ReadEdges, IsNoWorkOfTheIoContext) {
  asio::io_context io;
  Unix ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  ReadEdges edges;
  bool started = false;
  asio::post(io, [&] { started = edges.Start(ours); });
  io.run();  // returns: an idle watched socket keeps nothing running
  EXPECT_TRUE(started);
  EXPECT_TRUE(edges.Watching());
}

TEST(ReadEdges, WatchesTcpSockets) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  server.non_blocking(true);
  ReadEdges edges;
  ASSERT_TRUE(edges.Start(server));
  edges.Clear();
  io.run_for(10ms);
  EXPECT_FALSE(edges.Pending());
  asio::write(client, asio::buffer("hi", 2));
  bool woke = false;
  server.async_wait(asio::ip::tcp::socket::wait_read, [&](asio::error_code ec) { woke = !ec; });
  io.restart();
  for (int i = 0; i < 100 && !woke; ++i) io.run_one_for(10ms);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(edges.Pending());
  edges.Stop();
}

TEST(ReadEdges, ClosedSocketIsNotWatched) {
  asio::io_context io;
  Unix closed(io);
  ReadEdges edges;
  EXPECT_FALSE(edges.Start(closed));
  EXPECT_TRUE(edges.Pending());
}

}  // namespace
}  // namespace moatline::runtime
