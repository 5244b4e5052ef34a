#include "options/options_page.h"

#include <mutex>

#include "host/host_text.h"
#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/server_settings.h"

namespace {

// Swaps a text the host made into a running copy; the reader of the copy holds the
// same lock, so none sees a released text.
void ReplaceRunningText(WideChar*& runningCopy, WideChar* replacement) {
  WideChar* previous;
  {
    std::lock_guard guard(connectionLock);
    previous = runningCopy;
    runningCopy = replacement;
  }
  FreeHostMemory(previous);
}

void WriteText(const char* module, const char* key, CDlgTextField& field) {
  HostText<WideChar> text(field.GetFieldText());
  WriteSettingText(nullptr, module, key, text.get());
}

}  // namespace

COptLirvoMpdDlg::COptLirvoMpdDlg(CTalvanePluginBase* plugin)
    : CDlgBase(plugin, kOptionsTemplateId),
      portField(this, kPortControlId, 100, 0),
      serverField(this, kServerControlId),
      passwordField(this, kPasswordControlId) {}

bool COptLirvoMpdDlg::onDialogInit() {
  // The page shows what is stored, not the running copies.
  portField.SetFieldNumber(ReadSettingWord(nullptr, plugin()->moduleName, kPortKey, kDefaultPort));
  HostText<WideChar> server(ReadSettingText(nullptr, kModuleName, kServerKey, kDefaultServer));
  serverField.SetFieldText(server.get());
  HostText<WideChar> password(ReadSettingText(nullptr, kModuleName, kPasswordKey, kDefaultPassword));
  passwordField.SetFieldText(password.get());
  return true;
}

bool COptLirvoMpdDlg::onDialogApply() {
  // Nothing is validated: the port is cut to its low 16 bits, texts are taken as they are.
  const char* module = plugin()->moduleName;
  WriteSettingWord(nullptr, module, kPortKey, static_cast<std::uint16_t>(portField.GetFieldNumber()));
  const auto port = static_cast<std::uint16_t>(portField.GetFieldNumber());
  {
    std::lock_guard guard(connectionLock);
    serverPort = port;
  }
  WriteText(module, kServerKey, serverField);
  ReplaceRunningText(serverHost, serverField.GetFieldText());
  WriteText(module, kPasswordKey, passwordField);
  ReplaceRunningText(serverPassword, passwordField.GetFieldText());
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
