// What the headless dialog framework keeps behind the hostState of dialogs and fields.
#pragma once

#include <string>
#include <vector>

#include "platform/talvane/runtime.h"

namespace talvane {

struct DialogState;

struct FieldState {
  int controlId = 0;
  bool number = false;
  std::u16string text;  // what the field shows; a number field shows decimal digits
  DialogState* dialog = nullptr;  // null once the dialog has gone

  ~FieldState() { Wipe(text); }  // it may have been the password
};

struct DialogState {
  std::vector<FieldState*> fields;  // in construction order, which is the tab order

  FieldState* Find(int controlId) const {
    for (FieldState* field : fields)
      if (field->controlId == controlId) return field;
    return nullptr;
  }
};

}  // namespace talvane
