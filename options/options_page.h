// The options page: server host, port and password.
#pragma once

#include "host/dialog.h"
#include "host/plugin_base.h"
#include "host/types.h"
#include "options/options_ids.h"

// Each page reads and writes the settings under the module name of the plug-in object
// it was made for.
class COptLirvoMpdDlg : public CDlgBase {
 public:
  explicit COptLirvoMpdDlg(CTalvanePluginBase* plugin);
  ~COptLirvoMpdDlg() override = default;

  bool onDialogInit() override;
  bool onDialogApply() override;

 private:
  // The field that shows a setting: a number field for a word, a text field for a text.
  struct Field {
    CDlgNumberField* number;
    CDlgTextField* text;
  };
  Field FieldOf(SettingId id);

  CDlgNumberField portField;
  CDlgTextField serverField;
  CDlgTextField passwordField;
};

// What the handler of "Opt/Initialise" does for the plug-in object: adds a page with a
// new dialog to the options dialog under construction (`context`). Returns 0.
int AddOptionsPageFor(CTalvanePluginBase* plugin, EventValue context);
