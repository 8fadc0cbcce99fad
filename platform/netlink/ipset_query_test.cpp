#include "platform/netlink/ipset_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/ipset/ip_set_hash.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/netlink/golden_requests.h"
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

TEST(IpSetQueryRequest, ElementRequestsAreTheAddRequestWithTheirCommandAndAnAckFlag) {
  // The golden add request of 203.0.113.7 with type 0x060a (delete) or
  // 0x060b (test) and flags NLM_F_REQUEST | NLM_F_ACK.
  const std::string add = testdata::kGoldenRequests[0].hex;
  struct Case {
    uint8_t cmd;
    const char* header;
  } cases[] = {
      {IPSET_CMD_DEL, "44 00 00 00 0a 06 05 02 01 00 00 00"},
      {IPSET_CMD_TEST, "44 00 00 00 0b 06 05 02 01 00 00 00"},
      {IPSET_CMD_ADD, "44 00 00 00 09 06 05 02 01 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.cmd));
    AddRequest req = BuildElementRequest(c.cmd, 1, "blackhole4", entry("203.0.113.7"));
    std::string want = std::string(c.header) + add.substr(std::strlen(c.header));
    EXPECT_EQ(Hex(req.Bytes()), want);
  }
}

TEST(IpSetQueryRequest, ListRequestAsksForADumpOfOneSetAndTheHeaderAloneWhenTold) {
  EXPECT_EQ(Hex(BuildListRequest(7, "blackhole4", false)),
            "2c 00 00 00 07 06 05 03 07 00 00 00 00 00 00 00 "
            "02 00 00 00 "
            "05 00 01 00 06 00 00 00 "
            "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 34 00 00");
  EXPECT_EQ(Hex(BuildListRequest(8, "blackhole6", true)),
            "34 00 00 00 07 06 05 03 08 00 00 00 00 00 00 00 "
            "02 00 00 00 "
            "05 00 01 00 06 00 00 00 "
            "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 36 00 00 "
            "08 00 06 40 00 00 00 04");
}

TEST(IpSetQueryRequest, TypeAndCreateRequestsCarryTheSetsDefinition) {
  EXPECT_EQ(Hex(BuildTypeRequest(3, "hash:net", NFPROTO_IPV6)),
            "34 00 00 00 0d 06 05 00 03 00 00 00 00 00 00 00 "
            "02 00 00 00 "
            "05 00 01 00 06 00 00 00 "
            "0d 00 03 00 68 61 73 68 3a 6e 65 74 00 00 00 00 "
            "05 00 05 00 0a 00 00 00");
  // NLM_F_EXCL: an existing set is an error, never changed. maxelem 65536
  // in network order inside the nested IPSET_ATTR_DATA.
  EXPECT_EQ(Hex(BuildCreateRequest(4, {"blackhole4", "hash:net", NFPROTO_IPV4, 7, 65536})),
            "58 00 00 00 02 06 05 02 04 00 00 00 00 00 00 00 "
            "02 00 00 00 "
            "05 00 01 00 06 00 00 00 "
            "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 34 00 00 "
            "0d 00 03 00 68 61 73 68 3a 6e 65 74 00 00 00 00 "
            "05 00 04 00 07 00 00 00 "
            "05 00 05 00 02 00 00 00 "
            "0c 00 07 80 08 00 13 40 00 01 00 00");
}

// Builds kernel answers byte by byte.
class AnswerBuilder {
 public:
  // Starts a message of `type`; ipset messages get their nfgenmsg.
  AnswerBuilder& Msg(uint16_t type, uint32_t seq) {
    end();
    start_ = buf_.size();
    nlmsghdr h{0, type, NLM_F_MULTI, seq, 0};
    put(&h, sizeof h);
    if (type >> 8 == NFNL_SUBSYS_IPSET) {
      nfgenmsg g{AF_INET, NFNETLINK_V0, 0};
      put(&g, sizeof g);
    }
    return *this;
  }
  AnswerBuilder& Int(int32_t v) {
    put(&v, sizeof v);
    return *this;
  }
  AnswerBuilder& Attr(uint16_t type, const void* data, size_t len) {
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
    put(&a, sizeof a);
    put(data, len);
    buf_.resize(NLA_ALIGN(buf_.size()), 0);
    return *this;
  }
  AnswerBuilder& Str(uint16_t type, const std::string& s) {
    return Attr(type, s.c_str(), s.size() + 1);
  }
  AnswerBuilder& U8(uint16_t type, uint8_t v) { return Attr(type, &v, 1); }
  AnswerBuilder& Be32(uint16_t type, uint32_t v) {
    v = htonl(v);
    return Attr(type | NLA_F_NET_BYTEORDER, &v, 4);
  }
  AnswerBuilder& Begin(uint16_t type) {
    nests_.push_back(buf_.size());
    nlattr a{0, static_cast<uint16_t>(type | NLA_F_NESTED)};
    put(&a, sizeof a);
    return *this;
  }
  AnswerBuilder& End() {
    size_t at = nests_.back();
    nests_.pop_back();
    uint16_t len = static_cast<uint16_t>(buf_.size() - at);
    std::memcpy(buf_.data() + at, &len, 2);
    return *this;
  }
  std::vector<uint8_t> Bytes() {
    end();
    return buf_;
  }

 private:
  void put(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void end() {
    if (start_ == std::string::npos) return;
    uint32_t len = static_cast<uint32_t>(buf_.size() - start_);
    std::memcpy(buf_.data() + start_, &len, 4);
    start_ = std::string::npos;
  }
  std::vector<uint8_t> buf_;
  size_t start_ = std::string::npos;
  std::vector<size_t> nests_;
};

constexpr uint16_t kList = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST;

AnswerBuilder& member4(AnswerBuilder& b, std::array<uint8_t, 4> ip, uint8_t cidr) {
  return b.Begin(IPSET_ATTR_DATA)
      .Begin(IPSET_ATTR_IP)
      .Attr(IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, ip.data(), 4)
      .End()
      .U8(IPSET_ATTR_CIDR, cidr)
      .End();
}

TEST(IpSetQueryAnswers, ListMessagesGiveTheHeaderThenEachMember) {
  AnswerBuilder b;
  b.Msg(kList, 5)
      .U8(IPSET_ATTR_PROTOCOL, 7)
      .Str(IPSET_ATTR_SETNAME, "blackhole4")
      .Str(IPSET_ATTR_TYPENAME, "hash:net")
      .U8(IPSET_ATTR_REVISION, 7)
      .U8(IPSET_ATTR_FAMILY, NFPROTO_IPV4)
      .Begin(IPSET_ATTR_DATA)
      .Be32(IPSET_ATTR_HASHSIZE, 1024)
      .Be32(IPSET_ATTR_MAXELEM, 65536)
      .Be32(IPSET_ATTR_REFERENCES, 1)
      .Be32(IPSET_ATTR_ELEMENTS, 2)
      .Be32(IPSET_ATTR_MEMSIZE, 1304)
      .End()
      .Begin(IPSET_ATTR_ADT);
  member4(b, {192, 0, 2, 7}, 32);
  member4(b, {10, 0, 0, 0}, 8);
  b.End();
  std::vector<uint8_t> first = b.Bytes();

  AnswerBuilder b2;
  b2.Msg(kList, 5).Str(IPSET_ATTR_SETNAME, "blackhole4").Begin(IPSET_ATTR_ADT);
  member4(b2, {198, 51, 100, 1}, 32);
  b2.End().Msg(NLMSG_DONE, 5).Int(0);
  std::vector<uint8_t> second = b2.Bytes();

  std::vector<SetHeader> headers;
  std::vector<std::string> members;
  AnswerHandlers h{[&](const SetHeader& s) { headers.push_back(s); },
                   [&](const SetMember& m) { members.push_back(m.Text()); }};
  auto r1 = ParseAnswers(first, 5, h);
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_FALSE(*r1);
  auto r2 = ParseAnswers(second, 5, h);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_TRUE(*r2);

  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "blackhole4");
  EXPECT_EQ(headers[0].type, "hash:net");
  EXPECT_EQ(headers[0].family, NFPROTO_IPV4);
  EXPECT_EQ(headers[0].maxelem, 65536u);
  EXPECT_EQ(headers[0].elements, 2u);
  EXPECT_EQ(headers[0].references, 1u);
  EXPECT_EQ(headers[0].memsize, 1304u);
  EXPECT_EQ(members, (std::vector<std::string>{"192.0.2.7", "10.0.0.0/8", "198.51.100.1"}));
}

TEST(IpSetQueryAnswers, AcknowledgementsAndErrorsEndTheAnswer) {
  struct Case {
    const char* name;
    int32_t error;
    bool ok;
    std::string text;
  } cases[] = {
      {"ack", 0, true, ""},
      {"missing set", -ENOENT, false, "no such file or directory"},
      {"no privilege", -EPERM, false, "operation not permitted"},
      {"full set", -IPSET_ERR_HASH_FULL, false, "the set is full (maxelem reached)"},
      {"absent element", -IPSET_ERR_EXIST, false,
       "the element is already in the set, or not in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer to another request comes first and is skipped.
    std::vector<uint8_t> bytes =
        AnswerBuilder().Msg(NLMSG_ERROR, 3).Int(-EPERM).Msg(NLMSG_ERROR, 4).Int(c.error).Bytes();
    auto r = ParseAnswers(bytes, 4, {});
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(*r);
    } else {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
  auto full =
      ParseAnswers(AnswerBuilder().Msg(NLMSG_ERROR, 1).Int(-IPSET_ERR_HASH_FULL).Bytes(), 1, {});
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(IsSetFullError(full.error().Code()));
  EXPECT_FALSE(IsExistError(full.error().Code()));
}

TEST(IpSetQueryAnswers, TruncatedMessagesAreRefusedAtEverySplit) {
  std::vector<uint8_t> whole = AnswerBuilder().Msg(NLMSG_ERROR, 1).Int(0).Bytes();
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = ParseAnswers({whole.data(), cut}, 1, {});
    // A header cut short is no message yet; a body cut short is an error.
    if (cut < NLMSG_HDRLEN) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(*r);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}

// The client against the kernel's sets in a namespace of the test's own.
class IpSetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Created()) << ns_.SetupError();
    std::optional<Result<IpSetClient>> opened;
    ASSERT_TRUE(ns_.RunInside([&] { opened.emplace(IpSetClient::Open()); }));
    ASSERT_TRUE(opened->ok()) << opened->error().Message();
    client_.emplace(std::move(opened->value()));
  }
  void sh(const std::string& script) { ASSERT_EQ(ns_.Shell(script).status, 0) << script; }

  NetworkNamespace ns_;
  std::optional<IpSetClient> client_;
};

