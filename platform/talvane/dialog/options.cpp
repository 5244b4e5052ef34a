// The options dialog: the pages that plug-ins add when it is built, and the steps the
// user takes through it (show, type, apply, close).
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "host/dialog.h"
#include "host/services.h"
#include "platform/talvane/dialog/dialog_state.h"
#include "platform/talvane/dialog/options_pages.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

struct OptionsDialog {
  std::vector<OptionsPageView> pages;
};

using OptionsState = OptionsSlot<OptionsDialog>;

// Closed, the slot holds no heap memory.
OptionsState& Options() { return NeverDestroyed<OptionsState>(); }

// The field of a page of the open dialog; null when the page is not (or no longer) one.
FieldState* FindField(const OptionsPageView& page, int controlId) {
  OptionsState& options = Options();
  std::lock_guard<std::mutex> hold(options.lock);
  if (!options.open) return nullptr;
  bool known = std::any_of(options.open->pages.begin(), options.open->pages.end(),
                           [&](const OptionsPageView& each) { return each.dialog == page.dialog; });
  if (!known) return nullptr;
  return static_cast<DialogState*>(page.dialog->hostState())->Find(controlId);
}

std::vector<OptionsPageView> OpenPages() {
  OptionsState& options = Options();
  std::lock_guard<std::mutex> hold(options.lock);
  return options.open ? options.open->pages : std::vector<OptionsPageView>();
}

}  // namespace

std::vector<OptionsPageView> OpenOptions() {
  CloseOptions();
  OptionsDialog* dialog;
  {
    OptionsState& options = Options();
    std::lock_guard<std::mutex> hold(options.lock);
    options.open = std::make_unique<OptionsDialog>();
    dialog = options.open.get();
  }
  // The event's first value names the dialog being built; pages are added to it.
  RaiseEvent("Opt/Initialise", reinterpret_cast<EventValue>(dialog), 0);
  return OpenPages();
}

bool ShowOptionsPage(const OptionsPageView& page) {
  auto pages = OpenPages();
  if (std::none_of(pages.begin(), pages.end(), [&](const OptionsPageView& each) { return each.dialog == page.dialog; }))
    return false;
  return page.dialog->onDialogInit();
}

std::u16string FieldText(const OptionsPageView& page, int controlId) {
  FieldState* field = FindField(page, controlId);
  return field != nullptr ? field->text : std::u16string();
}

bool SetFieldTextByUser(const OptionsPageView& page, int controlId, const std::u16string& text) {
  FieldState* field = FindField(page, controlId);
  if (field == nullptr) return false;
  Wipe(field->text);  // what it showed may have been the password
  field->text = text;
  return true;
}

// Every page writes its settings, and they land as one write of the profile.
void ApplyOptions() {
  SettingsBatch batch;
  for (const auto& page : OpenPages()) page.dialog->onDialogApply();
}

void CloseOptions() {
  std::unique_ptr<OptionsDialog> closing;
  {
    OptionsState& options = Options();
    std::lock_guard<std::mutex> hold(options.lock);
    closing = std::move(options.open);
  }
  if (!closing) return;
  for (auto& page : closing->pages) {
    page.dialog->onDialogDestroy();
    delete page.dialog;
  }
}

bool OptionsHaveWindow() { return false; }
bool RunOptionsWindow(int) { return false; }

bool AdoptOptionsPage(EventValue context, OptionsPageView& page) { return Options().Adopt(context, page); }

}  // namespace talvane
