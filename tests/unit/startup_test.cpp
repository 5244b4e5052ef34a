// Start-up and shut-down: the loader hook, onLoad, the modules-loaded step with its
// settings and registration, and onUnload.
#include "plugin/plugin.h"

#include "tests/fakehost/log_format.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using StartupTest = PluginTest;

// Each round passes the address of a local variable as the module handle. The expected line
// contains that same address, so the test fails if the hook registers another handle, registers
// twice or makes a further host call. The reason code must make no difference to the call or to
// the answer of 1.
TEST_F(StartupTest, EveryLoaderNotificationRegistersTheInstanceOnceAndSucceeds) {
  int moduleMarker = 0;
  const struct {
    const char* label;
    std::uint32_t reason;
  } notifications[] = {{"process detach", 0}, {"process attach", 1}, {"thread attach", 2}, {"thread detach", 3}};
  for (const auto& notification : notifications) {
    SCOPED_TRACE(notification.label);
    // The check below compares the whole list of calls, so the registrations of earlier rounds
    // have to go first.
    host.ClearCalls();
    EXPECT_EQ(onLoaderNotification(&moduleMarker, notification.reason, nullptr), 1);
    EXPECT_EQ(Calls(), std::vector<std::string>{"RegisterPluginInstance(Lirvo_MPD, " +
                                                fakehost::HexAddress(reinterpret_cast<std::uintptr_t>(&moduleMarker)) +
                                                ")"});
  }
}

TEST_F(StartupTest, ThePluginObjectCarriesItsNameAndInfo) {
  EXPECT_EQ(host.ConstructedPlugins(), std::vector<std::string>{"Lirvo_MPD"});
  EXPECT_STREQ(thePlugin.moduleName, "Lirvo_MPD");
  // The identity of the pointer matters, not equal contents: the fields below are read from
  // pluginInfo directly, and count for the plug-in object only because it points there.
  ASSERT_EQ(thePlugin.pluginInfo, &pluginInfo);

  const PluginInfo& info = pluginInfo;
  // A literal, not a sizeof, so that a change to the layout shows up here instead of being
  // followed silently.
  EXPECT_EQ(info.size, 80u);
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_STREQ(info.shortName, "Lirvo MPD");
  EXPECT_EQ(info.version, 4u) << "0.0.0.4 packed, the last part in the lowest byte";
  EXPECT_EQ(info.reserved1, 0u);
  EXPECT_STREQ(info.description, "Music Player Daemon support for Lirvo.");
  EXPECT_NE(info.author, nullptr);
  EXPECT_NE(info.legalNotice, nullptr);
  EXPECT_NE(info.homePage, nullptr);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_EQ(info.reserved2, 0u);
  // The bytes are ORed together, so a single non-zero byte anywhere in the identifier is enough.
  bool idSet = false;
  for (std::uint8_t byte : info.uniqueId) idSet |= byte != 0;
  EXPECT_TRUE(idSet) << "the unique identifier is all zero";
}

// The list is compared as a whole: a third hook, a missing one or a swapped order fails.
TEST_F(StartupTest, OnLoadHooksTheTwoEventsAndNothingElse) {
  EXPECT_EQ(thePlugin.onLoad(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"HookHostEvent(Talvane/System/ModulesLoaded, onModulesLoaded)",
                                               "HookHostEvent(Opt/Initialise, onOptionsInitialise)"}));
}

TEST_F(StartupTest, ModulesLoadedRegistersReadsSettingsThenRegistersThePlayer) {
  // The service has to exist before the step runs, because the step asks for it. Without it the
  // closing CallHostService line would not be made.
  host.ProvideService(kPlayerService, sizeof(PlayerRegistration));
  EXPECT_EQ(onModulesLoaded(7, 9), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "TranslateText(\"Lirvo MPD connection\", Lirvo_MPD)",
                         "RegisterNetClient(\"Lirvo MPD\", 0x52) = nc1",
                         "ReadSettingWord(0, Lirvo_MPD, Port, 6600)",
                         "ReadSettingText(0, Lirvo_MPD, Server, \"127.0.0.1\")",
                         "ReadSettingText(0, Lirvo_MPD, Password, \"\")",
                         "HostServiceExists(Lirvo/Player)",
                         "CallHostService(Lirvo/Player, 1)",
                     }));
  // Nothing connects yet.
  EXPECT_TRUE(PendingWorkers().empty());
}