TEST_F(IpSetClientTest, HeaderTellsTypeFamilyMaxelemAndFill) {
  sh("ipset create blackhole4 hash:net family inet maxelem 100 && "
     "ipset add blackhole4 192.0.2.1 && ipset add blackhole4 10.0.0.0/8 && "
     "ipset create blackhole6 hash:net family inet6");
  auto h4 = client_->Header("blackhole4");
  ASSERT_TRUE(h4.ok()) << h4.error().Message();
  EXPECT_EQ(h4->name, "blackhole4");
  EXPECT_EQ(h4->type, "hash:net");
  EXPECT_EQ(h4->family, NFPROTO_IPV4);
  EXPECT_EQ(h4->maxelem, 100u);
  EXPECT_EQ(h4->elements, 2u);
  // The kernel tells what the set takes: more than nothing for two members.
  ASSERT_TRUE(h4->memsize.has_value());
  EXPECT_GT(*h4->memsize, 0u);
  auto h6 = client_->Header("blackhole6");
  ASSERT_TRUE(h6.ok()) << h6.error().Message();
  EXPECT_EQ(h6->family, NFPROTO_IPV6);
  EXPECT_EQ(h6->elements, 0u);

  auto missing = client_->Header("nosuchset");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code(), std::errc::no_such_file_or_directory);
}

