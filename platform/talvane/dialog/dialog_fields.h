// How both dialog frameworks tie a field's state to its dialog's, and read a number the
// user typed. Each framework has its own state types; they share the `dialog` and
// `fields` members these rely on.
#pragma once

#include <algorithm>
#include <climits>
#include <string>
#include <vector>  // std::erase on the dialogs' lists of fields

namespace talvane {

// Fields are made after their dialog (they are members of it) and list themselves on it
// in that order, which is the tab order. A field of no dialog stays on none.
template <class DialogState, class FieldState>
void AttachField(DialogState* dialog, FieldState* field) {
  if (dialog == nullptr) return;
  field->dialog = dialog;
  dialog->fields.push_back(field);
}

template <class FieldState>
void DetachField(FieldState* field) {
  if (field->dialog != nullptr) std::erase(field->dialog->fields, field);
  delete field;
}

// Fields are members of the derived dialog and normally gone by the time the dialog is;
// any left over must not reach back into its state.
template <class DialogState>
void ReleaseFields(DialogState& dialog) {
  for (auto* field : dialog.fields) field->dialog = nullptr;
}

// The leading decimal number of the text, as the user typed it: white space skipped, an
// optional sign, then digits up to the first other character; no digits give 0. Beyond
// the range of int the result is clamped.
template <class Char>
int LeadingNumber(const std::basic_string<Char>& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == Char(' ') || (text[i] >= Char('\t') && text[i] <= Char('\r')))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) negative = text[i++] == Char('-');
  long long value = 0;
  for (; i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'); ++i) {
    value = value * 10 + (text[i] - Char('0'));
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace talvane
