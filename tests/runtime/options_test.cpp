// The headless options dialog: pages added on "Opt/Initialise", fields that hold what
// they show, apply, and the deletion of each dialog by the host.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "host/dialog.h"
#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace {

constexpr int kServerControl = 1011, kPortControl = 1012, kPasswordControl = 1013;

class CTestPlugin : public PLUGIN<CTestPlugin> {
 public:
  CTestPlugin() : PLUGIN<CTestPlugin>("Options_Test", nullptr) {}
  int onLoad() override { return 0; }
  int onUnload() override { return 0; }
};
CTestPlugin thePlugin;

// Raised by the constructor and lowered by the destructor of CTestDlg, so 0 after a close shows
// that each dialog made was also deleted. dialogsMade only rises, so tests compare it with an
// earlier reading.
int dialogsAlive = 0;
int dialogsMade = 0;
int appliedPort = 0;
std::u16string appliedServer;

// Takes over a text the host allocated: it is copied first and then released, so the pointer is
// dead once this returns. The text must not be null, since the string constructor reads up to its
// terminator.
std::u16string TakeText(WideChar* text) {
  std::u16string value(reinterpret_cast<const char16_t*>(text));
  FreeHostMemory(text);
  return value;
}

class CTestDlg : public CDlgBase {
 public:
  CTestDlg()
      : CDlgBase(&thePlugin, 104),
        portField(this, kPortControl, 100, 0),
        serverField(this, kServerControl),
        passwordField(this, kPasswordControl) {
    ++dialogsAlive;
    ++dialogsMade;
  }
  ~CTestDlg() override { --dialogsAlive; }
  bool onDialogInit() override {
    portField.SetFieldNumber(6600);
    serverField.SetFieldText(WIDE_TEXT("127.0.0.1"));
    // A null text shows as an empty field; the show test expects u"" for this control.
    passwordField.SetFieldText(nullptr);
    return true;
  }
  bool onDialogApply() override {
    // Results go to globals because the dialog may be deleted before the test looks. The port
    // stays an int: cut to 16 bits, 70000 would arrive as 4464.
    appliedPort = portField.GetFieldNumber();
    appliedServer = TakeText(serverField.GetFieldText());
    return true;
  }

  CDlgNumberField portField;
  CDlgTextField serverField;
  CDlgTextField passwordField;
};

EventValue lastContext = 0;

// Runs on each OpenOptions and keeps the context, which a page must name to be accepted while that
// dialog is being built.
int onOptionsInitialise(EventValue context, EventValue) {
  lastContext = context;
  // The texts live on this stack only: the host must keep copies.
  std::u16string title = u"Lirvo", group = u"Plugins", tab = u"Lirvo MPD";
  OptionsPage page{};
  page.title = reinterpret_cast<const WideChar*>(title.c_str());
  page.group = reinterpret_cast<const WideChar*>(group.c_str());
  page.tab = reinterpret_cast<const WideChar*>(tab.c_str());
  page.flags = 12;
  // Never deleted here: AddOptionsPage takes the dialog over, even when it refuses the page.
  page.dialog = new CTestDlg;
  AddOptionsPage(&thePlugin, context, &page);
  // A host that kept the pointers instead of copies would now show this text, or read freed memory
  // after the return.
  title = group = tab = u"overwritten";
  return 0;
}

class OptionsDialog : public ::testing::Test {
 protected:
  // Hooked once for the whole suite, since the tests expect exactly one page per opening and a
  // hook per test could add more.
  static void SetUpTestSuite() { HookHostEvent("Opt/Initialise", onOptionsInitialise); }
  // Also runs after tests that closed the options themselves or never opened them, so a close with
  // nothing open must do no harm.
  void TearDown() override { talvane::CloseOptions(); }
};

TEST_F(OptionsDialog, PageIsKeptWithCopiesOfItsTexts) {
  auto pages = talvane::OpenOptions();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].plugin, &thePlugin);
  EXPECT_EQ(pages[0].title, u"Lirvo");
  EXPECT_EQ(pages[0].group, u"Plugins");
  EXPECT_EQ(pages[0].tab, u"Lirvo MPD");
  EXPECT_EQ(pages[0].flags, 12u);
  EXPECT_EQ(pages[0].dialog->templateId(), 104);
  EXPECT_EQ(pages[0].dialog->plugin(), &thePlugin);
  EXPECT_NE(lastContext, 0u);
}

