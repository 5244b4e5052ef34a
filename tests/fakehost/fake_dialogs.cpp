// The fake's options dialog framework: the pages it was given, their dialogs and the
// fields bound to them, and the bodies of the host's dialog classes.
#include <algorithm>
#include <cstring>

#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/log_format.h"

namespace fakehost {

// Models the options dialogs in memory: the pages handed over, the dialogs alive and the fields
// bound to them, keyed by the addresses of the plug-in's own objects. The host class bodies at the
// end forward construction, destruction and field access to the one FakeHost, and tests reach the
// same field entries through a dialog and a control id. A dialog must be registered before a field
// binds to it or a page carries it, and its fields must be gone before its base is destroyed.
// Breaches are noted as misuses rather than stopping the program.
std::vector<AddedPage> FakeHost::Pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

void FakeHost::DeletePageDialog(std::size_t index) {
  CDlgBase* dialog = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A page that arrived without a live dialog is marked deleted from the start, so this one test
    // also turns it away, along with a second deletion of the same page.
    if (index >= pages_.size() || pages_[index].dialogDeleted) {
      MisuseLocked("the test deleted page " + std::to_string(index) + ", which holds no dialog");
      return;
    }
    // Marked before the deletion, because DialogDestroyed reads this flag to tell the host's own
    // deletion from one made by the plug-in.
    pages_[index].dialogDeleted = true;
    dialog = pages_[index].dialog;
  }
  // Deleted with the lock released: the destructors of the dialog and its fields come back through
  // DialogDestroyed and FieldDestroyed, which lock the same non-recursive mutex.
  delete dialog;
}

// Counts dialogs constructed and not yet destroyed, whether or not a page carries them.
int FakeHost::LiveDialogs() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(dialogs_.size());
}

// Scans all fields, since the map is keyed by field object and not by control. Should two fields
// of a dialog share a control id, the one at the lower address is found. The pointer is good only
// while the lock is held, as the entry goes when its field is destroyed.
const FakeHost::Field* FakeHost::FindFieldLocked(const CDlgBase* dialog, int controlId) const {
  for (const auto& [object, field] : fields_) {
    if (field.dialog == dialog && field.controlId == controlId) return &field;
  }
  return nullptr;
}

FakeHost::Field* FakeHost::FindFieldLocked(const CDlgBase* dialog, int controlId) {
  for (auto& [object, field] : fields_) {
    if (field.dialog == dialog && field.controlId == controlId) return &field;
  }
  return nullptr;
}

std::optional<WideString> FakeHost::FieldText(const CDlgBase* dialog, int controlId) const {
  std::lock_guard lock(mutex_);
  const Field* field = FindFieldLocked(dialog, controlId);
  // Asking a number field for its text gives nullopt, just as a missing field does, so a test
  // cannot mistake the one kind for the other.
  if (field == nullptr || field->number) return std::nullopt;
  return field->text;
}

std::optional<int> FakeHost::FieldNumber(const CDlgBase* dialog, int controlId) const {
  std::lock_guard lock(mutex_);
  const Field* field = FindFieldLocked(dialog, controlId);
  if (field == nullptr || !field->number) return std::nullopt;
  return field->value;
}

// Stands for the user's typing, so it changes the stored text directly and leaves no SetFieldText
// entry in the log. Returns false, changing nothing, when there is no such text field.
bool FakeHost::SetFieldText(const CDlgBase* dialog, int controlId, WideView text) {
  std::lock_guard lock(mutex_);
  Field* field = FindFieldLocked(dialog, controlId);
  if (field == nullptr || field->number) return false;
  field->text = WideString(text);
  return true;
}

bool FakeHost::SetFieldNumber(const CDlgBase* dialog, int controlId, int value) {
  std::lock_guard lock(mutex_);
  Field* field = FindFieldLocked(dialog, controlId);
  if (field == nullptr || !field->number) return false;
  // The field's limit is only recorded, not applied: a field made with limit 100 keeps a typed
  // 70000 as it is.
  field->value = value;
  return true;
}

std::vector<std::string> FakeHost::FieldsOf(const CDlgBase* dialog) const {
  std::lock_guard lock(mutex_);
  std::vector<const Field*> bound;
  for (const auto& [object, field] : fields_) {
    if (field.dialog == dialog) bound.push_back(&field);
  }
  // The map runs in address order, which says nothing of construction; the rising order number
  // given by FieldConstructed restores it.
  std::sort(bound.begin(), bound.end(), [](const Field* a, const Field* b) { return a->order < b->order; });
  std::vector<std::string> described;
  for (const Field* field : bound) {
    described.push_back(field->number ? "number " + std::to_string(field->controlId) + " " +
                                            std::to_string(field->limit) + " " + std::to_string(field->options)
                                      : "text " + std::to_string(field->controlId));
  }
  return described;
}