TEST_F(IpSetClientTest, ListStreamsEveryMemberOfALargeSet) {
  // 3000 members span several datagrams of the dump.
  sh("ipset create big hash:ip family inet maxelem 4096 && "
     "for i in $(seq 0 2999); do echo add big 10.$((i / 256)).$((i % 256)).1; done | ipset "
     "restore");
  std::set<std::string> members;
  int headers = 0;
  Status s = client_->List("big", {[&](const SetHeader&) { ++headers; },
                                   [&](const SetMember& m) { members.insert(m.Text()); }});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(members.size(), 3000u);
  EXPECT_TRUE(members.count("10.0.0.1"));
  EXPECT_TRUE(members.count("10.11.183.1"));
}

TEST_F(IpSetClientTest, CreateMakesAMissingSetAndLeavesAnExistingOneAlone) {
  sh("ipset create blackhole6 hash:net family inet6 maxelem 10 && ipset add blackhole6 2001:db8::/64");
  struct Case {
    const char* name;
    uint8_t family;
    uint32_t maxelem;
    bool exists;            // the set was there before
    const char* wantHeader; // `ipset list -t` shows this afterwards
  } cases[] = {
      {"blackhole4", NFPROTO_IPV4, 1000, false, "Header: family inet hashsize 1024 maxelem 1000"},
      {"blackhole6", NFPROTO_IPV6, 65536, true, "Header: family inet6 hashsize 1024 maxelem 10"},
      {"blackhole4", NFPROTO_IPV4, 2000, true, "Header: family inet hashsize 1024 maxelem 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " maxelem " + std::to_string(c.maxelem));
    Status s = client_->Create({c.name, "hash:net", c.family, 0, c.maxelem});
    if (c.exists) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Code(), std::errc::file_exists) << s.error().Message();
    } else {
      ASSERT_TRUE(s.ok()) << s.error().Message();
    }
    auto list = ns_.Run({"ipset", "list", "-t", c.name});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("Type: hash:net\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(c.wantHeader), std::string::npos) << list.output;
  }
  EXPECT_EQ(ns_.Run({"ipset", "test", "blackhole6", "2001:db8::1"}).status, 0);

  Status noType = client_->Create({"other", "hash:nosuchtype", NFPROTO_IPV4, 0, 10});
  ASSERT_FALSE(noType.ok());
  EXPECT_TRUE(IsNoSuchTypeError(noType.error().Code())) << noType.error().Message();
}

