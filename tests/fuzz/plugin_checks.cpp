/*
 * Drives the plug-in through its life on the fake host and aborts the process at the first rule
 * that does not hold. StartWithOptionsPage comes first, CheckHandles may follow each step, and
 * FinishAndCheck ends the run. Failures pass through Require to Broken, which prints the host's
 * misuses before BrokenInsideHost prints the reason, runs the steps printer if one is set, and
 * aborts.
 */
#include "tests/fuzz/plugin_checks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mpd/connection.h"
#include "plugin/plugin.h"
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/plugin_harness.h"
#include "tracker/player.h"
#include "lirvo/records.h"

namespace fuzzchecks {
namespace {

std::function<void()>& StepsPrinter() {
  static std::function<void()> printer;
  return printer;
}

}  // namespace

void BrokenInsideHost(const std::string& what) {
  std::fprintf(stderr, "broken: %s\n", what.c_str());
  if (StepsPrinter()) StepsPrinter()();
  std::abort();
}

void Broken(const std::string& what) {
  for (const std::string& misuse : fakehost::Host().Misuses()) std::fprintf(stderr, "misuse: %s\n", misuse.c_str());
  BrokenInsideHost(what);
}

void Require(bool holds, const char* what) {
  if (!holds) Broken(what);
}

void SetStepsPrinter(std::function<void()> printer) { StepsPrinter() = std::move(printer); }

void CheckHandles() {
  fakehost::FakeHost& host = fakehost::Host();
  bool installed;
  {
    // Both globals are read under the one lock, so the pair is seen as it was at a single moment.
    std::lock_guard guard(connectionLock);
    installed = connection != nullptr;
    Require(installed == (receiveBuffer != nullptr), "a connection without its receive buffer");
    if (installed) Require(host.IsOpen(connection) && host.IsOpen(receiveBuffer), "a closed handle installed");
  }
  Require(host.OpenConnections() == (installed ? 1 : 0), "a connection open beside the installed one");
  Require(host.OpenReceiveBuffers() == (installed ? 1 : 0), "a receive buffer open beside the installed one");
  Require(host.Misuses().empty(), "a host contract broke");
}

CDlgBase* StartWithOptionsPage() {
  // The static's initialiser names the functions once per process, however many inputs are run.
  static const bool named = (fakehost::NameKnownFunctions(), true);
  (void)named;
  fakehost::FakeHost& host = fakehost::Host();
  fakehost::ResetPlugin();
  host.ProvideService(kPlayerService, sizeof(PlayerRegistration));
  fakehost::StartPlugin();
  host.Raise("Opt/Initialise", 1, 0);
  CDlgBase* dialog = host.Pages().back().dialog;
  dialog->onDialogInit();
  return dialog;
}

void FinishAndCheck() {
  fakehost::FakeHost& host = fakehost::Host();
  onPlayerDeinit(0, 0);
  CheckHandles();
  Require(host.OpenConnections() == 0, "a connection left open after deinit");
  // Live texts are counted only after the dialog is deleted and the plug-in unloaded, so what
  // those steps release is not reported as a leak.
  host.DeletePageDialog(0);
  thePlugin.onUnload();
  Require(host.Texts().live == 0, "a text leaked");
  Require(host.Misuses().empty(), "a host contract broke");
}

}  // namespace fuzzchecks
