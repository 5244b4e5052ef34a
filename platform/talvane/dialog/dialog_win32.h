// What the Win32 dialog framework keeps behind the hostState of dialogs and fields.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/talvane/runtime.h"

class CDlgBase;

namespace talvane {

struct Win32DialogState;

struct Win32FieldState {
  int controlId = 0;
  bool number = false;
  std::int32_t limit = 0;  // most characters the control takes; 0 for the system's own limit
  // What the field shows while its dialog has no window yet (or no longer has one).
  std::wstring pending;
  Win32DialogState* dialog = nullptr;  // null once the dialog has gone

  ~Win32FieldState() { Wipe(pending); }  // it may have been the password
  HWND Control() const;
};

struct Win32DialogState {
  HWND window = nullptr;                 // the page, from its template; null until created
  bool initResult = false;               // what onDialogInit answered when the page was made
  std::vector<Win32FieldState*> fields;  // in construction order
};

// The dialog procedure of every page made from a plug-in's template. The creation
// parameter is the page's CDlgBase.
INT_PTR CALLBACK PageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The page's window made from its template in the plug-in's module, as a hidden child of
// parent; onDialogInit runs when its controls exist. Null when the template is missing.
HWND CreatePageWindow(CDlgBase* dialog, HWND parent);

}  // namespace talvane
