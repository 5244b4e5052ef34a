#include "options/options_page.h"

#include <mutex>

#include "host/host_text.h"
#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/server_settings.h"
#include "options/running_settings.h"

namespace {

// Swaps a text the host made into a running copy; the reader of the copy holds the
// same lock, so none sees a released text.
void ReplaceRunningText(const RunningCopy& copy, WideChar* replacement) {
  WideChar* previous;
  {
    std::lock_guard guard(connectionLock);
    previous = *copy.text;
    *copy.text = replacement;
  }
  FreeHostMemory(previous);
}

}  // namespace

COptLirvoMpdDlg::COptLirvoMpdDlg(CTalvanePluginBase* plugin)
    : CDlgBase(plugin, kOptionsTemplateId),
      portField(this, kPortControlId, 100, 0),
      serverField(this, kServerControlId),
      passwordField(this, kPasswordControlId) {}

COptLirvoMpdDlg::Field COptLirvoMpdDlg::FieldOf(SettingId id) {
  // No default: a setting without its field fails the build (-Wswitch).
  switch (id) {
    case SettingPort: return {&portField, nullptr};
    case SettingServer: return {nullptr, &serverField};
    case SettingPassword: return {nullptr, &passwordField};
    case kSettingCount: break;
  }
  return {nullptr, nullptr};
}

bool COptLirvoMpdDlg::onDialogInit() {
  // The page shows what is stored, not the running copies.
  for (const Setting& setting : kSettings) {
    const Field field = FieldOf(setting.id);
    const char* module = ModuleForRead(setting, plugin()->moduleName);
    switch (setting.kind) {
      case SettingKind::Word:
        field.number->SetFieldNumber(ReadSettingWord(nullptr, module, setting.key, setting.defaultWord));
        break;
      case SettingKind::Text: {
        HostText<WideChar> text(ReadSettingText(nullptr, module, setting.key, setting.defaultText));
        field.text->SetFieldText(text.get());
        break;
      }
    }
  }
  return true;
}

bool COptLirvoMpdDlg::onDialogApply() {
  // Nothing is validated: a word is cut to its low 16 bits, texts are taken as they are.
  // Each setting is written from its field, then the field is read again for its copy.
  const char* module = plugin()->moduleName;
  for (const Setting& setting : kSettings) {
    const Field field = FieldOf(setting.id);
    const RunningCopy copy = RunningCopyOf(setting.id);
    switch (setting.kind) {
      case SettingKind::Word: {
        WriteSettingWord(nullptr, module, setting.key, static_cast<std::uint16_t>(field.number->GetFieldNumber()));
        const auto word = static_cast<std::uint16_t>(field.number->GetFieldNumber());
        std::lock_guard guard(connectionLock);
        *copy.word = word;
        break;
      }
      case SettingKind::Text: {
        HostText<WideChar> text(field.text->GetFieldText());
        WriteSettingText(nullptr, module, setting.key, text.get());
        ReplaceRunningText(copy, field.text->GetFieldText());
        break;
      }
    }
  }
  return true;
}

int AddOptionsPageFor(CTalvanePluginBase* plugin, EventValue context) {
  OptionsPage page{};
  page.title = WIDE_TEXT("Lirvo");
  page.group = WIDE_TEXT("Plugins");
  page.tab = WIDE_TEXT("Lirvo MPD");
  page.flags = kOptionsPageFlags;
  page.dialog = new COptLirvoMpdDlg(plugin);
  AddOptionsPage(plugin, context, &page);
  return 0;
}
