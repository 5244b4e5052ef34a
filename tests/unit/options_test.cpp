// The options page: its dialog's construction and destruction, showing the stored
// settings, and applying them to the store and the running copies.
#include "options/options_page.h"

#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

// Opens the page through the host's options event, then acts as the user by setting fields and
// calling onDialogInit and onDialogApply. A setting lives in three places: the dialog's fields,
// the host's store and the running copies that connection attempts use. Init goes from the store
// to the fields, and apply from the fields to both the store and the running copies. The running
// copies are shared with the worker threads, so the Running helpers read them under
// connectionLock.
class OptionsTest : public PluginTest {
 protected:
  // The host builds its options dialog; the page's dialog is returned.
  CDlgBase* OpenPage() {
    // Counted first, because a test may open the page more than once and the pages add up.
    const std::size_t before = host.Pages().size();
    // The 42 is handed through to AddOptionsPage, as the expected calls of the first test show.
    EXPECT_EQ(host.Raise("Opt/Initialise", 42, 0), 1);
    const std::vector<fakehost::AddedPage> pages = host.Pages();
    EXPECT_EQ(pages.size(), before + 1);
    // An ASSERT can't be used in a function that returns a value, so an empty list gives null here
    // for the caller to check.
    return pages.empty() ? nullptr : pages.back().dialog;
  }

  std::uint16_t RunningPort() {
    std::lock_guard guard(connectionLock);
    return serverPort;
  }
  std::string RunningHost() {
    std::lock_guard guard(connectionLock);
    // Converted to a string of its own while the lock is held, since applying the page releases
    // the text that it replaces.
    return Narrow(serverHost);
  }
  std::string RunningPassword() {
    std::lock_guard guard(connectionLock);
    return Narrow(serverPassword);
  }
};

TEST_F(OptionsTest, TheDialogIsBuiltAndDestroyedPartByPart) {
  Start();
  host.ClearCalls();
  CDlgBase* dialog = OpenPage();
  ASSERT_NE(dialog, nullptr);
  // The base is built first and then the fields in order, the number field leading, and the
  // finished dialog is handed to the host last.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CDlgBase(Lirvo_MPD, 104)", "CDlgNumberField(1012, 100, 0)",
                                               "CDlgTextField(1011)", "CDlgTextField(1013)",
                                               "AddOptionsPage(Lirvo_MPD, 42, \"Lirvo\")"}));
  EXPECT_EQ(host.FieldsOf(dialog), (std::vector<std::string>{"number 1012 100 0", "text 1011", "text 1013"}));

  host.ClearCalls();
  host.DeletePageDialog(0);
  // The exact reverse of construction, as C++ destroys members from last to first and the base
  // after them.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"~CDlgTextField(1013)", "~CDlgTextField(1011)",
                                               "~CDlgNumberField(1012)", "~CDlgBase(104)"}));
  EXPECT_EQ(host.LiveDialogs(), 0);
}

TEST_F(OptionsTest, EachOpeningMakesItsOwnDialog) {
  Start();
  CDlgBase* first = OpenPage();
  CDlgBase* second = OpenPage();
  EXPECT_NE(first, second);
  EXPECT_EQ(host.LiveDialogs(), 2);
  host.DeletePageDialog(1);
  host.DeletePageDialog(0);
  EXPECT_EQ(host.LiveDialogs(), 0);
}

