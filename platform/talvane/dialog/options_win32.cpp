// The options dialog on Windows: a window with the list of pages on its left, the page
// that is shown on its right, and OK, Cancel and Apply below. Pages are the plug-ins'
// own dialogs, made from their templates as children of this window.
//
// Every function here runs on the host's thread that opened the dialog: its windows
// belong to that thread, and their messages are handled by RunOptionsWindow.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/dialog.h"
#include "host/services.h"
#include "platform/talvane/dialog/dialog_win32.h"
#include "platform/talvane/dialog/options_pages.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/dialog/options_win32.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

constexpr int kMargin = 10;
constexpr int kListWidth = 150;
constexpr int kHeadingHeight = 20;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 24;

struct OptionsDialog {
  HWND window = nullptr;
  HWND list = nullptr;
  HWND heading = nullptr;
  HWND buttons[3] = {};
  HFONT font = nullptr;
  std::vector<OptionsPageView> pages;
  int shown = -1;       // index of the page on view
  bool closed = false;  // the user ended the dialog (OK, Cancel, the close box)
  SIZE pageArea{0, 0};  // the largest page made so far
};

using OptionsState = OptionsSlot<OptionsDialog>;

// Closed, the slot holds no heap memory.
OptionsState& Options() { return NeverDestroyed<OptionsState>(); }

