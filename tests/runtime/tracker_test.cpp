// The stand-in tracker's ticks with a scripted player: each handler polls its server
// anew, so what a tick shows must come from answers that agree on one moment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"
#include "platform/lirvo/tracker.h"
#include "lirvo/records.h"

namespace {

// What one info poll of the scripted player finds: a file (empty for no song) and rates.
struct Moment {
  std::string file;
  std::int32_t sampleRate = 0;
  std::int32_t position = 0;
};

// The scripted player's answers, one per call, in order.
std::deque<std::int32_t> statusAnswers;
std::deque<Moment> infoAnswers;
int statusCalls = 0;
int infoCalls = 0;
// When set, the info handler stops the tracker's calls as it returns, as a wait that
// ends meanwhile does.
lirvo::Tracker* stopAfterInfo = nullptr;

std::vector<std::int32_t> commands;

std::int32_t Connected(std::uintptr_t, std::int32_t) { return kConnected; }
std::int32_t Nothing(std::uintptr_t, std::int32_t) { return 0; }
std::int32_t Command(std::uintptr_t, std::int32_t code) {
  commands.push_back(code);
  return 0;
}

std::int32_t Status(std::uintptr_t, std::int32_t) {
  ++statusCalls;
  if (statusAnswers.empty()) return kRequestFailed;
  const std::int32_t answer = statusAnswers.front();
  statusAnswers.pop_front();
  return answer;
}

WideChar* HostText(const std::string& text) { return NarrowToWide(text.c_str()); }

std::int32_t Info(std::uintptr_t record, std::int32_t) {
  ++infoCalls;
  if (infoAnswers.empty()) return kRequestFailed;
  const Moment moment = infoAnswers.front();
  infoAnswers.pop_front();
  auto& info = *reinterpret_cast<TrackInfo*>(record);
  for (const TrackTextField& field : kTrackTextFields) info.*field.member = HostText("");
  FreeHostMemory(const_cast<WideChar*>(info.fileName));
  info.fileName = HostText(moment.file);
  info.sampleRate = moment.sampleRate;
  info.bitrate = moment.sampleRate != 0 ? 320 : 0;
  info.position = moment.position;
  if (stopAfterInfo != nullptr) stopAfterInfo->StopCallsAt(std::chrono::steady_clock::now());
  return kInfoDelivered;
}

class TrackerTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statusAnswers.clear();
    infoAnswers.clear();
    statusCalls = infoCalls = 0;
    stopAfterInfo = nullptr;
    commands.clear();
    tracker_.Provide();
    PlayerRegistration record{};
    record.name = "scripted";
    record.init = record.deinit = record.getName = &Nothing;
    record.command = &Command;
    record.check = &Connected;
    record.status = &Status;
    record.info = &Info;
    ASSERT_EQ(lirvo::Tracker::Service(kRegisterPlayerOperation, reinterpret_cast<EventValue>(&record)), 1);
  }

  lirvo::Tracker tracker_;
};

const Moment kSong{"a.flac", 44100, 7};
const Moment kNoSong{"", 0, 0};
const Moment kStoppedOnSong{"a.flac", 0, 0};