TEST_F(OptionsTest, InitShowsTheStoredSettingsNotTheRunningCopies) {
  struct Row {
    const char* label;
    bool stored;
    int port;
    WideString server, password;
  };
  const Row rows[] = {
      {"nothing stored", false, 6600, WIDE_TEXT("127.0.0.1"), WIDE_TEXT("")},
      {"stored", true, 6700, WIDE_TEXT("mpd.lan"), WIDE_TEXT("pw")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row needs a fresh plug-in and an empty store, or the stored settings of one row would
    // show in the next.
    Restart();
    Start();
    if (row.stored) {
      // Stored after start-up, so the running copies differ from the store.
      host.StoreWord("Lirvo_MPD", "Port", static_cast<std::uint16_t>(row.port));
      host.StoreText("Lirvo_MPD", "Server", row.server);
      host.StorePlainText("Lirvo_MPD", "Password", row.password);
    }
    CDlgBase* dialog = OpenPage();
    // Taken after the dialog exists, so only texts made by onDialogInit can change the count.
    const std::uint64_t liveBefore = host.Texts().live;
    EXPECT_TRUE(dialog->onDialogInit());
    EXPECT_EQ(host.FieldNumber(dialog, 1012), row.port);
    EXPECT_EQ(host.FieldText(dialog, 1011), row.server);
    EXPECT_EQ(host.FieldText(dialog, 1013), row.password);
    EXPECT_EQ(host.Texts().live, liveBefore) << "the texts read for the fields are released";
  }
}

TEST_F(OptionsTest, ApplyStoresTheFieldsAndReplacesTheRunningCopies) {
  struct Row {
    const char* label;
    int port;
    std::uint16_t storedPort;
  };
  // The field holds an int but the setting is a 16-bit word, so the port is kept modulo 65536:
  // 70000 - 65536 = 4464, and -1 becomes 65535.
  const Row rows[] = {
      {"ordinary port", 6601, 6601},  {"zero", 0, 0},          {"largest", 65535, 65535},
      {"one beyond 16 bits", 65536, 0}, {"beyond 16 bits", 70000, 4464}, {"negative", -1, 65535},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    Start();
    CDlgBase* dialog = OpenPage();
    dialog->onDialogInit();
    ASSERT_TRUE(host.SetFieldNumber(dialog, 1012, row.port));
    ASSERT_TRUE(host.SetFieldText(dialog, 1011, WIDE_TEXT("mpd.example.net")));
    ASSERT_TRUE(host.SetFieldText(dialog, 1013, WIDE_TEXT("n3w pass")));
    // Taken once the running copies and the fields are filled. Apply makes new copies, so the
    // count stays level only if it releases as many texts as it adds.
    const std::uint64_t liveBefore = host.Texts().live;
    host.ClearCalls();

    EXPECT_TRUE(dialog->onDialogApply());
    EXPECT_EQ(host.StoredWord("Lirvo_MPD", "Port"), row.storedPort);
    EXPECT_EQ(RunningPort(), row.storedPort);
    EXPECT_EQ(host.StoredText("Lirvo_MPD", "Server"), WIDE_TEXT("mpd.example.net"));
    EXPECT_EQ(RunningHost(), "mpd.example.net");
    EXPECT_EQ(host.StoredText("Lirvo_MPD", "Password"), WIDE_TEXT("n3w pass"));
    EXPECT_TRUE(host.StoredEncrypted("Lirvo_MPD", "Password"));
    EXPECT_EQ(RunningPassword(), "n3w pass");
    EXPECT_EQ(host.Texts().live, liveBefore) << "the replaced running copies and field texts are released";
    EXPECT_EQ(CallsTo("WriteSettingWord"),
              std::vector<std::string>{"WriteSettingWord(0, Lirvo_MPD, Port, " + std::to_string(row.storedPort) + ")"});
    // The log gives the server in full but masks the password, so the stored value is checked
    // through StoredText instead.
    EXPECT_EQ(CallsTo("WriteSettingText"),
              (std::vector<std::string>{"WriteSettingText(0, Lirvo_MPD, Server, \"mpd.example.net\")",
                                        "WriteSettingText(0, Lirvo_MPD, Password, <hidden>)"}));
  }
}

TEST_F(OptionsTest, EmptyFieldsAreStoredAsTheyAre) {
  Start();
  CDlgBase* dialog = OpenPage();
  dialog->onDialogInit();
  // Only the server is emptied; the other fields keep what onDialogInit put there.
  host.SetFieldText(dialog, 1011, WIDE_TEXT(""));
  EXPECT_TRUE(dialog->onDialogApply());
  EXPECT_TRUE(dialog->onDialogApply()) << "applying again writes everything again";
  EXPECT_EQ(host.StoredText("Lirvo_MPD", "Server"), WIDE_TEXT(""));
  EXPECT_EQ(RunningHost(), "");
  // Two texts, server and password, for each of the two applies. The log was not cleared after
  // Start, so this also shows that starting writes no text.
  EXPECT_EQ(CallsTo("WriteSettingText").size(), 4u);
}

TEST_F(OptionsTest, ApplyingWhileConnectedTakesEffectAtTheNextAttempt) {
  // Stored before the start, so the running copy and the first connection use it.
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("old"));
  StartAndConnect();
  Greet();
  Reply("OK\n");
  ScriptPoll();
  // This poll uses up the greeting and the password reply. Later polls on this connection send
  // only the status and song commands.
  InfoView();
  CDlgBase* dialog = OpenPage();
  dialog->onDialogInit();
  host.SetFieldNumber(dialog, 1012, 6611);
  host.SetFieldText(dialog, 1011, WIDE_TEXT("other.host"));
  host.SetFieldText(dialog, 1013, WIDE_TEXT("newer"));
  // Calls and sent lines are both cleared, so what the first poll and the page's opening did can't
  // be taken for an effect of apply.
  host.ClearCalls();
  host.ClearSent();
  dialog->onDialogApply();
  EXPECT_TRUE(Closes().empty()) << "the open connection is left alone";
  EXPECT_TRUE(PendingWorkers().empty());

  // The connection in use goes on with what it was opened with: no new password.
  ScriptPoll();
  InfoView();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"status\n", "currentsong\n"}));

  // A failed receive reconnects: the new attempt goes to the new server with the new
  // password.
  FailNextReceive();
  onPlayerCheck(0, 0);
  // Runs the reconnect with its pause and then the attempt it queues, which reads the running
  // copies afresh.
  RunWorkers();
  const fakehost::OpenedConnection opened = host.ConnectionRequests().back();
  EXPECT_EQ(opened.host, "other.host");
  EXPECT_EQ(opened.request.port, 6611);
  host.ClearSent();
  Greet();
  Reply("OK\n");
  ScriptPoll();
  InfoView();
  // The password is sent once the greeting is in and before the first status command, so it must
  // be the first line.
  EXPECT_EQ(Sent().front(), "password \"newer\"\n");
}

}  // namespace
}  // namespace lirvo_test
