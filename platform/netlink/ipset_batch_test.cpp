#include "platform/netlink/ipset_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/netlink/golden_requests.h"
#include "platform/netlink/ipset_query.h"
#include "platform/netlink/ipset_request.h"
#include "tests/support/netns.h"

namespace moatline::netlink {
namespace {

using testdata::Hex;
using testsupport::NetworkNamespace;

netaddr::AddrOrPrefix entry(const char* text) {
  auto e = netaddr::ParseAddrOrPrefix(text);
  EXPECT_TRUE(e.ok()) << text;
  return e.ok() ? *e : netaddr::AddrOrPrefix{};
}

TEST(AckedAdd, IsTheBlockersAddWithAnAckAndTheTimeOutAtTheEndOfData) {
  // The golden add of 203.0.113.7 to blackhole4: 68 bytes, DATA at 44.
  const std::string golden = testdata::kGoldenRequests[0].hex;
  const std::string head = "44 00 00 00 09 06 01 00 01 00 00 00";
  ASSERT_EQ(golden.substr(0, head.size()), head);
  struct Case {
    const char* name;
    std::optional<uint32_t> timeout;
    std::string want;
  } cases[] = {
      {"no time-out: flags REQUEST|ACK, nothing else changed", std::nullopt,
       "44 00 00 00 09 06 05 00 01 00 00 00" + golden.substr(head.size())},
      {"50 s: lengths grow by 8, TIMEOUT in network order last",
       50u,
       "4c 00 00 00 09 06 05 00 01 00 00 00" + golden.substr(head.size(), 44 * 3 - head.size()) +
           "20 00" + golden.substr(46 * 3 - 1) + " 08 00 06 40 00 00 00 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    AppendAckedAdd(out, 1, "blackhole4", entry("203.0.113.7"), c.timeout);
    EXPECT_EQ(Hex(out), c.want);
  }
}

TEST(AckedAdd, ABatchIsTheMessagesBackToBackNumberedInOrder) {
  AddBatch batch;
  batch.Reset(41);
  batch.Add("blackhole4", entry("203.0.113.7"), std::nullopt);
  batch.Add("blackhole6", entry("2001:db8::/64"), 30u);
  ASSERT_EQ(batch.Count(), 2u);
  std::vector<uint8_t> first, second;
  AppendAckedAdd(first, 41, "blackhole4", entry("203.0.113.7"), std::nullopt);
  AppendAckedAdd(second, 42, "blackhole6", entry("2001:db8::/64"), 30u);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(Hex(batch.Bytes()), Hex(first));
}

class IpSetBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Created()) << ns_.SetupError();
    std::optional<Result<IpSetBatchSocket>> opened;
    std::optional<Result<IpSetClient>> client;
    ASSERT_TRUE(ns_.RunInside([&] {
      opened.emplace(IpSetBatchSocket::Open());
      client.emplace(IpSetClient::Open());
    }));
    ASSERT_TRUE(opened->ok()) << opened->error().Message();
    ASSERT_TRUE(client->ok()) << client->error().Message();
    socket_.emplace(std::move(opened->value()));
    client_.emplace(std::move(client->value()));
  }
  void sh(const std::string& script) { ASSERT_EQ(ns_.Shell(script).status, 0) << script; }

  NetworkNamespace ns_;
  std::optional<IpSetBatchSocket> socket_;
  std::optional<IpSetClient> client_;
};

TEST_F(IpSetBatchTest, EveryAddIsAnsweredPresentEntriesRefreshAndAFullSetRefusesByIndex) {
  sh("ipset create blackhole4 hash:net family inet maxelem 3 timeout 60 && "
     "ipset add blackhole4 192.0.2.1 timeout 5");
  AddBatch batch;
  socket_->Reset(batch);
  const char* entries[] = {"192.0.2.1", "10.0.0.0/8", "198.51.100.0/24", "203.0.113.9"};
  for (const char* e : entries) batch.Add("blackhole4", entry(e), 40u);
  std::map<size_t, std::string> refused;
  Status s = socket_->Send(batch, [&](size_t i, const Error& e) {
    refused[i] = e.Message();
    EXPECT_TRUE(IsSetFullError(e.Code())) << e.Message();
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The present entry took the new time-out; the fourth found the set full.
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused.count(3)) << (refused.empty() ? "" : refused.begin()->second);

  std::map<std::string, uint32_t> timeouts;
  ASSERT_TRUE(client_->List("blackhole4", {nullptr, [&](const SetMember& m) {
                              timeouts[m.Text()] = m.timeout.value_or(0);
                            }}).ok());
  ASSERT_EQ(timeouts.size(), 3u);
  for (const auto& [member, left] : timeouts) {
    SCOPED_TRACE(member);
    EXPECT_GT(left, 30u);
    EXPECT_LE(left, 40u);
  }

  // The next batch is numbered on; a batch larger than the socket's size
  // in one send is answered whole.
  sh("ipset create big hash:net family inet maxelem 100000");
  socket_->Reset(batch);
  EXPECT_EQ(batch.FirstSeq(), 5u);
  for (uint32_t i = 0; i < 2 * IpSetBatchSocket::kBatchSize; ++i) {
    batch.Add("big", netaddr::AddrOrPrefix{netaddr::Addr::From4({10, 9, uint8_t(i >> 8), uint8_t(i)}),
                                           std::nullopt},
              std::nullopt);
  }
  s = socket_->Send(batch, [&](size_t i, const Error& e) {
    ADD_FAILURE() << i << ": " << e.Message();
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto h = client_->Header("big");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->elements.value_or(0), 2 * IpSetBatchSocket::kBatchSize);
}

}  // namespace
}  // namespace moatline::netlink
