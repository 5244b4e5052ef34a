// The plug-in library's resources, read back from the built DLL the way the host and
// Explorer read them: the options page's template through FindResourceExW, the version
// through GetFileVersionInfoW.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "options/options_ids.h"
#include "tests/windows/paths.h"

namespace {

// Checks the built plug-in DLL in two independent ways. For the dialog, the fixture maps the DLL
// as data, copies one resource out as bytes, and a sequential reader consumes them field by field
// against a table of expected controls. The reader's offset and failure flag carry over from read
// to read, so the order of the checks is the template's own field order. The table is also
// compared with the plug-in's settings. For the version, the tests fetch the version block by file
// path and query it without the fixture.
constexpr WORD kRussian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);
// The primary language 0x19 sits in the low 10 bits and the sublanguage 1 above them: (1 << 10) |
// 25 = 1049.
static_assert(kRussian == 1049);

// Loaded as an image resource only: none of the library's code runs and its imports are
// not resolved, so this reads exactly what is in the file.
class PluginResources : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(windows_test::PluginPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // for null.
    ASSERT_NE(module_, nullptr) << "cannot map " << windows_test::Narrow(windows_test::PluginPath())
                                << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Copies the resource, so the result does not depend on the mapping. A resource that is not
  // found gives an empty vector, which callers must check before parsing.
  std::vector<std::uint8_t> Resource(LPCWSTR type, int id, WORD language) {
    HRSRC found = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), language);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    return {bytes, bytes + SizeofResource(module_, found)};
  }

  HMODULE module_ = nullptr;
};

