/*
 * Pins down how the fake service manager answers, because other tests rely on it in place of a
 * real one. Each test drives a service through calls such as Create, Start, Stop and Delete and
 * compares the error code or the queried state. A start or stop first shows as pending, so the
 * tests call Sleep on the fake to let it complete.
 */
#include "platform/fake.h"

#include <gtest/gtest.h>

namespace orvex::platform {
namespace {

using std::chrono::milliseconds;

// Success gives 0, so a comparison with a kError constant also fails when the call unexpectedly
// succeeds, and error() is not read from a success.
std::uint32_t codeOf(const SysStatus& s) { return s ? 0 : s.error().code; }

ServiceConfig named(const std::string& name) {
  ServiceConfig c;
  c.name = name;
  return c;
}

TEST(FakeServiceManager, AnswersWithTheServiceManagersCodes) {
  FakeServiceManager fake;
  EXPECT_EQ(codeOf(fake.Open("X")), kErrorServiceDoesNotExist);
  EXPECT_EQ(codeOf(fake.Start("X")), kErrorServiceDoesNotExist);
  ASSERT_TRUE(fake.Create(named("X")));
  EXPECT_EQ(codeOf(fake.Create(named("X"))), kErrorServiceExists);
  EXPECT_EQ(codeOf(fake.Stop("X")), kErrorServiceNotActive);

  ASSERT_TRUE(fake.Start("X"));
  EXPECT_EQ(fake.Query("X")->state, ServiceState::StartPending);
  EXPECT_EQ(codeOf(fake.Start("X")), kErrorServiceAlreadyRunning);
  fake.Sleep(milliseconds(100));
  EXPECT_EQ(fake.Query("X")->state, ServiceState::Running);
  ASSERT_TRUE(fake.Stop("X"));
  EXPECT_EQ(fake.Query("X")->state, ServiceState::StopPending);
  fake.Sleep(milliseconds(100));
  EXPECT_EQ(fake.Query("X")->state, ServiceState::Stopped);

  // The service has to be running again for this case: a stopped one would answer
  // kErrorServiceNotActive before its refusal to stop matters.
  FakeServiceManager::Behaviour busy;
  busy.accepts_stop = false;
  fake.SetBehaviour("X", busy);
  ASSERT_TRUE(fake.Start("X"));
  fake.Sleep(milliseconds(100));
  EXPECT_EQ(codeOf(fake.Stop("X")), kErrorInvalidServiceControl);
}

TEST(FakeServiceManager, ServiceThatFailsStopsWithItsOwnExitCode) {
  FakeServiceManager fake;
  fake.Install("ORVEX");
  FakeServiceManager::Behaviour failing;
  failing.stops_after = milliseconds(200);
  failing.exit_code = 1;
  fake.SetBehaviour("ORVEX", failing);
  ASSERT_TRUE(fake.Start("ORVEX"));
  fake.Sleep(milliseconds(100));
  EXPECT_EQ(fake.Query("ORVEX")->state, ServiceState::Running);
  // The sleeps add up to 300 ms, past the 200 ms of stops_after. The win32 code 1066 then says
  // that the service's own code is in service_exit_code.
  fake.Sleep(milliseconds(200));
  auto st = fake.Query("ORVEX");
  EXPECT_EQ(st->state, ServiceState::Stopped);
  EXPECT_EQ(st->win32_exit_code, 1066u);
  EXPECT_EQ(st->service_exit_code, 1u);
}

TEST(FakeServiceManager, DeletedServiceStaysMarkedWhileHeldOpenOrRunning) {
  FakeServiceManager fake;
  fake.Install("X");
  fake.HoldOpen("X");
  ASSERT_TRUE(fake.Delete("X"));
  EXPECT_TRUE(fake.Open("X"));  // still there, marked for delete
  EXPECT_EQ(codeOf(fake.Delete("X")), kErrorServiceMarkedForDelete);
  EXPECT_EQ(codeOf(fake.Create(named("X"))), kErrorServiceMarkedForDelete);
  EXPECT_EQ(codeOf(fake.Start("X")), kErrorServiceMarkedForDelete);
  fake.Release("X");
  EXPECT_EQ(codeOf(fake.Open("X")), kErrorServiceDoesNotExist);

  fake.Install("Y");
  ASSERT_TRUE(fake.Start("Y"));
  fake.Sleep(milliseconds(100));
  ASSERT_TRUE(fake.Delete("Y"));
  EXPECT_TRUE(fake.Open("Y"));  // a running service goes only once it has stopped
  ASSERT_TRUE(fake.Stop("Y"));
  fake.Sleep(milliseconds(100));
  EXPECT_EQ(codeOf(fake.Open("Y")), kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace orvex::platform
