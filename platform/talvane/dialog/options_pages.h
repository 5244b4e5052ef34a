// The options dialog being built, as both dialog frameworks keep it: at most one open at
// a time, with the pages that plug-ins add to it, possibly from another thread.
#pragma once

#include <memory>
#include <mutex>

#include "host/types.h"
#include "platform/talvane/runtime.h"

namespace talvane {

template <class Dialog>
struct OptionsSlot {
  std::mutex lock;
  std::unique_ptr<Dialog> open;  // at most one options dialog at a time

  // The event's first value names the dialog being built: a page for any other is refused.
  bool Adopt(EventValue context, OptionsPageView& page) {
    std::lock_guard<std::mutex> hold(lock);
    if (!open || context != reinterpret_cast<EventValue>(open.get())) return false;
    open->pages.push_back(std::move(page));
    return true;
  }
};

// Takes the page into the open dialog when it is the one context names; false otherwise.
bool AdoptOptionsPage(EventValue context, OptionsPageView& page);

}  // namespace talvane