// The open dialog. Only the host's thread changes it, so the pointer stays good for
// the call that asked; the lock guards it against AddOptionsPage from another thread.
OptionsDialog* OpenDialog() {
  OptionsState& options = Options();
  std::lock_guard<std::mutex> hold(options.lock);
  return options.open.get();
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::u16string Copy(const WideChar* text) {
  return text != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

std::wstring ControlText(HWND control) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  const int length = GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return text;
}

int IndexOf(const OptionsDialog& dialog, const OptionsPageView& page) {
  for (std::size_t i = 0; i < dialog.pages.size(); ++i)
    if (dialog.pages[i].dialog == page.dialog) return static_cast<int>(i);
  return -1;
}

HWND PageWindow(const OptionsPageView& page) {
  auto* state = static_cast<Win32DialogState*>(page.dialog->hostState());
  return state != nullptr ? state->window : nullptr;
}

// Every page writes its settings, and they land as one write of the profile.
void ApplyPages(OptionsDialog& dialog) {
  SettingsBatch batch;
  for (const auto& page : dialog.pages) page.dialog->onDialogApply();
}

// Places the list, the heading, the page area and the buttons around the largest page.
void Layout(OptionsDialog& dialog) {
  const int pageLeft = kMargin + kListWidth + kMargin;
  const int pageTop = kMargin + kHeadingHeight + 4;
  const int width = pageLeft + dialog.pageArea.cx + kMargin;
  const int buttonsTop = pageTop + dialog.pageArea.cy + kMargin;
  const int height = buttonsTop + kButtonHeight + kMargin;

  RECT frame{0, 0, width, height};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(dialog.window, GWL_STYLE));
  const DWORD extended = static_cast<DWORD>(GetWindowLongPtrW(dialog.window, GWL_EXSTYLE));
  AdjustWindowRectEx(&frame, style, FALSE, extended);
  SetWindowPos(dialog.window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  MoveWindow(dialog.list, kMargin, kMargin, kListWidth, pageTop - kMargin + dialog.pageArea.cy, TRUE);
  MoveWindow(dialog.heading, pageLeft, kMargin, dialog.pageArea.cx, kHeadingHeight, TRUE);
  for (int i = 0; i < 3; ++i) {
    const int left = width - kMargin - (3 - i) * kButtonWidth - (2 - i) * 6;
    MoveWindow(dialog.buttons[i], left, buttonsTop, kButtonWidth, kButtonHeight, TRUE);
  }
  for (const auto& page : dialog.pages) {
    // After the list in the window order, so that Tab runs list, page, buttons.
    if (HWND window = PageWindow(page))
      SetWindowPos(window, dialog.list, pageLeft, pageTop, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

// Makes the page's window if it has none yet (its onDialogInit runs then) and puts it
// on view in place of the one shown before. False when the page cannot be made.
bool ShowPage(OptionsDialog& dialog, int index, bool* initResult) {
  const OptionsPageView& page = dialog.pages[static_cast<std::size_t>(index)];
  HWND window = PageWindow(page);
  bool made = false;
  if (window == nullptr) {
    window = CreatePageWindow(page.dialog, dialog.window);
    if (window == nullptr) return false;
    made = true;
    RECT size{};
    GetWindowRect(window, &size);
    dialog.pageArea.cx = std::max<LONG>(dialog.pageArea.cx, size.right - size.left);
    dialog.pageArea.cy = std::max<LONG>(dialog.pageArea.cy, size.bottom - size.top);
    Layout(dialog);
  }
  if (initResult != nullptr)
    *initResult = made ? static_cast<Win32DialogState*>(page.dialog->hostState())->initResult : true;
  if (dialog.shown != index && dialog.shown >= 0) {
    if (HWND previous = PageWindow(dialog.pages[static_cast<std::size_t>(dialog.shown)]))
      ShowWindow(previous, SW_HIDE);
  }
  dialog.shown = index;
  SetWindowTextW(dialog.heading, Wide(page.tab).c_str());
  SendMessageW(dialog.list, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
  ShowWindow(window, SW_SHOWNA);
  return true;
}

void FocusShownPage(OptionsDialog& dialog) {
  if (dialog.shown < 0) return;
  HWND page = PageWindow(dialog.pages[static_cast<std::size_t>(dialog.shown)]);
  if (page == nullptr) return;
  HWND first = GetNextDlgTabItem(page, nullptr, FALSE);
  if (first == nullptr) return;
  SetFocus(first);
  // As the dialog manager does for a dialog's first control: what the user types then
  // replaces the text, as after a Tab into the field.
  if (SendMessageW(first, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(first, EM_SETSEL, 0, -1);
}

void EndByUser(OptionsDialog& dialog, bool apply) {
  if (apply) {
    ApplyPages(dialog);
  } else {
    for (const auto& page : dialog.pages) page.dialog->onDialogCancel();
  }
  for (const auto& page : dialog.pages) page.dialog->onDialogClose();
  dialog.closed = true;
  ShowWindow(dialog.window, SW_HIDE);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* dialog = reinterpret_cast<OptionsDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  if (dialog == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kOptionsOkButton: EndByUser(*dialog, true); return 0;
        case kOptionsCancelButton: EndByUser(*dialog, false); return 0;
        case kOptionsApplyButton: ApplyPages(*dialog); return 0;
        case kOptionsPageList:
          if (HIWORD(wParam) == LBN_SELCHANGE) {
            const auto index = static_cast<int>(SendMessageW(dialog->list, LB_GETCURSEL, 0, 0));
            if (index >= 0 && index < static_cast<int>(dialog->pages.size())) ShowPage(*dialog, index, nullptr);
          }
          return 0;
        default: break;
      }
      break;
    case DM_GETDEFID:
      // Enter means OK, wherever the focus is, as in any dialog.
      return MAKELRESULT(kOptionsOkButton, DC_HASDEFID);
    case WM_CLOSE:
      EndByUser(*dialog, false);
      return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kOptionsWindowClass;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

HWND Child(HWND parent, const wchar_t* windowClass, const wchar_t* text, DWORD style, int id, HFONT font) {
  HWND child = CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (child != nullptr) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

// The window and its own controls, hidden until RunOptionsWindow shows it: a program that
// only reads or sets fields never shows a window.
bool MakeWindow(OptionsDialog& dialog) {
  if (!RegisterWindowClass()) return false;
  HDC screen = GetDC(nullptr);
  const int pixelsPerInch = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // The font the pages' templates ask for, so that the host's controls match them.
  dialog.font = CreateFontW(-MulDiv(8, pixelsPerInch, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"MS Shell Dlg");
  dialog.window = CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, kOptionsWindowClass, L"Talvane options",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                                  400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), &dialog);
  if (dialog.window == nullptr) return false;
  dialog.list = Child(dialog.window, L"LISTBOX", L"",
                      WS_BORDER | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, kOptionsPageList,
                      dialog.font);
  dialog.heading = Child(dialog.window, L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE, -1, dialog.font);
  dialog.buttons[0] = Child(dialog.window, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, kOptionsOkButton,
                            dialog.font);
  dialog.buttons[1] = Child(dialog.window, L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, kOptionsCancelButton,
                            dialog.font);
  dialog.buttons[2] = Child(dialog.window, L"BUTTON", L"&Apply", WS_TABSTOP | BS_PUSHBUTTON, kOptionsApplyButton,
                            dialog.font);
  Layout(dialog);
  return true;
}

void DestroyDialog(OptionsDialog& dialog) {
  for (auto& page : dialog.pages) {
    // The page's window first, so that its onDialogDestroy runs on the whole object.
    if (HWND window = PageWindow(page)) DestroyWindow(window);
    delete page.dialog;
  }
  dialog.pages.clear();
  if (dialog.window != nullptr) DestroyWindow(dialog.window);
  if (dialog.font != nullptr) DeleteObject(dialog.font);
}

}  // namespace

std::vector<OptionsPageView> OpenOptions() {
  CloseOptions();
  auto made = std::make_unique<OptionsDialog>();
  OptionsDialog* dialog = made.get();
  MakeWindow(*dialog);  // without a window the pages still take and give their fields' values
  {
    OptionsState& options = Options();
    std::lock_guard<std::mutex> hold(options.lock);
    options.open = std::move(made);
  }
  // The event's first value names the dialog being built; pages are added to it.
  RaiseEvent("Opt/Initialise", reinterpret_cast<EventValue>(dialog), 0);
  if (dialog->list != nullptr) {
    for (const auto& page : dialog->pages) {
      const std::wstring entry = Wide(page.group) + L" \u203a " + Wide(page.title);
      SendMessageW(dialog->list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    }
  }
  return dialog->pages;
}

bool ShowOptionsPage(const OptionsPageView& page) {
  OptionsDialog* dialog = OpenDialog();
  if (dialog == nullptr) return false;
  const int index = IndexOf(*dialog, page);
  // Without a desktop (a service, or wine with no display) there is no window to make:
  // the fields keep their values themselves, as on a headless host.
  if (dialog->window == nullptr) return index >= 0 && page.dialog->onDialogInit();
  bool initResult = false;
  return index >= 0 && ShowPage(*dialog, index, &initResult) && initResult;
}

std::u16string FieldText(const OptionsPageView& page, int controlId) {
  OptionsDialog* dialog = OpenDialog();
  if (dialog == nullptr || IndexOf(*dialog, page) < 0) return {};
  auto* state = static_cast<Win32DialogState*>(page.dialog->hostState());
  for (Win32FieldState* field : state->fields) {
    if (field->controlId != controlId) continue;
    HWND control = field->Control();
    if (control == nullptr) return Copy(field->pending.c_str());
    std::wstring shown = ControlText(control);
    std::u16string text = Copy(shown.c_str());
    Wipe(shown);  // it may be the password
    return text;
  }
  return {};
}

bool SetFieldTextByUser(const OptionsPageView& page, int controlId, const std::u16string& text) {
  OptionsDialog* dialog = OpenDialog();
  if (dialog == nullptr || IndexOf(*dialog, page) < 0) return false;
  auto* state = static_cast<Win32DialogState*>(page.dialog->hostState());
  for (Win32FieldState* field : state->fields) {
    if (field->controlId != controlId) continue;
    if (HWND control = field->Control()) {
      // As if typed: the whole text replaced, with the edit control's own notifications.
      std::wstring typed = Wide(text);
      SendMessageW(control, EM_SETSEL, 0, -1);
      SendMessageW(control, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(typed.c_str()));
      std::wstring shown = ControlText(control);
      const bool took = shown == typed;
      // Either may be the password.
      Wipe(typed);
      Wipe(shown);
      return took;
    }
    Wipe(field->pending);
    field->pending = Wide(text);
    return true;
  }
  return false;
}

void ApplyOptions() {
  if (OptionsDialog* dialog = OpenDialog()) ApplyPages(*dialog);
}

void CloseOptions() {
  std::unique_ptr<OptionsDialog> closing;
  {
    OptionsState& options = Options();
    std::lock_guard<std::mutex> hold(options.lock);
    closing = std::move(options.open);
  }
  if (closing) DestroyDialog(*closing);
}

bool OptionsHaveWindow() { return true; }

bool RunOptionsWindow(int milliseconds) {
  OptionsDialog* dialog = OpenDialog();
  if (dialog == nullptr || dialog->window == nullptr || dialog->closed) return false;
  if (!IsWindowVisible(dialog->window)) {
    if (dialog->shown < 0 && !dialog->pages.empty()) ShowPage(*dialog, 0, nullptr);
    ShowWindow(dialog->window, SW_SHOW);
    SetForegroundWindow(dialog->window);
    FocusShownPage(*dialog);
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds < 0 ? 0 : milliseconds);
  while (!dialog->closed) {
    MSG message;
    while (!dialog->closed && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return !dialog->closed;
      }
      if (!IsDialogMessageW(dialog->window, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    if (dialog->closed) break;
    DWORD wait = INFINITE;
    if (milliseconds >= 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      wait = static_cast<DWORD>(deadline - now);
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  return !dialog->closed;
}

bool AdoptOptionsPage(EventValue context, OptionsPageView& page) { return Options().Adopt(context, page); }

}  // namespace talvane