// Walks a DLGTEMPLATEEX field by field. Every read is bounds-checked, so a short or
// malformed template fails the test instead of reading past the resource.
class TemplateReader {
 public:
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  std::uint16_t Word() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t Dword() { return static_cast<std::uint32_t>(Take(4)); }
  // Goes through Word so that the 16 bits are read as signed: 0xFFFF becomes -1.
  std::int16_t Short() { return static_cast<std::int16_t>(Word()); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Take(1)); }

  // A text that ends with a NUL unit.
  std::wstring Text() {
    std::wstring text;
    // A failed read returns 0, so a text without its terminator ends at the resource's end with
    // failed_ set.
    for (std::uint16_t unit = Word(); unit != 0 && !failed_; unit = Word()) {
      text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
  }

  // A name or an ordinal: 0 for none, 0xFFFF and a number for an ordinal, else a text.
  struct NameOrOrdinal {
    bool isOrdinal = false;
    std::uint16_t ordinal = 0;
    std::wstring name;
  };
  // The first word is already consumed when the kind is known, so for a text it is put back as the
  // first character. "Port" is read as 'P' here and "ort" by Text. The words 0xFFFF, 0x0081 give
  // ordinal 0x81, and a single 0 gives an empty name.
  NameOrOrdinal NameOrOrdinalField() {
    NameOrOrdinal field;
    const std::uint16_t first = Word();
    if (first == 0xFFFF) {
      field.isOrdinal = true;
      field.ordinal = Word();
    } else if (first != 0) {
      field.name.push_back(static_cast<wchar_t>(first));
      field.name += Text();
    }
    return field;
  }

  // Dialog items start on a 4-byte boundary of the template.
  void AlignToDword() { offset_ = (offset_ + 3) & ~std::size_t{3}; }
  // Does not store the bytes, so the count may exceed the 8 that Take's value can hold.
  void Skip(std::size_t count) { Take(count, /*store=*/false); }

  bool failed() const { return failed_; }
  std::size_t offset() const { return offset_; }

 private:
  // Failure is sticky: after the first read that does not fit, the offset stays put and later
  // reads return 0. Callers can therefore read a run of fields and check failed() once. A storing
  // call may ask for at most 8 bytes.
  std::uint64_t Take(std::size_t count, bool store = true) {
    // Aligning can move the offset up to 3 bytes past the end. Adding count to it still compares
    // correctly, where size minus offset would wrap around.
    if (failed_ || offset_ + count > bytes_.size()) {
      failed_ = true;
      return 0;
    }
    // Starts at zero because a short read fills only the low bytes: 08 00 gives 8.
    std::uint64_t value = 0;
    if (store) std::memcpy(&value, bytes_.data() + offset_, count);  // little-endian
    offset_ += count;
    return value;
  }

  // A reference, not a copy: the vector must outlive the reader, so don't pass a temporary.
  const std::vector<std::uint8_t>& bytes_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

struct ExpectedControl {
  // Used only to name the control in failure messages.
  const char* label;
  std::uint16_t classOrdinal;  // 0x81 edit, 0x82 static
  std::uint32_t id;
  // In dialog units, as the template stores them, not pixels.
  std::int16_t x, y, width, height;
  std::uint32_t style;
  const wchar_t* text;
};

constexpr std::uint32_t kEditStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr std::uint32_t kLabelStyle = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
// Extended templates store control ids as 32 bits, so -1 fills the whole field.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;  // -1

// Rows are matched to the template by position, so they must stay in its order. That order is also
// the dialog's Tab order: server, port, password.
const ExpectedControl kControls[] = {
    {"server edit", 0x81, 1011, 71, 18, 72, 14, kEditStyle, L""},
    {"port edit", 0x81, 1012, 71, 38, 72, 14, kEditStyle, L""},
    {"password edit", 0x81, 1013, 71, 58, 72, 14, kEditStyle | ES_PASSWORD, L""},
    {"host label", 0x82, kNoId, 7, 20, 38, 8, kLabelStyle, L"MPD Host"},
    {"port label", 0x82, kNoId, 7, 42, 38, 8, kLabelStyle, L"Port"},
    {"password label", 0x82, kNoId, 7, 63, 38, 8, kLabelStyle, L"Password"},
};

TEST(OptionsTemplateLayout, HasAnEditForEverySetting) {
  // A setting added to the plug-in's table without its control on the page would be
  // shown and applied through a control the dialog does not have.
  for (const Setting& setting : kSettings) {
    EXPECT_TRUE(std::any_of(std::begin(kControls), std::end(kControls),
                            [&](const ExpectedControl& control) {
                              // The class is compared too, so a label that happened to carry the
                              // setting's id would not count.
                              return control.classOrdinal == 0x81 && control.id == static_cast<std::uint32_t>(setting.controlId);
                            }))
        << setting.key << " has no edit control in the layout";
  }
}

TEST_F(PluginResources, OptionsTemplateIsOnlyInRussian) {
  std::vector<WORD> languages;
  EnumResourceLanguagesW(
      module_, RT_DIALOG, MAKEINTRESOURCEW(104),
      [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) -> BOOL {
        // The callback has to be captureless to convert to a function pointer, so the vector
        // travels through the LONG_PTR argument.
        reinterpret_cast<std::vector<WORD>*>(found)->push_back(language);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&languages));
  // Comparing the whole list catches a missing dialog (empty list) as well as an additional
  // language.
  EXPECT_EQ(languages, std::vector<WORD>{kRussian});
}

TEST_F(PluginResources, OptionsTemplateMatchesItsLayout) {
  const std::vector<std::uint8_t> bytes = Resource(RT_DIALOG, 104, kRussian);
  ASSERT_FALSE(bytes.empty()) << "no dialog 104 in language 1049";
  TemplateReader reader(bytes);

  // Each read advances the reader, so removing or reordering a check shifts all the fields after
  // it. EXPECT lets the walk continue past a wrong value.
  EXPECT_EQ(reader.Word(), 1) << "dlgVer: not a DIALOGEX template";
  EXPECT_EQ(reader.Word(), 0xFFFF) << "signature: not a DIALOGEX template";
  EXPECT_EQ(reader.Dword(), 0u) << "helpID";
  EXPECT_EQ(reader.Dword(), static_cast<std::uint32_t>(WS_EX_CONTROLPARENT)) << "exStyle";
  const std::uint32_t style = reader.Dword();
  EXPECT_EQ(style, static_cast<std::uint32_t>(WS_CHILD | DS_SETFONT | DS_FIXEDSYS)) << "style";
  EXPECT_EQ(style & (WS_VISIBLE | WS_CAPTION), 0u) << "the page is created hidden and captionless";
  const std::uint16_t itemCount = reader.Word();
  EXPECT_EQ(itemCount, std::size(kControls));
  EXPECT_EQ(reader.Short(), 0) << "x";
  EXPECT_EQ(reader.Short(), 0) << "y";
  EXPECT_EQ(reader.Short(), 268) << "cx";
  EXPECT_EQ(reader.Short(), 214) << "cy";
  const auto menu = reader.NameOrOrdinalField();
  EXPECT_TRUE(!menu.isOrdinal && menu.name.empty()) << "menu";
  const auto windowClass = reader.NameOrOrdinalField();
  EXPECT_TRUE(!windowClass.isOrdinal && windowClass.name.empty()) << "windowClass";
  EXPECT_EQ(reader.Text(), L"") << "title";
  // The font fields from here to the typeface exist only because the style has DS_SETFONT; without
  // it the items would follow the title directly.
  EXPECT_EQ(reader.Word(), 8) << "pointsize";
  EXPECT_EQ(reader.Word(), 0) << "weight";
  EXPECT_EQ(reader.Byte(), 0) << "italic";
  EXPECT_EQ(reader.Byte(), 1) << "charset";
  EXPECT_EQ(reader.Text(), L"MS Shell Dlg") << "typeface";
  ASSERT_FALSE(reader.failed()) << "template header is truncated";

  // The smaller count keeps the index inside the table; a difference in counts has already been
  // reported above.
  for (std::size_t index = 0; index < std::min<std::size_t>(itemCount, std::size(kControls)); ++index) {
    const ExpectedControl& expected = kControls[index];
    SCOPED_TRACE(testing::Message() << "control " << index + 1 << ": " << expected.label);
    // With the expected values the header ends at offset 64, already aligned. The port label takes
    // 24 bytes of fixed fields, 4 of class, 10 of text and 2 of count, 40 in all; one more letter
    // would make it 42 and need 2 bytes of padding.
    reader.AlignToDword();
    EXPECT_EQ(reader.Dword(), 0u) << "helpID";
    EXPECT_EQ(reader.Dword(), 0u) << "exStyle";
    EXPECT_EQ(reader.Dword(), expected.style) << "style";
    EXPECT_EQ(reader.Short(), expected.x) << "x";
    EXPECT_EQ(reader.Short(), expected.y) << "y";
    EXPECT_EQ(reader.Short(), expected.width) << "cx";
    EXPECT_EQ(reader.Short(), expected.height) << "cy";
    EXPECT_EQ(reader.Dword(), expected.id) << "id";
    const auto controlClass = reader.NameOrOrdinalField();
    EXPECT_TRUE(controlClass.isOrdinal) << "class given by name, not by the system's ordinal";
    EXPECT_EQ(controlClass.ordinal, expected.classOrdinal) << "class";
    const auto text = reader.NameOrOrdinalField();
    EXPECT_FALSE(text.isOrdinal) << "title";
    EXPECT_EQ(text.name, expected.text) << "title";
    const std::uint16_t extraCount = reader.Word();
    EXPECT_EQ(extraCount, 0) << "creation data";
    // Unexpected creation data is reported but still stepped over, so the next control is read
    // from the right place.
    reader.Skip(extraCount);
    ASSERT_FALSE(reader.failed()) << "template is truncated";
  }
  reader.AlignToDword();
  // Both sides are rounded up, so it makes no difference whether the resource's size includes the
  // final padding.
  EXPECT_EQ(reader.offset(), (bytes.size() + 3) & ~std::size_t{3}) << "bytes after the last control";
}

// One value of the version resource's string table, as Explorer finds it: through the
// first translation listed.
std::wstring VersionText(const std::vector<std::uint8_t>& block, const wchar_t* name) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof(Translation)) {
    // The markers come back as ordinary text, so the caller's comparison fails and shows which
    // lookup went wrong.
    return L"<no translation>";
  }
  wchar_t path[128];
  // Both numbers need four hex digits with leading zeros: language 0x0409 and code page 0x04B0
  // give the key 040904b0.
  swprintf(path, std::size(path), L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
           translations[0].codePage, name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &length)) {
    return L"<missing>";
  }
  // The value points into the block; returning a wstring copies it.
  return value;
}