TEST_F(TrackerTickTest, ATickShowsOnlyAnswersOfOneMoment) {
  // Regression: while the queue was cleared and refilled, ticks showed "playing" with no
  // file and no tags, or "stopped" with a song's rates and elapsed time.
  const struct {
    const char* label;
    std::vector<std::int32_t> statuses;
    std::vector<Moment> infos;
    std::int32_t shownState;  // kRequestFailed: the tick failed
    std::string shownFile;
    int infoCalls;
  } rows[] = {
      {"answers that agree", {PlayStatePlaying, PlayStatePlaying}, {kSong}, PlayStatePlaying, "a.flac", 1},
      {"stopped on its song", {PlayStateStopped, PlayStateStopped}, {kStoppedOnSong}, PlayStateStopped, "a.flac", 1},
      {"the state changed after the info: asked again",
       {PlayStatePlaying, PlayStateStopped, PlayStateStopped}, {kNoSong, kNoSong}, PlayStateStopped, "", 2},
      {"playing beside an info with no song: asked again",
       {PlayStatePlaying, PlayStatePlaying, PlayStatePlaying}, {kNoSong, kSong}, PlayStatePlaying, "a.flac", 2},
      {"stopped beside an info with a song's rates: asked again",
       {PlayStateStopped, PlayStateStopped, PlayStateStopped}, {kSong, kNoSong}, PlayStateStopped, "", 2},
      {"stopped beside an elapsed time alone: asked again",
       {PlayStateStopped, PlayStateStopped, PlayStateStopped}, {{"a.flac", 0, 7}, kStoppedOnSong}, PlayStateStopped,
       "a.flac", 2},
      {"a state the tracker does not know, twice: shown as it is", {PlayStateUnknown, PlayStateUnknown}, {kSong},
       PlayStateUnknown, "a.flac", 1},
      {"paused beside no song at every ask: the tick fails",
       {PlayStatePaused, PlayStatePaused, PlayStatePaused, PlayStatePaused}, {kNoSong, kNoSong, kNoSong},
       kRequestFailed, "", 3},
      {"the state changes at every ask: the tick fails",
       {PlayStatePlaying, PlayStateStopped, PlayStatePlaying, PlayStateStopped}, {kSong, kNoSong, kSong},
       kRequestFailed, "", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    statusAnswers.assign(row.statuses.begin(), row.statuses.end());
    infoAnswers.assign(row.infos.begin(), row.infos.end());
    infoCalls = 0;
    const lirvo::NowPlaying now = tracker_.Tick();
    EXPECT_EQ(infoCalls, row.infoCalls);
    EXPECT_TRUE(statusAnswers.empty() && infoAnswers.empty()) << "every scripted answer was asked for";
    if (row.shownState == kRequestFailed) {
      EXPECT_EQ(now.failure.kind, lirvo::FailureKind::StateKeptChanging);
      EXPECT_FALSE(now.Reported());
      EXPECT_EQ(now.Text(&TrackInfo::fileName), "") << "a failed tick shows no song";
      EXPECT_EQ(now.numbers.sampleRate, 0);
    } else {
      EXPECT_TRUE(now.Reported());
      EXPECT_EQ(now.state, row.shownState);
      EXPECT_EQ(now.Text(&TrackInfo::fileName), row.shownFile);
      EXPECT_TRUE(lirvo::OneMoment(now.state, now));
    }
  }
}

TEST_F(TrackerTickTest, ATickStoppedBeforeItsAnswersAgreedShowsNothing) {
  // Regression: --once whose wait ended between the info and the status after it
  // printed the song with state "none".
  statusAnswers = {PlayStatePaused, PlayStatePaused};
  infoAnswers = {kSong};
  stopAfterInfo = &tracker_;
  const lirvo::NowPlaying now = tracker_.Tick();
  stopAfterInfo = nullptr;
  EXPECT_TRUE(now.cutShort);
  EXPECT_FALSE(now.Reported());
  EXPECT_EQ(now.Text(&TrackInfo::fileName), "");
  EXPECT_EQ(statusCalls, 1) << "no call starts once calls are stopped";
}

TEST_F(TrackerTickTest, TheSpaceKeyGoesByWhatTheLastTickShowed) {
  // The player maps play/pause to "play" unless its server is paused, so a song shown
  // playing needs "pause". After a failed tick nothing is shown playing: play/pause lets
  // the player go by its server.
  statusAnswers = {PlayStatePlaying, PlayStatePlaying};
  infoAnswers = {kSong};
  ASSERT_TRUE(tracker_.Tick().Reported());
  tracker_.PlayOrPause();
  ASSERT_TRUE(tracker_.Tick().failure.failed()) << "no status answer is scripted";
  tracker_.PlayOrPause();
  EXPECT_EQ(commands, (std::vector<std::int32_t>{CommandPause, CommandPlayPause}));
}

TEST_F(TrackerTickTest, AStatusThatFailsAfterTheInfoFailsTheTick) {
  statusAnswers = {PlayStatePlaying};  // the second status poll fails
  infoAnswers = {kSong};
  const lirvo::NowPlaying now = tracker_.Tick();
  EXPECT_EQ(now.state, kRequestFailed);
  EXPECT_FALSE(now.Reported());
  EXPECT_EQ(now.Text(&TrackInfo::fileName), "");
  EXPECT_EQ(infoCalls, 1);
}

}  // namespace