// ---- Host operations.

int FakeHost::DoAddOptionsPage(CTalvanePluginBase* plugin, EventValue context, const OptionsPage* page) {
  std::lock_guard lock(mutex_);
  if (page == nullptr) {
    LogLocked("AddOptionsPage(" + PluginNameLocked(plugin) + ", " + std::to_string(context) + ", null)");
    MisuseLocked("AddOptionsPage without a page");
    return -1;
  }
  AddedPage added{};
  added.plugin = plugin;
  added.context = context;
  // Keeps the raw record for tests to inspect. Pointers inside these bytes may dangle once the
  // caller's record is gone, so the texts are also copied into strings of their own below.
  std::memcpy(added.bytes.data(), page, sizeof *page);
  if (page->title != nullptr) added.title = page->title;
  if (page->group != nullptr) added.group = page->group;
  if (page->tab != nullptr) added.tab = page->tab;
  added.flags = page->flags;
  added.dialog = page->dialog;
  added.dialogDeleted = page->dialog == nullptr;
  LogLocked("AddOptionsPage(" + PluginNameLocked(plugin) + ", " + std::to_string(context) + ", " +
            Quote(ToNarrow(added.title)) + ")");
  // An unknown dialog is a misuse, yet the page is kept and 0 returned. Marking it deleted keeps
  // Reset and DeletePageDialog from deleting a pointer that was never registered.
  if (page->dialog == nullptr || dialogs_.count(page->dialog) == 0) {
    MisuseLocked("AddOptionsPage with no live dialog");
    added.dialogDeleted = true;
  }
  pages_.push_back(std::move(added));
  return 0;
}

// Runs from the base class constructor, before the derived dialog and its fields exist, so only
// the address is stored.
void FakeHost::DialogConstructed(CDlgBase* dialog, CTalvanePluginBase* plugin, int templateId) {
  std::lock_guard lock(mutex_);
  LogLocked("CDlgBase(" + PluginNameLocked(plugin) + ", " + std::to_string(templateId) + ")");
  dialogs_.insert(dialog);
}

void FakeHost::DialogDestroyed(CDlgBase* dialog) {
  std::lock_guard lock(mutex_);
  LogLocked("~CDlgBase(" + std::to_string(dialog->templateId()) + ")");
  if (dialogs_.erase(dialog) == 0) MisuseLocked("a dialog destroyed that was never constructed");
  // This runs in the base destructor, after the members of the derived dialog have been destroyed.
  // A field entry still present therefore belongs to a field that outlives its dialog.
  for (const auto& [object, field] : fields_) {
    if (field.dialog == dialog) {
      MisuseLocked("the dialog base destroyed before its field " + std::to_string(field.controlId));
    }
  }
  for (AddedPage& page : pages_) {
    if (page.dialog == dialog && !page.dialogDeleted) {
      // Deleted by someone other than the host, which owns it.
      MisuseLocked("a page's dialog deleted by the plug-in");
      // Without this mark Reset would delete the same dialog a second time.
      page.dialogDeleted = true;
    }
  }
}

void FakeHost::FieldConstructed(const void* object, CDlgBase* dialog, int controlId, bool number,
                                std::int32_t limit, std::int16_t options) {
  std::lock_guard lock(mutex_);
  if (number) {
    LogLocked("CDlgNumberField(" + std::to_string(controlId) + ", " + std::to_string(limit) + ", " +
              std::to_string(options) + ")");
  } else {
    LogLocked("CDlgTextField(" + std::to_string(controlId) + ")");
  }
  // The field is recorded all the same, so that its later calls and its destruction still find an
  // entry.
  if (dialogs_.count(dialog) == 0) MisuseLocked("a field bound to no live dialog");
  // The order number goes on rising across Reset; only comparisons between fields matter, not
  // where the count starts.
  Field field{dialog, controlId, number, {}, 0, limit, options, ++fieldOrder_};
  fields_[object] = field;
}

void FakeHost::FieldDestroyed(const void* object) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(object);
  if (found == fields_.end()) {
    MisuseLocked("a field destroyed that was never constructed");
    return;
  }
  // Logged before the erase, since the kind and the control id are known only from the entry.
  LogLocked(std::string(found->second.number ? "~CDlgNumberField(" : "~CDlgTextField(") +
            std::to_string(found->second.controlId) + ")");
  fields_.erase(found);
}

