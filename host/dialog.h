// The host's options dialog framework: the dialog base and the field wrappers.
// Their layout is fixed here; every host keeps its own state behind hostState.
#pragma once

#include <cstdint>

#include "host/api.h"
#include "host/plugin_base.h"
#include "host/types.h"

// A page of the host's options dialog, made from a dialog template of the plug-in's
// module. The host owns a page once it is added and deletes it through this type.
class TALVANE_HOST_API CDlgBase : public TalvaneNonCopyable {
 public:
  CDlgBase(CTalvanePluginBase* plugin, int templateId);
  virtual ~CDlgBase();

  // Called when the page's controls exist.
  virtual bool onDialogInit();
  // Called when the user applies the options.
  virtual bool onDialogApply();
  virtual void onDialogCancel();
  virtual void onDialogClose();
  virtual void onDialogDestroy();
  virtual bool onDialogCommand(int controlId, int notifyCode);
  virtual bool onDialogNotify(int controlId, void* notification);
  virtual void onDialogTimer(std::uintptr_t timerId);
  virtual void onDialogResize(int width, int height);

  CTalvanePluginBase* plugin() const { return plugin_; }
  int templateId() const { return templateId_; }
  void* hostState() const { return hostState_; }
  void setHostState(void* state) { hostState_ = state; }

 private:
  CTalvanePluginBase* plugin_;
  int templateId_;
  void* hostState_;
};

// An edit control that shows and yields a wide text.
class TALVANE_HOST_API CDlgTextField : public TalvaneNonCopyable {
 public:
  CDlgTextField(CDlgBase* dialog, int controlId);
  ~CDlgTextField();

  // Shows a copy of text; the caller keeps its text.
  void SetFieldText(const WideChar* text);
  // A new text allocated by the host; release it with FreeHostMemory.
  WideChar* GetFieldText();

  CDlgBase* dialog() const { return dialog_; }
  int controlId() const { return controlId_; }
  void* hostState() const { return hostState_; }
  void setHostState(void* state) { hostState_ = state; }

 private:
  CDlgBase* dialog_;
  int controlId_;
  void* hostState_;
};

// An edit control that shows and yields an integer.
class TALVANE_HOST_API CDlgNumberField : public TalvaneNonCopyable {
 public:
  CDlgNumberField(CDlgBase* dialog, int controlId, std::int32_t limit, std::int16_t options);
  ~CDlgNumberField();

  void SetFieldNumber(int value);
  // What the field holds; text that is no number yields 0.
  int GetFieldNumber();

  CDlgBase* dialog() const { return dialog_; }
  int controlId() const { return controlId_; }
  std::int32_t limit() const { return limit_; }
  std::int16_t options() const { return options_; }
  void* hostState() const { return hostState_; }
  void setHostState(void* state) { hostState_ = state; }

 private:
  CDlgBase* dialog_;
  int controlId_;
  std::int32_t limit_;
  std::int16_t options_;
  void* hostState_;
};
