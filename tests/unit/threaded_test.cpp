// The handlers called from several tracker threads while the options are applied and
// worker threads connect for real: a workload for ThreadSanitizer, with the
// invariants that must hold when it is over.
#include <atomic>
#include <thread>

#include "mpd/commands.h"
#include "options/options_page.h"
#include "plugin/plugin.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using ThreadedTest = PluginTest;

constexpr int kTrackerThreads = 4;
// A multiple of 20, the number of steps: as 7 and 20 share no factor, 20 calls in a row visit each
// step once, and 300 calls make 15 full rounds.
constexpr int kCallsPerThread = 300;

TEST_F(ThreadedTest, HandlersFromManyThreadsKeepOneConnectionAndLeakNothing) {
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  host.Serve(fakehost::ServerScript{"OK MPD 0.23.5\n", kStatusPlaying, kSongFull, "OK\n", "OK\n"});
  // Set before Start, so that workers begun from here on run beside the test's own threads.
  host.RunWorkersOnThreads(true);
  Start();
  // Asserted because the next line takes the last page, which must exist.
  ASSERT_EQ(host.Raise("Opt/Initialise", 1, 0), 1);
  CDlgBase* dialog = host.Pages().back().dialog;
  dialog->onDialogInit();

  // Several threads add to these counters; they are judged once, after the joins.
  std::atomic<int> unexpected{0};
  std::atomic<int> successfulPolls{0};
  auto tracker = [&](int seed) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      // The seed shifts the starting point, so threads at the same i are at different handlers:
      // for i = 0 the seeds 0 to 3 give steps 0, 3, 6 and 9.
      const int step = (i * 7 + seed * 3) % 20;
      std::int32_t result = 0;
      bool polled = false;
      if (step < 6) {
        TrackInfo info{};
        result = onPlayerGetInfo(reinterpret_cast<std::uintptr_t>(&info), 0);
        // Texts handed out with a result of 0 belong to the caller; one left over would show in
        // the final count of live texts.
        if (result == 0) fakehost::ReleaseTrackTexts(info);
        unexpected += result != 0 && result != -1;
        polled = info.title != nullptr;
      } else if (step < 10) {
        result = onPlayerGetStatus(0, 0);
        unexpected += result < -1 || result > PlayStateUnknown;
        polled = result > 0;
      } else if (step < 13) {
        result = onPlayerCheck(0, 0);
        unexpected += result != 0 && result != 1 && result != 3;
        polled = result == 1;
      } else if (step < 17) {
        // Steps 13 to 16 send commands 4, 5, 1 and 2.
        unexpected += SendCommand(0, 1 + step % 5) != 0;
      } else if (step == 17) {
        unexpected += onPlayerGetName(0, 0) != 0;
      } else if (step == 18) {
        unexpected += onPlayerInit(0, 0) != 0;
      } else if (seed == 0 && i % 60 == 19) {
        unexpected += onPlayerDeinit(0, 0) != 0;
      }
      successfulPolls += polled;
    }
  };
  auto options = [&] {
    for (int i = 0; i < 100; ++i) {
      // Port and server both differ from the previous round's, so each apply brings a real change.
      host.SetFieldNumber(dialog, kPortControlId, 6600 + i % 3);
      host.SetFieldText(dialog, kServerControlId, i % 2 ? WIDE_TEXT("127.0.0.1") : WIDE_TEXT("localhost"));
      unexpected += !dialog->onDialogApply();
    }
  };

  onPlayerInit(0, 0);
  std::vector<std::thread> threads;
  for (int seed = 0; seed < kTrackerThreads; ++seed) threads.emplace_back(tracker, seed);
  threads.emplace_back(options);
  for (std::thread& thread : threads) thread.join();
  // Comes after the joins above, when no handler can start another worker, so the checks below see
  // a settled state.
  host.JoinWorkers();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(successfulPolls.load(), 0) << "the workload never reached the server";
  ExpectOnlyInstalledHandlesOpen();
  // Gives up the connection still installed, which the zero counts below depend on.
  onPlayerDeinit(0, 0);
  EXPECT_EQ(host.OpenConnections(), 0);
  EXPECT_EQ(host.OpenReceiveBuffers(), 0);
  host.DeletePageDialog(0);
  thePlugin.onUnload();
  EXPECT_EQ(host.Texts().live, 0u);
}

}  // namespace
}  // namespace lirvo_test