TEST_F(StartupTest, RunningCopiesComeFromTheStoreOrTheDefaults) {
  struct Row {
    const char* label;
    // An empty optional leaves the setting out of the store, which is not the same as storing
    // zero: with no port stored the result is 6600, with 0 stored it is 0.
    std::optional<std::uint16_t> port;
    std::optional<WideString> server;
    std::optional<WideString> plainPassword;
    std::uint16_t expectedPort;
    WideString expectedServer;
    WideString expectedPassword;
  };
  const Row rows[] = {
      {"nothing stored", {}, {}, {}, 6600, WIDE_TEXT("127.0.0.1"), WIDE_TEXT("")},
      {"port 0 is used as it stands", 0, {}, {}, 0, WIDE_TEXT("127.0.0.1"), WIDE_TEXT("")},
      {"all three stored", 6601, WIDE_TEXT("mpd.example.net"), WIDE_TEXT("s3cret"), 6601,
       WIDE_TEXT("mpd.example.net"), WIDE_TEXT("s3cret")},
      {"highest port", 65535, WIDE_TEXT("::1"), {}, 65535, WIDE_TEXT("::1"), WIDE_TEXT("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Nothing stored may carry over between rows: the last row expects an empty password right
    // after a row that stored s3cret.
    fakehost::ResetPlugin();
    fakehost::NameKnownFunctions();
    // The store is filled before Start, since the running copies are taken from it during
    // start-up.
    if (row.port) host.StoreWord("Lirvo_MPD", "Port", *row.port);
    if (row.server) host.StoreText("Lirvo_MPD", "Server", *row.server);
    // Kept plain by an older store; still read.
    if (row.plainPassword) host.StorePlainText("Lirvo_MPD", "Password", *row.plainPassword);
    Start();
    // The running copies are shared with other threads, so they are read under their lock. The
    // guard ends with the loop body, before the next row resets the plug-in.
    std::lock_guard guard(connectionLock);
    EXPECT_EQ(serverPort, row.expectedPort);
    // Building a WideString from a null pointer is undefined, so a null ends the test here.
    ASSERT_NE(serverHost, nullptr);
    EXPECT_EQ(WideString(serverHost), row.expectedServer);
    ASSERT_NE(serverPassword, nullptr);
    EXPECT_EQ(WideString(serverPassword), row.expectedPassword);
  }
}

TEST_F(StartupTest, ThePlayerIsRegisteredOnceWhenTheTrackerIsPresent) {
  Start();
  Connect();
  ScriptFirstPoll();
  EXPECT_EQ(InfoAndRelease(), 0);
  // The size is asserted first because the next two lines index element 0.
  ASSERT_EQ(host.ServiceCalls().size(), 1u);
  EXPECT_EQ(host.ServiceCalls()[0].name, "Lirvo/Player");
  EXPECT_EQ(host.ServiceCalls()[0].first, 1u);
}

TEST_F(StartupTest, WithoutTheTrackerNothingIsRegisteredThenOrLater) {
  Start(/*trackerPresent=*/false);
  EXPECT_EQ(CallsTo("CallHostService"), std::vector<std::string>{});
  EXPECT_EQ(trackerPresent, 0);

  // The service comes up later: nothing tests for it again, and a direct call of the
  // registration still does nothing.
  host.ProvideService(kPlayerService, sizeof(PlayerRegistration));
  RegisterPlayer();
  EXPECT_TRUE(host.ServiceCalls().empty());
  // The options page is still offered.
  EXPECT_EQ(host.Raise("Opt/Initialise", 1, 0), 1);
  EXPECT_EQ(host.Pages().size(), 1u);
}

TEST_F(StartupTest, OnUnloadReleasesTheRunningTextsAndTouchesNothingElse) {
  StartAndConnect();
  // Taken after the connection is made, so the difference below comes from onUnload alone.
  const std::uint64_t liveBefore = host.Texts().live;
  EXPECT_EQ(thePlugin.onUnload(), 0);
  {
    std::lock_guard guard(connectionLock);
    EXPECT_EQ(serverHost, nullptr);
    EXPECT_EQ(serverPassword, nullptr);
  }
  // The two texts are the server and the password. An empty password counts too, as it is held as
  // a text and not as a null pointer.
  EXPECT_EQ(host.Texts().live, liveBefore - 2);
  EXPECT_EQ(CallsTo("FreeHostMemory").size(), 2u);
  EXPECT_TRUE(Closes().empty()) << "the connection is the tracker's deinit's to close";
  EXPECT_NE(InstalledConnection(), nullptr);
}

}  // namespace
}  // namespace lirvo_test
