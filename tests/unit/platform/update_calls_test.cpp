/*
 * Runs platformCanInstall, platformTriggerInstall and platformApplyResult against a
 * FakeServiceManager that the tests move from missing to installed, denied, running and finished.
 * A new fake has no update service, so the first call in a test meets the missing case. The first
 * function answers with a flag and a reason text, the other two with a value or an error carrying
 * a code.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "platform/fake.h"

namespace orvex::platform {
namespace {

TEST(UpdateServiceCalls, CanInstallTellsMissingFromRefused) {
  FakeServiceManager fake;
  auto missing = platformCanInstall(fake);
  EXPECT_FALSE(missing.can_install);
  // In the words of this system: on Linux no advice to run the Windows setup.
  EXPECT_EQ(missing.reason, MissingUpdateServiceReason());
  EXPECT_EQ(missing.reason,
            "Der Dienst ORVEXUpdate (orvex-update.service) fehlt. Automatische Updates gibt es nur, wenn "
            "die Dienste mit „orvex service install“ eingerichtet sind — bitte das einmal als root ausführen.");

  fake.Install(kUpdateServiceName);
  fake.Deny(kUpdateServiceName, 5);
  auto refused = platformCanInstall(fake);
  EXPECT_FALSE(refused.can_install);
  EXPECT_EQ(refused.reason, "Kein Zugriff auf den Dienst ORVEXUpdate: Access is denied.");

  // Code 0 lifts the denial set above; the service is still installed, so the reason must become
  // empty.
  fake.Deny(kUpdateServiceName, 0);
  auto ok = platformCanInstall(fake);
  EXPECT_TRUE(ok.can_install);
  EXPECT_EQ(ok.reason, "");
}

TEST(UpdateServiceCalls, TriggerCountsAlreadyRunningAsStarted) {
  FakeServiceManager fake;
  auto missing = platformTriggerInstall(fake);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorServiceDoesNotExist);

  fake.Install(kUpdateServiceName);
  ASSERT_TRUE(platformTriggerInstall(fake));
  // After this second the fake reports Running, so the next trigger really meets a running
  // service.
  fake.Sleep(std::chrono::seconds(1));
  ASSERT_EQ(fake.Query(kUpdateServiceName)->state, ServiceState::Running);
  EXPECT_TRUE(platformTriggerInstall(fake));  // 1056 from the manager
  EXPECT_EQ(fake.Calls().back(), "Start ORVEXUpdate");
}

TEST(UpdateServiceCalls, ApplyResultReadsTheEndState) {
  FakeServiceManager fake;
  EXPECT_EQ(platformApplyResult(fake).error().code, kErrorServiceDoesNotExist);

  fake.Install(kUpdateServiceName);
  ASSERT_TRUE(platformTriggerInstall(fake));
  // Read straight after the start: an unfinished run is neither stopped nor failed.
  auto pending = platformApplyResult(fake);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->stopped);
  EXPECT_FALSE(pending->failed);

  fake.Finish(kUpdateServiceName, 1);  // the apply run failed
  auto failed = platformApplyResult(fake);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->stopped);
  EXPECT_TRUE(failed->failed);

  // A new run must replace the failed outcome: exit code 1 gave failed, the following 0 must clear
  // it.
  ASSERT_TRUE(platformTriggerInstall(fake));
  fake.Sleep(std::chrono::seconds(1));
  fake.Finish(kUpdateServiceName, 0);
  auto done = platformApplyResult(fake);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->stopped);
  EXPECT_FALSE(done->failed);
}

}  // namespace
}  // namespace orvex::platform
