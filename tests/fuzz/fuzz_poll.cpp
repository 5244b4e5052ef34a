// Whole polls on the fake host, driven by arbitrary input: scripted receives (whole,
// split, empty, failing), the tracker's handlers, commands, connection failures and
// options changes, in any order. After every step at most one connection is open and
// it is the installed one; at the end nothing has leaked and no host contract broke.
//
// The input is a list of records separated by '|'. A record's first byte picks the step
// (any byte picks one) and the rest is its payload, so seeds are easy to write by hand:
//   I|W|G0.23.5|Rstate: play\nOK\n|ROK\n|i
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mpd/commands.h"
#include "mpd/connection.h"
#include "options/options_page.h"
#include "plugin/plugin.h"
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/plugin_harness.h"
#include "tests/fuzz/plugin_checks.h"
#include "tracker/player.h"
#include "lirvo/records.h"

namespace {

using fakehost::FakeHost;
using fakehost::Host;
using fuzzchecks::CheckHandles;
using fuzzchecks::Require;

void Info() {
  TrackInfo info{};
  const std::int32_t result = onPlayerGetInfo(reinterpret_cast<std::uintptr_t>(&info), 0);
  Require(result == 0 || result == -1, "an info result");
  // The tracker owns what it was given.
  if (result == 0) fakehost::ReleaseTrackTexts(info);
}

void Step(char op, std::string_view payload, CDlgBase* dialog) {
  FakeHost& host = Host();
  const int first = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
  switch (op) {
    case 'G': host.Greet(payload); break;
    case 'R': host.Reply(payload); break;
    case 'S':
      host.SplitNextReply(1 + first % 8);
      host.Reply(payload.substr(payload.empty() ? 0 : 1));
      break;
    case 'N': host.DeliverNothing(); break;
    case 'F': host.FailNextReceive(); break;
    case 'i': Info(); break;
    case 's': {
      const std::int32_t status = onPlayerGetStatus(0, 0);
      Require(status >= -1 && status <= 4, "a status result");
      break;
    }
    case 'c': {
      const std::int32_t check = onPlayerCheck(0, 0);
      Require(check == 0 || check == 1 || check == 3, "a check result");
      break;
    }
    case 'n': Require(onPlayerGetName(0, 0) == 0, "a name result"); break;
    case 'I': Require(onPlayerInit(0, 0) == 0, "an init result"); break;
    case 'D': Require(onPlayerDeinit(0, 0) == 0, "a deinit result"); break;
    case 'C': Require(SendCommand(0, first - '0') == 0, "a command result"); break;
    case 'W': fakehost::RunWorkersWithoutPause(); break;
    case 'O': host.FailNextOpen(); break;
    case 'B': host.FailNextReceiveBuffer(); break;
    case 'T': host.FailNextWorkerStart(); break;
    case 'P':
      host.SetFieldText(dialog, kPasswordControlId, fakehost::ToWide(payload));
      dialog->onDialogApply();
      break;
    case 'H':
      host.SetFieldText(dialog, kServerControlId, fakehost::ToWide(payload));
      host.SetFieldNumber(dialog, kPortControlId, first * 257);
      dialog->onDialogApply();
      break;
  }
}

constexpr char kSteps[] = "GRSNFiscnIDCWOBTPH";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CDlgBase* dialog = fuzzchecks::StartWithOptionsPage();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('|', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view record = input.substr(at, end - at);
    at = end + 1;
    if (record.empty()) continue;
    // Letters stand for themselves; any other byte picks a step by its value.
    char op = record[0];
    if (std::string_view(kSteps).find(op) == std::string_view::npos) {
      op = kSteps[static_cast<unsigned char>(op) % (sizeof kSteps - 1)];
    }
    Step(op, record.substr(1), dialog);
    CheckHandles();
  }

  fuzzchecks::FinishAndCheck();
  return 0;
}
