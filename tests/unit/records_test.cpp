// The contents of the records the plug-in hands the host and the tracker, as the host
// saw them during each call. Their layouts are static_asserts next to the structs.
#include <cstring>

#include "mpd/commands.h"
#include "options/options_page.h"
#include "plugin/plugin.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using RecordsTest = PluginTest;

// Copies the field out with memcpy, because an offset into a byte vector need not suit the
// alignment or type of Field. Nothing here checks the range: the offset plus the size of Field
// must lie within bytes, so the caller asserts the size beforehand.
template <class Field>
Field FieldAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  Field field;
  std::memcpy(&field, bytes.data() + offset, sizeof field);
  return field;
}

// The range is half open: 20 to 24 looks at bytes 20, 21, 22 and 23. EXPECT rather than ASSERT
// lets one run report each byte that is not zero.
void ExpectZero(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
  for (std::size_t offset = from; offset < to; ++offset) {
    EXPECT_EQ(bytes[offset], 0) << "byte " << offset;
  }
}

TEST_F(RecordsTest, NetClientRecordCarriesNameTranslatedDescriptionAndFlags) {
  host.SetTranslation(WIDE_TEXT("Lirvo MPD connection"), WIDE_TEXT("Connexion Lirvo MPD"));
  Start();
  ASSERT_EQ(host.NetClients().size(), 1u);
  const fakehost::RegisteredNetClient client = host.NetClients()[0];
  EXPECT_EQ(client.name, "Lirvo MPD");
  EXPECT_EQ(client.description, WIDE_TEXT("Connexion Lirvo MPD")) << "the translation, not the original";
  EXPECT_EQ(client.flags, 0x52u);
  ExpectZero(client.bytes.data(), 20, 24);
  std::lock_guard guard(connectionLock);
  EXPECT_EQ(host.NameOf(netClient), "nc1");
}

TEST_F(RecordsTest, ConnectionRequestAsOpenConnectionSawIt) {
  // The settings are stored before Start. The server name holds a character outside ASCII so that
  // the conversion shows: U+00FC must reach the request as the two UTF-8 bytes C3 BC.
  host.StoreWord("Lirvo_MPD", "Port", 6601);
  host.StoreText("Lirvo_MPD", "Server", WIDE_TEXT("m\u00fcsic.example"));
  Start();
  onPlayerInit(0, 0);
  RunWorkers();
  ASSERT_EQ(host.ConnectionRequests().size(), 1u);
  const fakehost::OpenedConnection opened = host.ConnectionRequests()[0];
  EXPECT_EQ(opened.client, "nc1");
  EXPECT_EQ(opened.host, "m\xc3\xbcsic.example");
  EXPECT_EQ(opened.request.port, 6601);
  EXPECT_EQ(opened.request.flags, 4u);
  EXPECT_EQ(opened.request.timeout, 5u);
  ExpectZero(opened.bytes.data(), 10, 12);
  ExpectZero(opened.bytes.data(), 20, 32);
  // The host text of the attempt is released once the open has returned.
  EXPECT_EQ(CallsTo("WideToNarrow").size(), 1u);
  EXPECT_EQ(host.Texts().live, 2u) << "only the running copies of host and password";
}

TEST_F(RecordsTest, PlayerRegistrationAsTheTrackerSawIt) {
  Start();
  ASSERT_EQ(host.ServiceCalls().size(), 1u);
  const std::vector<std::uint8_t> bytes = host.ServiceCalls()[0].record;
  // A record of another size must end the test here, as FieldAt does not check: the last field
  // read below starts at byte 88 and, being an 8-byte pointer, ends at exactly 96.
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_STREQ(FieldAt<const char*>(bytes, 0), "Music Player Daemon");
  EXPECT_EQ(FieldAt<std::uint32_t>(bytes, 8), 0x10404u);
  ExpectZero(bytes.data(), 12, 24);
  // The seven slots share one handler type, so two swapped handlers would still compile. Comparing
  // each pointer at its own offset, from 24 to 72 in steps of 8, is what tells them apart.
  const struct {
    const char* slot;
    std::size_t offset;
    PlayerHandler handler;
  } slots[] = {
      {"init", 24, &onPlayerInit},       {"deinit", 32, &onPlayerDeinit},   {"check", 40, &onPlayerCheck},
      {"status", 48, &onPlayerGetStatus}, {"name", 56, &onPlayerGetName},   {"info", 64, &onPlayerGetInfo},
      {"command", 72, &SendCommand},
  };
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.slot);
    EXPECT_EQ(FieldAt<PlayerHandler>(bytes, slot.offset), slot.handler);
  }
  const char* homePage = FieldAt<const char*>(bytes, 80);
  // strlen must not be given null, so a missing home page ends the test here.
  ASSERT_NE(homePage, nullptr);
  EXPECT_GT(std::strlen(homePage), 0u);
  EXPECT_EQ(Narrow(FieldAt<const WideChar*>(bytes, 88)),
            "mpd is a nice music player for *nix which have not any gui, just daemon.\n"
            "uses very small amount of ram, cpu.");
}

TEST_F(RecordsTest, OptionsPageAsAddOptionsPageSawIt) {
  Start();
  EXPECT_EQ(host.Raise("Opt/Initialise", 0x5eed, 77), 1);
  ASSERT_EQ(host.Pages().size(), 1u);
  const fakehost::AddedPage page = host.Pages()[0];
  EXPECT_EQ(page.plugin, &thePlugin);
  EXPECT_EQ(page.context, 0x5eedu) << "the event's first value, handed on";
  EXPECT_EQ(page.title, WIDE_TEXT("Lirvo"));
  EXPECT_EQ(page.group, WIDE_TEXT("Plugins"));
  EXPECT_EQ(page.tab, WIDE_TEXT("Lirvo MPD"));
  EXPECT_EQ(page.flags, 12u);
  ExpectZero(page.bytes.data(), 0, 8);
  ExpectZero(page.bytes.data(), 32, 56);
  ExpectZero(page.bytes.data(), 60, 64);
  // The last two checks call through this pointer, so null has to end the test. A dialog of
  // another class fails just the cast check, since the result of the cast is not used further.
  ASSERT_NE(page.dialog, nullptr);
  EXPECT_NE(dynamic_cast<COptLirvoMpdDlg*>(page.dialog), nullptr);
  EXPECT_EQ(page.dialog->templateId(), 104);
  EXPECT_EQ(page.dialog->plugin(), &thePlugin);
}

}  // namespace
}  // namespace lirvo_test
