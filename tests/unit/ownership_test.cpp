// Who releases the texts: the tracker those it was handed, the plug-in those a later
// poll replaced before any info request and, at unload, what it still holds.
#include "plugin/plugin.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

class OwnershipTest : public PluginTest {
 protected:
  void ServeAPlayingSong() {
    host.Serve(fakehost::ServerScript{"OK MPD 0.23.5\n", kStatusPlaying, kSongFull, "OK\n", "OK\n"});
  }

  // Everything the host made has been released once the tracker released its texts and
  // the plug-in closed and unloaded.
  void ExpectNothingLeaksAtTheEnd() {
    onPlayerDeinit(0, 0);
    thePlugin.onUnload();
    const fakehost::TextCounts counts = host.Texts();
    EXPECT_EQ(counts.live, 0u);
    EXPECT_EQ(counts.allocations, counts.releases);
  }
};

TEST_F(OwnershipTest, ManyPollsWithAndWithoutInfoRequestsLeakNothing) {
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  ServeAPlayingSong();
  StartAndConnect();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    switch (i % 5) {
      case 0: ASSERT_EQ(InfoAndRelease(), 0); break;
      case 1: ASSERT_EQ(onPlayerGetStatus(0, 0), PlayStatePlaying); break;
      case 2: ASSERT_EQ(onPlayerCheck(0, 0), 1); break;
      case 3: ASSERT_EQ(onPlayerGetStatus(0, 0), PlayStatePlaying); break;
      case 4: ASSERT_EQ(InfoAndRelease(), 0); break;
    }
  }
  // The record's texts at every poll, and the password and host texts of the connection.
  EXPECT_GE(host.Texts().allocations, 300u * std::size(kTrackTextFields));
  ExpectNothingLeaksAtTheEnd();
}

TEST_F(OwnershipTest, HandedTextsStayTheTrackersAndReplacedOnesAreReleased) {
  ServeAPlayingSong();
  StartAndConnect();
  TrackInfo info{};
  ASSERT_EQ(Info(info), 0);
  const WideChar* handed = info.title;

  ASSERT_EQ(onPlayerGetStatus(0, 0), PlayStatePlaying);
  EXPECT_TRUE(host.IsLiveText(handed)) << "a poll released a text the tracker owns";
  const WideChar* notHanded;
  {
    std::lock_guard guard(connectionLock);
    notHanded = snapshot.title;
  }
  ASSERT_EQ(onPlayerCheck(0, 0), 1);
  EXPECT_FALSE(host.IsLiveText(notHanded)) << "a replaced text that no one was handed leaked";

  fakehost::ReleaseTrackTexts(info);
  ExpectNothingLeaksAtTheEnd();
}

TEST_F(OwnershipTest, UnloadReleasesTheTextsOfTheLastPoll) {
  ServeAPlayingSong();
  StartAndConnect();
  ASSERT_EQ(onPlayerGetStatus(0, 0), PlayStatePlaying);
  ExpectNothingLeaksAtTheEnd();
}

TEST_F(OwnershipTest, FailedPollsAndReconnectsLeakNothing) {
  ServeAPlayingSong();
  StartAndConnect();
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    if (i % 7 == 3) FailReceive(1 + i % 3);
    const std::int32_t result = i % 2 == 0 ? InfoAndRelease() : onPlayerGetStatus(0, 0);
    EXPECT_TRUE(result == 0 || result == -1 || result == PlayStatePlaying) << result;
    fakehost::RunWorkersWithoutPause();
    ExpectOnlyInstalledHandlesOpen();
  }
  EXPECT_GT(host.ConnectionsOpened(), 1) << "no reconnect happened";
  ExpectNothingLeaksAtTheEnd();
}

}  // namespace
}  // namespace lirvo_test