TEST_F(OptionsDialog, ShowTypeApplyThenTheHostDeletesTheDialog) {
  auto pages = talvane::OpenOptions();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(dialogsAlive, 1);
  ASSERT_TRUE(talvane::ShowOptionsPage(pages[0]));
  EXPECT_EQ(talvane::FieldText(pages[0], kPortControl), u"6600");
  EXPECT_EQ(talvane::FieldText(pages[0], kServerControl), u"127.0.0.1");
  EXPECT_EQ(talvane::FieldText(pages[0], kPasswordControl), u"");

  EXPECT_TRUE(talvane::SetFieldTextByUser(pages[0], kServerControl, u"mpd.local"));
  EXPECT_TRUE(talvane::SetFieldTextByUser(pages[0], kPortControl, u"70000"));
  EXPECT_FALSE(talvane::SetFieldTextByUser(pages[0], 999, u"x"));
  // Read after the typing, so the difference covers the apply alone: one text made by
  // GetFieldText, one released by TakeText.
  const auto before = talvane::HostAllocationCounts();
  talvane::ApplyOptions();
  const auto after = talvane::HostAllocationCounts();
  EXPECT_EQ(appliedServer, u"mpd.local");
  EXPECT_EQ(appliedPort, 70000) << "the field yields the whole number; cutting it is the plug-in's";
  EXPECT_EQ(after.allocations - before.allocations, 1u) << "GetFieldText makes one host text";
  EXPECT_EQ(after.releases - before.releases, 1u);

  talvane::CloseOptions();
  EXPECT_EQ(dialogsAlive, 0) << "deleted through the virtual destructor";
  // The vector is the test's own copy and still names the deleted dialog, so the host has to
  // recognise the page as gone without using that pointer.
  EXPECT_FALSE(talvane::ShowOptionsPage(pages[0])) << "a page of a closed dialog is gone";
  EXPECT_EQ(talvane::FieldText(pages[0], kServerControl), u"");
}

TEST_F(OptionsDialog, NumberFieldYieldsTheLeadingDecimalNumber) {
  struct Row {
    const char* label;
    std::u16string text;
    int number;
  };
  // Reading stops at the first character that cannot continue the number, so "12ab 34" gives 12
  // and the 34 is ignored. Values outside int are held at its ends instead of wrapping.
  const Row rows[] = {
      {"plain", u"6600", 6600},
      {"leading blanks and a tab", u" \t 42", 42},
      {"negative", u"-7", -7},
      {"explicit plus", u"+3", 3},
      {"digits then other text", u"12ab 34", 12},
      {"no digits", u"abc", 0},
      {"empty", u"", 0},
      {"sign alone", u"-", 0},
      {"beyond int", u"99999999999", INT_MAX},
      {"below int", u"-99999999999", INT_MIN},
      {"full-width digits are no digits", u"\uFF11", 0},
  };
  auto pages = talvane::OpenOptions();
  ASSERT_EQ(pages.size(), 1u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // No ShowOptionsPage comes first here; typing and applying are expected to work without it.
    ASSERT_TRUE(talvane::SetFieldTextByUser(pages[0], kPortControl, row.text));
    talvane::ApplyOptions();
    EXPECT_EQ(appliedPort, row.number);
  }
}

TEST_F(OptionsDialog, EachOpeningMakesItsOwnDialog) {
  const int madeBefore = dialogsMade;
  auto first = talvane::OpenOptions();
  ASSERT_EQ(first.size(), 1u);
  EventValue firstContext = lastContext;
  auto second = talvane::OpenOptions();  // closes the first
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(dialogsAlive, 1);
  // Counted, not compared by address: the second may well reuse the first's memory.
  EXPECT_EQ(dialogsMade - madeBefore, 2);

  // A page for a dialog that is not being built is refused, and its dialog not leaked.
  OptionsPage page{};
  page.dialog = new CTestDlg;
  EXPECT_EQ(dialogsAlive, 2);
  // Should both openings have got the same context, the first one would name the live dialog, so 0
  // is passed instead. The refusal must still delete the page's dialog, which brings the count
  // from 2 back to 1.
  EXPECT_EQ(AddOptionsPage(&thePlugin, firstContext == lastContext ? 0 : firstContext, &page), 0);
  EXPECT_EQ(dialogsAlive, 1);
  EXPECT_EQ(AddOptionsPage(&thePlugin, lastContext, nullptr), 0);
  talvane::CloseOptions();
  EXPECT_EQ(dialogsAlive, 0);
}

TEST_F(OptionsDialog, FieldOutsideAnyOptionsDialogStillHoldsItsValue) {
  // Lives on the stack and is never handed to AddOptionsPage, so the host must not delete it.
  // onDialogInit is not called by the test either; the fields carry their values on their own.
  CTestDlg dialog;
  dialog.serverField.SetFieldText(WIDE_TEXT("h\u00E9"));
  EXPECT_EQ(TakeText(dialog.serverField.GetFieldText()), u"h\u00E9");
  dialog.portField.SetFieldNumber(-12);
  EXPECT_EQ(dialog.portField.GetFieldNumber(), -12);
  // The limit is only reported back: the apply test gets 70000 through a field built with the same
  // 100.
  EXPECT_EQ(dialog.portField.limit(), 100);
  EXPECT_EQ(dialog.portField.options(), 0);
}

}  // namespace
