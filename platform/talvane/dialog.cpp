// The host's dialog base and field wrappers, headless: each field holds the text it
// shows, and the host program reads and types into fields through runtime.h.
#include <algorithm>
#include <climits>
#include <string>

#include "host/dialog.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/dialog_state.h"

namespace talvane {
namespace {

void Attach(CDlgBase* dialog, FieldState* field) {
  auto* state = dialog != nullptr ? static_cast<DialogState*>(dialog->hostState()) : nullptr;
  if (state == nullptr) return;
  field->dialog = state;
  state->fields.push_back(field);
}

void Detach(FieldState* field) {
  if (field->dialog != nullptr) std::erase(field->dialog->fields, field);
  delete field;
}

// The leading decimal number of the text, as the user typed it: white space skipped, an
// optional sign, then digits up to the first other character; no digits give 0. Beyond
// the range of int the result is clamped.
int LeadingNumber(const std::u16string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace
}  // namespace talvane

using talvane::DialogState;
using talvane::FieldState;

CDlgBase::CDlgBase(CTalvanePluginBase* plugin, int templateId)
    : plugin_(plugin), templateId_(templateId), hostState_(new DialogState) {}

CDlgBase::~CDlgBase() {
  auto* state = static_cast<DialogState*>(hostState_);
  // Fields are members of the derived dialog and normally gone by now; any left over
  // must not reach back into this state.
  for (FieldState* field : state->fields) field->dialog = nullptr;
  delete state;
}

bool CDlgBase::onDialogInit() { return true; }
bool CDlgBase::onDialogApply() { return true; }
void CDlgBase::onDialogCancel() {}
void CDlgBase::onDialogClose() {}
void CDlgBase::onDialogDestroy() {}
bool CDlgBase::onDialogCommand(int, int) { return false; }
bool CDlgBase::onDialogNotify(int, void*) { return false; }
void CDlgBase::onDialogTimer(std::uintptr_t) {}
void CDlgBase::onDialogResize(int, int) {}

CDlgTextField::CDlgTextField(CDlgBase* dialog, int controlId)
    : dialog_(dialog), controlId_(controlId), hostState_(new FieldState) {
  auto* field = static_cast<FieldState*>(hostState_);
  field->controlId = controlId;
  talvane::Attach(dialog, field);
}

CDlgTextField::~CDlgTextField() { talvane::Detach(static_cast<FieldState*>(hostState_)); }

void CDlgTextField::SetFieldText(const WideChar* text) {
  auto* field = static_cast<FieldState*>(hostState_);
  if (text == nullptr)
    field->text.clear();
  else
    field->text.assign(reinterpret_cast<const char16_t*>(text));
}

WideChar* CDlgTextField::GetFieldText() {
  return talvane::CopyTextToHost(static_cast<FieldState*>(hostState_)->text);
}

// The limit and options are the host's flags for a real edit control; a headless field
// has no use for them.
CDlgNumberField::CDlgNumberField(CDlgBase* dialog, int controlId, std::int32_t limit, std::int16_t options)
    : dialog_(dialog), controlId_(controlId), limit_(limit), options_(options), hostState_(new FieldState) {
  auto* field = static_cast<FieldState*>(hostState_);
  field->controlId = controlId;
  field->number = true;
  talvane::Attach(dialog, field);
}

CDlgNumberField::~CDlgNumberField() { talvane::Detach(static_cast<FieldState*>(hostState_)); }

void CDlgNumberField::SetFieldNumber(int value) {
  std::string digits = std::to_string(value);
  static_cast<FieldState*>(hostState_)->text.assign(digits.begin(), digits.end());
}

int CDlgNumberField::GetFieldNumber() { return talvane::LeadingNumber(static_cast<FieldState*>(hostState_)->text); }
