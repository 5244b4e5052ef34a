// Adding a page to the options dialog, the same whichever framework shows it.
#include <string>

#include "host/dialog.h"
#include "host/services.h"
#include "platform/talvane/dialog/options_pages.h"

namespace {

std::u16string Copy(const WideChar* text) {
  return text != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

}  // namespace

// The host takes the dialog whatever happens: a page for a dialog that is not being
// built is refused, and its dialog deleted, so that it cannot leak.
int AddOptionsPage(CTalvanePluginBase* plugin, EventValue context, const OptionsPage* page) {
  if (page == nullptr) return 0;
  if (page->dialog != nullptr) {
    talvane::OptionsPageView view{plugin, Copy(page->title), Copy(page->group), Copy(page->tab), page->flags,
                                  page->dialog};
    if (talvane::AdoptOptionsPage(context, view)) return 1;
  }
  delete page->dialog;
  return 0;
}
