// The host's dialog base and field wrappers on Windows: each page is a real dialog made
// from the plug-in's template, and the fields read and write its edit controls.
#include <windows.h>

#include <string>

#include "host/dialog.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/dialog/dialog_fields.h"
#include "platform/talvane/dialog/dialog_win32.h"
#include "platform/talvane/library.h"

namespace talvane {
namespace {

Win32DialogState* StateOf(CDlgBase* dialog) {
  return dialog != nullptr ? static_cast<Win32DialogState*>(dialog->hostState()) : nullptr;
}

std::wstring ControlText(HWND control) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  const int length = GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return text;
}

void ShowText(Win32FieldState* field, const std::wstring& text) {
  if (HWND control = field->Control()) {
    SetWindowTextW(control, text.c_str());
  } else {
    Wipe(field->pending);
    field->pending = text;
  }
}

std::wstring ShownText(const Win32FieldState* field) {
  HWND control = field->Control();
  return control != nullptr ? ControlText(control) : field->pending;
}

// The page's window is made and torn down by the options window; the dialog object
// keeps only its handle, so a page destroyed by the system (with its parent) is noticed.
void BindWindow(CDlgBase* dialog, HWND window) {
  Win32DialogState* state = StateOf(dialog);
  if (state == nullptr) return;
  state->window = window;
  for (Win32FieldState* field : state->fields) {
    HWND control = GetDlgItem(window, field->controlId);
    if (control == nullptr) continue;
    if (field->limit > 0) SendMessageW(control, EM_SETLIMITTEXT, static_cast<WPARAM>(field->limit), 0);
    SetWindowTextW(control, field->pending.c_str());
  }
}

void UnbindWindow(CDlgBase* dialog) {
  Win32DialogState* state = StateOf(dialog);
  if (state == nullptr || state->window == nullptr) return;
  // What the controls showed stays readable after the window has gone.
  for (Win32FieldState* field : state->fields) {
    std::wstring shown = ShownText(field);
    Wipe(field->pending);
    field->pending = std::move(shown);
  }
  state->window = nullptr;
}

}  // namespace

HWND Win32FieldState::Control() const {
  return dialog != nullptr && dialog->window != nullptr ? GetDlgItem(dialog->window, controlId) : nullptr;
}

INT_PTR CALLBACK PageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDlgBase*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    BindWindow(dialog, window);
    const bool initialised = dialog->onDialogInit();
    if (Win32DialogState* state = StateOf(dialog)) state->initResult = initialised;
    // Focus is the options window's to place when it shows the page.
    return FALSE;
  }
  auto* dialog = reinterpret_cast<CDlgBase*>(GetWindowLongPtrW(window, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      return dialog->onDialogCommand(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
    case WM_NOTIFY:
      return dialog->onDialogNotify(static_cast<int>(wParam), reinterpret_cast<void*>(lParam)) ? TRUE : FALSE;
    case WM_TIMER:
      dialog->onDialogTimer(static_cast<std::uintptr_t>(wParam));
      return TRUE;
    case WM_SIZE:
      dialog->onDialogResize(LOWORD(lParam), HIWORD(lParam));
      return TRUE;
    case WM_DESTROY:
      dialog->onDialogDestroy();
      UnbindWindow(dialog);
      SetWindowLongPtrW(window, DWLP_USER, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

HWND CreatePageWindow(CDlgBase* dialog, HWND parent) {
  if (dialog == nullptr) return nullptr;
  // The template is the plug-in's: it lives in the image that holds the plug-in object.
  auto module = static_cast<HMODULE>(const_cast<void*>(ImageOf(dialog->plugin())));
  if (module == nullptr) return nullptr;
  return CreateDialogParamW(module, MAKEINTRESOURCEW(dialog->templateId()), parent, &PageProcedure,
                            reinterpret_cast<LPARAM>(dialog));
}

}  // namespace talvane

using talvane::Win32DialogState;
using talvane::Win32FieldState;

CDlgBase::CDlgBase(CTalvanePluginBase* plugin, int templateId)
    : plugin_(plugin), templateId_(templateId), hostState_(new Win32DialogState) {}

CDlgBase::~CDlgBase() {
  auto* state = static_cast<Win32DialogState*>(hostState_);
  // The page must not outlive its dialog object: its procedure would call into it.
  if (state->window != nullptr) DestroyWindow(state->window);
  talvane::ReleaseFields(*state);
  delete state;
}

CDlgTextField::CDlgTextField(CDlgBase* dialog, int controlId)
    : dialog_(dialog), controlId_(controlId), hostState_(new Win32FieldState) {
  auto* field = static_cast<Win32FieldState*>(hostState_);
  field->controlId = controlId;
  talvane::AttachField(talvane::StateOf(dialog), field);
}

CDlgTextField::~CDlgTextField() { talvane::DetachField(static_cast<Win32FieldState*>(hostState_)); }

void CDlgTextField::SetFieldText(const WideChar* text) {
  talvane::ShowText(static_cast<Win32FieldState*>(hostState_), text != nullptr ? text : L"");
}

WideChar* CDlgTextField::GetFieldText() {
  std::wstring text = talvane::ShownText(static_cast<Win32FieldState*>(hostState_));
  std::u16string copy(text.begin(), text.end());
  WideChar* shown = talvane::CopyTextToHost(copy);
  // Either may be the password.
  talvane::Wipe(text);
  talvane::Wipe(copy);
  return shown;
}

// The limit is the most characters the control takes; the options carry no meaning for
// an edit control of this host.
CDlgNumberField::CDlgNumberField(CDlgBase* dialog, int controlId, std::int32_t limit, std::int16_t options)
    : dialog_(dialog), controlId_(controlId), limit_(limit), options_(options), hostState_(new Win32FieldState) {
  auto* field = static_cast<Win32FieldState*>(hostState_);
  field->controlId = controlId;
  field->number = true;
  field->limit = limit;
  talvane::AttachField(talvane::StateOf(dialog), field);
}

CDlgNumberField::~CDlgNumberField() { talvane::DetachField(static_cast<Win32FieldState*>(hostState_)); }

void CDlgNumberField::SetFieldNumber(int value) {
  talvane::ShowText(static_cast<Win32FieldState*>(hostState_), std::to_wstring(value));
}

// Read by hand: the edit control's own GetDlgItemInt gives 0 for any number beyond its
// range, which would lose a port typed too large.
int CDlgNumberField::GetFieldNumber() {
  return talvane::LeadingNumber(talvane::ShownText(static_cast<Win32FieldState*>(hostState_)));
}