TEST(PluginVersion, FixedVersionIsThePluginVersion) {
  const std::wstring path = windows_test::PluginPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << GetLastError();
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path "\" selects the fixed, binary part of the version block, which is separate from the
  // string table.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0u) << "0.0 of 0.0.0.4";
  EXPECT_EQ(fixed->dwFileVersionLS, 4u) << "0.4 of 0.0.0.4";
  EXPECT_EQ(fixed->dwProductVersionMS, 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, 4u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  // Only the flag bits set in the mask are valid, so the others are ignored.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug, pre-release or patched flag";
}

TEST(PluginVersion, TextsAreTheProductsOwn) {
  const std::wstring path = windows_test::PluginPath();
  DWORD ignored = 0;
  std::vector<std::uint8_t> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  // A size of 0 means there is no version resource, and the test stops before querying an empty
  // block.
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));

  EXPECT_EQ(VersionText(block, L"FileDescription"), L"Music Player Daemon support for Lirvo.");
  EXPECT_EQ(VersionText(block, L"ProductName"), L"Lirvo MPD");
  // These strings are stored apart from the numeric fields, so a version change has to reach both,
  // and both tests.
  EXPECT_EQ(VersionText(block, L"FileVersion"), L"0.0.0.4");
  EXPECT_EQ(VersionText(block, L"ProductVersion"), L"0.0.0.4");
  EXPECT_EQ(VersionText(block, L"OriginalFilename"), L"Lirvo_MPD.dll");
  // The script is UTF-8; compiled with another code page the sign would come out as two
  // characters.
  EXPECT_EQ(VersionText(block, L"LegalCopyright"), L"Copyright \u00a9 2026 The Lirvo MPD developers");
}

}  // namespace
