// What a dialog does for each event it does not handle itself, whichever framework shows it.
#include "host/dialog.h"

bool CDlgBase::onDialogInit() { return true; }
bool CDlgBase::onDialogApply() { return true; }
void CDlgBase::onDialogCancel() {}
void CDlgBase::onDialogClose() {}
void CDlgBase::onDialogDestroy() {}
bool CDlgBase::onDialogCommand(int, int) { return false; }
bool CDlgBase::onDialogNotify(int, void*) { return false; }
void CDlgBase::onDialogTimer(std::uintptr_t) {}
void CDlgBase::onDialogResize(int, int) {}