TEST_F(IpSetClientTest, AddTestAndDeleteAreAnsweredByTheKernel) {
  sh("ipset create blackhole6 hash:net family inet6 && ipset create tiny hash:net maxelem 1");
  ASSERT_TRUE(client_->Add("blackhole6", "2001:db8::1/64").ok());
  Status twice = client_->Add("blackhole6", "2001:db8::1/64");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(IsExistError(twice.error().Code()));
  auto in = client_->Test("blackhole6", "2001:db8::77");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_TRUE(*in);

  std::vector<std::string> members;
  ASSERT_TRUE(
      client_
          ->List("blackhole6", {nullptr, [&](const SetMember& m) { members.push_back(m.Text()); }})
          .ok());
  EXPECT_EQ(members, std::vector<std::string>{"2001:db8::/64"});

  ASSERT_TRUE(client_->Del("blackhole6", "2001:db8::1/64").ok());
  auto out = client_->Test("blackhole6", "2001:db8::77");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(*out);
  Status again = client_->Del("blackhole6", "2001:db8::1/64");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExistError(again.error().Code()));

  ASSERT_TRUE(client_->Add("tiny", "192.0.2.1").ok());
  Status full = client_->Add("tiny", "192.0.2.2");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(IsSetFullError(full.error().Code())) << full.error().Message();

  Status missing = client_->Add("nosuchset", "192.0.2.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
}

}  // namespace
}  // namespace moatline::netlink