void FakeHost::DoSetFieldText(const void* object, const WideChar* text) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(object);
  const std::string id = found != fields_.end() ? std::to_string(found->second.controlId) : "?";
  // Values stay out of the log: one of these fields holds the password.
  LogLocked("SetFieldText(" + id + ")");
  // The two misuses share one message; the "?" in the log entry tells an unknown field from a null
  // text. A null text leaves the old one in place.
  if (found == fields_.end() || text == nullptr) {
    MisuseLocked("SetFieldText on an unknown field or without a text");
    return;
  }
  found->second.text = text;
}

WideChar* FakeHost::DoGetFieldText(const void* object) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(object);
  LogLocked("GetFieldText(" + (found != fields_.end() ? std::to_string(found->second.controlId) : "?") + ")");
  if (found == fields_.end()) {
    MisuseLocked("GetFieldText on an unknown field");
    // Even an unknown field yields a newly allocated empty text, so the caller gets a host text on
    // both paths and never a null pointer.
    return AllocateWideLocked(WideString());
  }
  return AllocateWideLocked(found->second.text);
}

void FakeHost::DoSetFieldNumber(const void* object, int value) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(object);
  LogLocked("SetFieldNumber(" + (found != fields_.end() ? std::to_string(found->second.controlId) : "?") + ", " +
            std::to_string(value) + ")");
  if (found == fields_.end()) {
    MisuseLocked("SetFieldNumber on an unknown field");
    return;
  }
  found->second.value = value;
}

int FakeHost::DoGetFieldNumber(const void* object) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(object);
  LogLocked("GetFieldNumber(" + (found != fields_.end() ? std::to_string(found->second.controlId) : "?") + ")");
  if (found == fields_.end()) {
    MisuseLocked("GetFieldNumber on an unknown field");
    // Zero is also a possible field value, so only the misuse list shows that the field was
    // unknown.
    return 0;
  }
  return found->second.value;
}

}  // namespace fakehost

// ---- The host's classes.

CTalvanePluginBase::CTalvanePluginBase(const char* name, const PluginInfo* info)
    : moduleName(name), pluginInfo(info) {
  // For a global plug-in object this runs before main; Host() builds the fake on first use, so the
  // order of static construction does not matter.
  fakehost::Host().PluginConstructed(this, name);
}

CTalvanePluginBase::~CTalvanePluginBase() { fakehost::Host().PluginDestroyed(this); }

CDlgBase::CDlgBase(CTalvanePluginBase* plugin, int templateId)
    : plugin_(plugin), templateId_(templateId), hostState_(nullptr) {
  fakehost::Host().DialogConstructed(this, plugin, templateId);
}

// Fields that are members of a derived dialog are destroyed before this body runs, which is the
// order DialogDestroyed checks for.
CDlgBase::~CDlgBase() { fakehost::Host().DialogDestroyed(this); }

CDlgTextField::CDlgTextField(CDlgBase* dialog, int controlId)
    : dialog_(dialog), controlId_(controlId), hostState_(nullptr) {
  // A text field has no limit or options, so zeros are passed and left out of its log entry.
  fakehost::Host().FieldConstructed(this, dialog, controlId, false, 0, 0);
}

CDlgTextField::~CDlgTextField() { fakehost::Host().FieldDestroyed(this); }

// The field's own address is the key under which its constructor registered it, so a field object
// must stay where it was built.
void CDlgTextField::SetFieldText(const WideChar* text) { fakehost::Host().DoSetFieldText(this, text); }

WideChar* CDlgTextField::GetFieldText() { return fakehost::Host().DoGetFieldText(this); }

CDlgNumberField::CDlgNumberField(CDlgBase* dialog, int controlId, std::int32_t limit, std::int16_t options)
    : dialog_(dialog), controlId_(controlId), limit_(limit), options_(options), hostState_(nullptr) {
  fakehost::Host().FieldConstructed(this, dialog, controlId, true, limit, options);
}

CDlgNumberField::~CDlgNumberField() { fakehost::Host().FieldDestroyed(this); }

void CDlgNumberField::SetFieldNumber(int value) { fakehost::Host().DoSetFieldNumber(this, value); }

int CDlgNumberField::GetFieldNumber() { return fakehost::Host().DoGetFieldNumber(this); }
