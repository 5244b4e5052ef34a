// The options page: server host, port and password.
#pragma once

#include "host/dialog.h"
#include "host/types.h"

inline constexpr int kOptionsTemplateId = 104;
inline constexpr int kServerControlId = 1011;
inline constexpr int kPortControlId = 1012;
inline constexpr int kPasswordControlId = 1013;
inline constexpr std::uint32_t kOptionsPageFlags = 12;

class COptLirvoMpdDlg : public CDlgBase {
 public:
  COptLirvoMpdDlg();
  ~COptLirvoMpdDlg() override = default;

  bool onDialogInit() override;
  bool onDialogApply() override;

 private:
  CDlgNumberField portField;
  CDlgTextField serverField;
  CDlgTextField passwordField;
};

// Handler of "Opt/Initialise": adds a page with a new dialog to the host's options.
int onOptionsInitialise(EventValue context, EventValue unused);
