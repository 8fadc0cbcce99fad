#include "platform/redis/push.h"

#include <gtest/gtest.h>

#include "platform/redis/test_values.h"

namespace moatline::redis {
namespace {

using testvalues::ValueOf;

TEST(PushClassifierTest, NamesFoldCaseIntoOneKindAndFamily) {
  struct Case {
    const char* bytes;
    PushKind kind;
    PushFamily family;
  };
  const Case cases[] = {
      {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nx\r\n", PushKind::kMessage, PushFamily::kPubSub},
      {">3\r\n$7\r\nMESSAGE\r\n$2\r\nch\r\n$1\r\nx\r\n", PushKind::kMessage, PushFamily::kPubSub},
      {">3\r\n+Message\r\n+ch\r\n+x\r\n", PushKind::kMessage, PushFamily::kPubSub},
      {">3\r\n$8\r\nsmessage\r\n$2\r\nch\r\n$1\r\nx\r\n", PushKind::kSMessage,
       PushFamily::kPubSub},
      {">4\r\n$8\r\nPMESSAGE\r\n$1\r\n*\r\n$2\r\nch\r\n$1\r\nx\r\n", PushKind::kPMessage,
       PushFamily::kPubSub},
      {">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", PushKind::kConfirmation,
       PushFamily::kPubSub},
      {">3\r\n$12\r\nPUNSUBSCRIBE\r\n$2\r\nch\r\n:0\r\n", PushKind::kConfirmation,
       PushFamily::kPubSub},
      {">3\r\n$12\r\nsunsubscribe\r\n$2\r\nch\r\n:0\r\n", PushKind::kConfirmation,
       PushFamily::kPubSub},
      {">2\r\n$4\r\npong\r\n$0\r\n\r\n", PushKind::kPong, PushFamily::kPubSub},
      {">4\r\n$6\r\nMOVING\r\n:1\r\n:30\r\n$13\r\n10.0.0.2:6379\r\n", PushKind::kMoving,
       PushFamily::kMaintenance},
      {">3\r\n$6\r\nmoving\r\n:1\r\n:30\r\n", PushKind::kMoving, PushFamily::kMaintenance},
      {">3\r\n$9\r\nMIGRATING\r\n:2\r\n:1\r\n", PushKind::kMigrating, PushFamily::kMaintenance},
      {">2\r\n$8\r\nMIGRATED\r\n:2\r\n", PushKind::kMigrated, PushFamily::kMaintenance},
      {">2\r\n$12\r\nFAILING_OVER\r\n:3\r\n", PushKind::kFailingOver, PushFamily::kMaintenance},
      {">2\r\n$11\r\nfailed_over\r\n:3\r\n", PushKind::kFailedOver, PushFamily::kMaintenance},
      {">2\r\n$10\r\nSMIGRATING\r\n:4\r\n", PushKind::kSMigrating, PushFamily::kMaintenance},
      {">2\r\n$9\r\nSMIGRATED\r\n:4\r\n", PushKind::kSMigrated, PushFamily::kMaintenance},
      {">2\r\n$10\r\ninvalidate\r\n*0\r\n", PushKind::kOther, PushFamily::kOther},
      {">1\r\n$8\r\nmessages\r\n", PushKind::kOther, PushFamily::kOther},
      {">1\r\n$0\r\n\r\n", PushKind::kOther, PushFamily::kOther},
      {">0\r\n", PushKind::kOther, PushFamily::kOther},
      {">1\r\n:7\r\n", PushKind::kOther, PushFamily::kOther},
      {">1\r\n*1\r\n$7\r\nmessage\r\n", PushKind::kOther, PushFamily::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    PushKind kind = ClassifyPush(ValueOf(c.bytes));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(FamilyOf(kind), c.family);
  }
}

}  // namespace
}  // namespace moatline::redis
