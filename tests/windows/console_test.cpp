// The console stop on Windows (platform::ConsoleStop): a Ctrl+C sent to the console reaches the
// hook's function, once, and after the hook has ended the previous handling is back. Runs under
// wine in a pseudo-terminal (`make winport`), where wine has a console that delivers the event.
//
// Prints one line per check (into the file named by the first argument, since wine's console
// output in a pseudo-terminal is full of cursor codes) and ends with exit status 1 when any
// check failed.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

int g_failures = 0;
std::FILE* g_out = stdout;

void check(bool cond, const std::string& name) {
  std::fprintf(g_out, "%s %s\n", cond ? "OK  " : "FAIL", name.c_str());
  std::fflush(g_out);
  if (!cond) ++g_failures;
}

// Waits up to 2 s for `count` to reach `want`.
bool reaches(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 100 && count.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return count.load() == want;
}

// Counts the events that pass the hook (the handler installed before it).
std::atomic<int> g_outer = 0;
BOOL WINAPI outer(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  ++g_outer;
  return TRUE;
}

// Sits on top of the chain while the hook lives and passes every event on; it keeps the
// thread that carries the first event through the chain, which ends once every handler
// has had its turn.
std::atomic<HANDLE> g_carrier = nullptr;
BOOL WINAPI probe(DWORD) {
  HANDLE own = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  HANDLE none = nullptr;
  if (own != nullptr && !g_carrier.compare_exchange_strong(none, own)) CloseHandle(own);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (g_out = std::fopen(argv[1], "w")) == nullptr) return 2;
  SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C is delivered, not ignored
  SetConsoleCtrlHandler(&outer, TRUE);
  std::atomic<int> fired = 0;
  {
    orvex::platform::ConsoleStop hook([&] { ++fired; });
    SetConsoleCtrlHandler(&probe, TRUE);
    check(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE, "Ctrl+C gesendet");
    check(reaches(fired, 1), "Ctrl+C erreicht den Stopp");
    HANDLE carrier = g_carrier.load();
    check(carrier != nullptr && WaitForSingleObject(carrier, 5000) == WAIT_OBJECT_0, "das Ereignis ist durch die Kette");
    check(fired.load() == 1 && g_outer.load() == 0, "genau einmal, und nur beim Stopp");
    if (carrier != nullptr) CloseHandle(carrier);
    SetConsoleCtrlHandler(&probe, FALSE);
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  check(reaches(g_outer, 1) && fired.load() == 1, "nach dem Ende gilt die vorige Behandlung");
  std::fprintf(g_out, "Windows-Konsolentest: %s\n", g_failures == 0 ? "bestanden" : "FEHLGESCHLAGEN");
  std::fclose(g_out);
  return g_failures == 0 ? 0 : 1;
}
