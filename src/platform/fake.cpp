/*
 * Plays a service manager over a map of services, with a clock that only Sleep moves. Operations
 * that need an existing service pass through lookup, which logs the call, applies the transitions
 * that are due, and then yields either an error or a pointer into the map. Start and Stop merely
 * enter a pending state and store its end in due; settle later completes it by comparing due with
 * now_. The test controls change the same map directly and leave no entry in the call log.
 */
#include "platform/fake.h"

namespace orvex::platform {
namespace {

// The texts Windows gives for the codes the fake answers with.
std::string messageOf(std::uint32_t code) {
  switch (code) {
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case 5: return "Access is denied.";
    case kErrorInvalidLevel: return "Invalid level.";
    // Deny and Lack accept any code, so one without a text here still gets a readable message: 87
    // gives "Error 87".
    default: return "Error " + std::to_string(code);
  }
}

std::unexpected<SysError> failWith(std::uint32_t code) { return SysFail(code, messageOf(code)); }

// The system exit code Windows reports for a service that ended with its own exit code.
constexpr std::uint32_t kErrorServiceSpecificError = 1066;

}  // namespace

// The call is logged before any check, so failed calls appear in Calls() too. A denied name wins
// over a lacking operation, and both win over a missing service. settle must run before the find,
// since it may erase the entry; the returned pointer holds until a later settle erases that
// service.
SysResult<FakeServiceManager::Service*> FakeServiceManager::lookup(const std::string& op, const std::string& name) {
  calls_.push_back(op + " " + name);
  settle();
  if (auto d = denied_.find(name); d != denied_.end()) return failWith(d->second);
  if (auto l = lacking_.find(op); l != lacking_.end()) return failWith(l->second);
  auto it = services_.find(name);
  if (it == services_.end()) return failWith(kErrorServiceDoesNotExist);
  return &it->second;
}

void FakeServiceManager::settle() {
  for (auto it = services_.begin(); it != services_.end();) {
    Service& s = it->second;
    if (s.status.state == ServiceState::StartPending && now_ >= s.due) {
      s.status.state = ServiceState::Running;
      // Counted from due, not now_, so one long Sleep gives the same times as many short ones.
      // With a start at 0, start_delay 100 and stops_after 50, a Sleep of 200 sets ends_at to 150,
      // and the next check stops the service in the same pass.
      if (s.behaviour.stops_after) s.ends_at = s.due + *s.behaviour.stops_after;
    }
    if (s.status.state == ServiceState::Running && s.ends_at && now_ >= *s.ends_at) {
      // An own exit code of 3 is reported as 1066 with 3 beside it; 0 leaves both fields 0.
      s.status = {ServiceState::Stopped, s.behaviour.exit_code ? kErrorServiceSpecificError : 0,
                  s.behaviour.exit_code};
      s.ends_at.reset();
    }
    if (s.status.state == ServiceState::StopPending && now_ >= s.due) s.status = {ServiceState::Stopped, 0, 0};
    // Comes after the transitions, so a marked service goes in the same pass that stops it, unless
    // a handle still holds it.
    if (s.marked_for_delete && s.held_open == 0 && s.status.state == ServiceState::Stopped)
      it = services_.erase(it);
    else
      ++it;
  }
}

SysStatus FakeServiceManager::Open(const std::string& name) {
  auto s = lookup("Open", name);
  if (!s) return std::unexpected(s.error());
  return {};
}

SysStatus FakeServiceManager::Create(const ServiceConfig& config) {
  calls_.push_back("Create " + config.name);
  settle();
  // A marked service still occupies its name until settle erases it, and the error tells the two
  // cases apart.
  if (auto it = services_.find(config.name); it != services_.end())
    return failWith(it->second.marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
  services_[config.name].config = config;
  return {};
}

SysStatus FakeServiceManager::ChangeConfig(const ServiceConfig& config) {
  auto s = lookup("ChangeConfig", config.name);
  if (!s) return std::unexpected(s.error());
  if ((*s)->marked_for_delete) return failWith(kErrorServiceMarkedForDelete);
  (*s)->config = config;
  return {};
}

SysResult<ServiceConfig> FakeServiceManager::QueryConfig(const std::string& name) {
  auto s = lookup("QueryConfig", name);
  if (!s) return std::unexpected(s.error());
  return (*s)->config;
}

SysStatus FakeServiceManager::SetDescription(const std::string& name, const std::string& description) {
  auto s = lookup("SetDescription", name);
  if (!s) return std::unexpected(s.error());
  (*s)->description = description;
  return {};
}

SysStatus FakeServiceManager::SetDelayedStart(const std::string& name, bool delayed) {
  auto s = lookup("SetDelayedStart", name);
  if (!s) return std::unexpected(s.error());
  (*s)->delayed_start = delayed;
  return {};
}

SysStatus FakeServiceManager::SetRecovery(const std::string& name, const Recovery& recovery) {
  auto s = lookup("SetRecovery", name);
  if (!s) return std::unexpected(s.error());
  (*s)->recovery = recovery;
  return {};
}

SysStatus FakeServiceManager::SetFailureActionsOnNonCrash(const std::string& name, bool on) {
  auto s = lookup("SetFailureActionsOnNonCrash", name);
  if (!s) return std::unexpected(s.error());
  (*s)->failure_actions_on_non_crash = on;
  return {};
}

SysStatus FakeServiceManager::SetAccessRules(const std::string& name, const std::string& sddl) {
  auto s = lookup("SetAccessRules", name);
  if (!s) return std::unexpected(s.error());
  (*s)->sddl = sddl;
  return {};
}

SysStatus FakeServiceManager::Delete(const std::string& name) {
  auto s = lookup("Delete", name);
  if (!s) return std::unexpected(s.error());
  if ((*s)->marked_for_delete) return failWith(kErrorServiceMarkedForDelete);
  (*s)->marked_for_delete = true;
  // A stopped service with no open handles is erased right here, so the pointer from lookup must
  // not be used afterwards.
  settle();
  return {};
}

SysStatus FakeServiceManager::Start(const std::string& name) {
  auto s = lookup("Start", name);
  if (!s) return std::unexpected(s.error());
  Service& svc = **s;
  if (svc.marked_for_delete) return failWith(kErrorServiceMarkedForDelete);
  if (svc.status.state != ServiceState::Stopped) return failWith(kErrorServiceAlreadyRunning);
  svc.status = {ServiceState::StartPending, 0, 0};
  svc.due = now_ + svc.behaviour.start_delay;
  return {};
}

SysStatus FakeServiceManager::Stop(const std::string& name) {
  auto s = lookup("Stop", name);
  if (!s) return std::unexpected(s.error());
  Service& svc = **s;
  switch (svc.status.state) {
    case ServiceState::Stopped: return failWith(kErrorServiceNotActive);
    // A repeated stop succeeds but leaves due alone, so it does not prolong the stop.
    case ServiceState::StopPending: return {};
    case ServiceState::StartPending: return failWith(1061);
    default: break;
  }
  if (!svc.behaviour.accepts_stop) return failWith(kErrorInvalidServiceControl);
  svc.status.state = ServiceState::StopPending;
  svc.due = now_ + svc.behaviour.stop_delay;
  // Without this, the old end time would survive the stop and could cut short a later run that has
  // no stops_after.
  svc.ends_at.reset();
  return {};
}

SysResult<ServiceStatus> FakeServiceManager::Query(const std::string& name) {
  auto s = lookup("Query", name);
  if (!s) return std::unexpected(s.error());
  return (*s)->status;
}

void FakeServiceManager::Sleep(std::chrono::milliseconds duration) {
  now_ += duration;
  settle();
}

void FakeServiceManager::Install(const std::string& name) {
  services_[name].config.name = name;
}

// A pending transition keeps the due time it already has. stops_after is read when the service
// becomes running, and exit_code when it ends by itself.
void FakeServiceManager::SetBehaviour(const std::string& name, const Behaviour& behaviour) {
  services_[name].behaviour = behaviour;
}

// Ends the service at once from whatever state it is in, without a stop pending phase; an unknown
// name is ignored.
void FakeServiceManager::Finish(const std::string& name, std::uint32_t service_exit_code) {
  auto it = services_.find(name);
  if (it == services_.end()) return;
  it->second.status = {ServiceState::Stopped, service_exit_code ? kErrorServiceSpecificError : 0,
                       service_exit_code};
  it->second.ends_at.reset();
  settle();
}

void FakeServiceManager::HoldOpen(const std::string& name) {
  if (auto it = services_.find(name); it != services_.end()) ++it->second.held_open;
}

// Handles are counted, so each HoldOpen needs its own Release. The count stays at zero or above
// because settle erases only at exactly 0. Releasing the last handle of a stopped, marked service
// removes it immediately.
void FakeServiceManager::Release(const std::string& name) {
  if (auto it = services_.find(name); it != services_.end() && it->second.held_open > 0) --it->second.held_open;
  settle();
}

void FakeServiceManager::Deny(const std::string& name, std::uint32_t code) {
  // Zero has to erase the entry: lookup fails for any name found in the map, whatever code is
  // stored.
  if (code == 0)
    denied_.erase(name);
  else
    denied_[name] = code;
}

// Inspects without logging a call, so a test's checks do not disturb Calls(). A pointer kept
// across later calls dangles once the service is erased.
const FakeServiceManager::Service* FakeServiceManager::Find(const std::string& name) {
  settle();
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

}  // namespace orvex::platform
