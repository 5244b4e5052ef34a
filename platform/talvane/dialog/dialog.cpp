// The host's dialog base and field wrappers, headless: each field holds the text it
// shows, and the host program reads and types into fields through runtime.h.
#include <string>

#include "host/dialog.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/dialog/dialog_fields.h"
#include "platform/talvane/dialog/dialog_state.h"

namespace talvane {
namespace {

DialogState* StateOf(CDlgBase* dialog) {
  return dialog != nullptr ? static_cast<DialogState*>(dialog->hostState()) : nullptr;
}

}  // namespace
}  // namespace talvane

using talvane::DialogState;
using talvane::FieldState;

CDlgBase::CDlgBase(CTalvanePluginBase* plugin, int templateId)
    : plugin_(plugin), templateId_(templateId), hostState_(new DialogState) {}

CDlgBase::~CDlgBase() {
  auto* state = static_cast<DialogState*>(hostState_);
  talvane::ReleaseFields(*state);
  delete state;
}

CDlgTextField::CDlgTextField(CDlgBase* dialog, int controlId)
    : dialog_(dialog), controlId_(controlId), hostState_(new FieldState) {
  auto* field = static_cast<FieldState*>(hostState_);
  field->controlId = controlId;
  talvane::AttachField(talvane::StateOf(dialog), field);
}

CDlgTextField::~CDlgTextField() { talvane::DetachField(static_cast<FieldState*>(hostState_)); }

void CDlgTextField::SetFieldText(const WideChar* text) {
  auto* field = static_cast<FieldState*>(hostState_);
  talvane::Wipe(field->text);  // what it showed may have been the password
  if (text != nullptr) field->text.assign(reinterpret_cast<const char16_t*>(text));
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
  talvane::AttachField(talvane::StateOf(dialog), field);
}

CDlgNumberField::~CDlgNumberField() { talvane::DetachField(static_cast<FieldState*>(hostState_)); }

void CDlgNumberField::SetFieldNumber(int value) {
  std::string digits = std::to_string(value);
  static_cast<FieldState*>(hostState_)->text.assign(digits.begin(), digits.end());
}

int CDlgNumberField::GetFieldNumber() { return talvane::LeadingNumber(static_cast<FieldState*>(hostState_)->text); }
