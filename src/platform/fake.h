#pragma once
// An in-memory service manager with the semantics of the Windows service control manager, for
// the tests of everything written against platform::ServiceManager. It runs in virtual time:
// it is also the Clock of the code under test, and Sleep advances that time. Started services
// become running, and stopped ones stopped, after the delays of their Behaviour.
//
// What it models: unknown names (1060), creating an existing name (1073), starting a running
// service (1056), stopping one that does not run (1062) or does not accept stop (1052), and a
// deleted service that stays "marked for delete" (1072 for create, start, delete) while it
// still runs or another program holds it open.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvex::platform {

class FakeServiceManager : public ServiceManager, public Clock {
 public:
  // How a service behaves when started and stopped.
  struct Behaviour {
    std::chrono::milliseconds start_delay{100};  // start pending → running
    std::chrono::milliseconds stop_delay{100};   // stop pending → stopped
    bool accepts_stop = true;                    // false: Stop answers 1052 while it runs
    // Set: the service stops by itself this long after the start, with this service-specific
    // exit code (a web server whose port is taken, an update service that finished).
    std::optional<std::chrono::milliseconds> stops_after;
    std::uint32_t exit_code = 0;
  };

  // The settings a service holds besides its general configuration.
  struct Service {
    ServiceConfig config;
    std::string description;
    bool delayed_start = false;
    std::optional<Recovery> recovery;
    bool failure_actions_on_non_crash = false;
    std::string sddl;  // empty: the system's default rights
    ServiceStatus status;
    Behaviour behaviour;
    bool marked_for_delete = false;
    int held_open = 0;  // handles other programs hold
    std::chrono::steady_clock::time_point due{};  // when the pending state ends
    std::optional<std::chrono::steady_clock::time_point> ends_at;  // stops by itself then
  };

  // ServiceManager
  SysStatus Open(const std::string& name) override;
  SysStatus Create(const ServiceConfig& config) override;
  SysStatus ChangeConfig(const ServiceConfig& config) override;
  SysResult<ServiceConfig> QueryConfig(const std::string& name) override;
  SysStatus SetDescription(const std::string& name, const std::string& description) override;
  SysStatus SetDelayedStart(const std::string& name, bool delayed) override;
  SysStatus SetRecovery(const std::string& name, const Recovery& recovery) override;
  SysStatus SetFailureActionsOnNonCrash(const std::string& name, bool on) override;
  SysStatus SetAccessRules(const std::string& name, const std::string& sddl) override;
  SysStatus Delete(const std::string& name) override;
  SysStatus Start(const std::string& name) override;
  SysStatus Stop(const std::string& name) override;
  SysResult<ServiceStatus> Query(const std::string& name) override;

  // Clock (virtual time)
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds duration) override;

  // ---- Test controls ----
  // Creates a stopped service directly (as an installation would have).
  void Install(const std::string& name);
  void SetBehaviour(const std::string& name, const Behaviour& behaviour);
  // A running service stops by itself now with this service-specific exit code (0: plain 0).
  void Finish(const std::string& name, std::uint32_t service_exit_code);
  // Another program (say services.msc) opens or closes a handle on the service.
  void HoldOpen(const std::string& name);
  void Release(const std::string& name);
  // Every call on this name fails with `code` (5 for access denied); 0 lifts it.
  void Deny(const std::string& name, std::uint32_t code);
  // Every call of the operation ("SetDelayedStart", …) fails with `code`, on every service: a
  // manager that lacks the setting (124, as wine lacks the delayed start).
  void Lack(const std::string& op, std::uint32_t code) { lacking_[op] = code; }
  // The service as it is now; nullptr when it does not exist.
  const Service* Find(const std::string& name);
  // The calls so far, as "Start ORVEX", "Delete ORVEXUpdate", …
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  SysResult<Service*> lookup(const std::string& op, const std::string& name);
  void settle();

  std::map<std::string, Service> services_;
  std::map<std::string, std::uint32_t> denied_;
  std::map<std::string, std::uint32_t> lacking_;
  std::vector<std::string> calls_;
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace orvex::platform
