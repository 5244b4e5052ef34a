// What the fuzz targets that drive the whole plug-in on the fake host share: its start
// with the options page open, the checks made after every step (at most one connection
// is open and it is the installed one; no host contract broke) and at the end (nothing
// left open or allocated), and the way a broken rule is reported.
#pragma once

#include <functional>
#include <string>

#include "host/dialog.h"

namespace fuzzchecks {

// Prints what broke, the host's misuses and whatever the target's printer adds (the
// steps that led there), then aborts, so that libFuzzer keeps the input.
[[noreturn]] void Broken(const std::string& what);
// Broken for code that the fake host calls with its lock held (a peer), which must not
// ask the fake for its misuses.
[[noreturn]] void BrokenInsideHost(const std::string& what);
void Require(bool holds, const char* what);
void SetStepsPrinter(std::function<void()> printer);

void CheckHandles();

// Resets the plug-in and the fake host, starts the plug-in as the host does and opens
// its options page; returns the page's dialog.
CDlgBase* StartWithOptionsPage();
// The tracker's deinit, then the checks of the end, the page's deletion and the unload.
void FinishAndCheck();

}  // namespace fuzzchecks
