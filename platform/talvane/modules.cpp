// The module table: plug-in libraries and their objects, the loader order log, hooked
// events and named services.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "host/plugin_base.h"
#include "host/services.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/library.h"
#include "platform/talvane/net/net.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

struct Module {
  ModuleInstance instance = nullptr;  // what the library's loader hook gave
  CTalvanePluginBase* plugin = nullptr;
  bool constructed = false;
  std::string name;  // a copy: moduleName points into the library, which goes away
  const PluginInfo* info = nullptr;  // the library's own static record
  LibraryHandle library = nullptr;  // null for modules built into the program
  const void* image = nullptr;
  std::string path;
  std::uint64_t load = 0;  // the load during which it appeared; 0 outside loads
};

struct Hook {
  std::string event;
  EventHandler handler;
};

struct ModuleTable {
  std::mutex lock;
  std::vector<std::unique_ptr<Module>> modules;  // in load order
  std::vector<std::string> loaderLog;
  std::vector<Hook> hooks;  // in hook order
  std::unordered_map<std::string, ServiceFunction> services;
  // Loads run one at a time, so modules that appear during a load are that load's.
  std::mutex loading;
  std::uint64_t activeLoad = 0, lastLoad = 0;
  std::uintptr_t lastHookId = 0;
};

// A library still mapped at process exit runs its exit list, which calls back into the
// table, after this library's statics would have gone.
ModuleTable& Table() { return NeverDestroyed<ModuleTable>(); }

template <class Function>
const void* CodeAddress(Function* function) {
  return reinterpret_cast<const void*>(function);
}

// Requires the table's lock.
Module* FindByInstance(ModuleTable& table, ModuleInstance instance) {
  for (auto& module : table.modules)
    if (instance != nullptr && module->instance == instance) return module.get();
  return nullptr;
}

// Requires the table's lock.
Module* FindByPlugin(ModuleTable& table, const CTalvanePluginBase* plugin) {
  for (auto& module : table.modules)
    if (module->plugin == plugin) return module.get();
  return nullptr;
}

// Drops what an unmapped library leaves behind: hooks and services whose code lived in
// it. Takes the table's lock itself and looks the images up without it: the lookup
// takes the system loader's lock, under which loader hooks call into the table.
void ForgetImage(ModuleTable& table, const void* image) {
  if (image == nullptr) return;
  std::vector<const void*> code;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    for (const auto& hook : table.hooks) code.push_back(CodeAddress(hook.handler));
    for (const auto& entry : table.services) code.push_back(CodeAddress(entry.second));
  }
  std::erase_if(code, [image](const void* address) { return ImageOf(address) != image; });
  auto inImage = [&code](const void* address) { return std::find(code.begin(), code.end(), address) != code.end(); };
  std::lock_guard<std::mutex> hold(table.lock);
  std::erase_if(table.hooks, [&](const Hook& hook) { return inImage(CodeAddress(hook.handler)); });
  std::erase_if(table.services, [&](const auto& entry) { return inImage(CodeAddress(entry.second)); });
}

}  // namespace

PluginLoad LoadPlugin(const std::string& path, std::string* error) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> oneLoad(table.loading);
  {
    std::lock_guard<std::mutex> hold(table.lock);
    table.activeLoad = ++table.lastLoad;
  }
  std::string message;
  LibraryHandle library = OpenLibrary(path, &message);
  std::uint64_t thisLoad;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    thisLoad = table.activeLoad;
    table.activeLoad = 0;
  }
  if (library == nullptr) {
    if (error != nullptr) *error = path + ": " + message;
    return PluginLoad::CannotMap;
  }
  Module* module = nullptr;
  bool alreadyLoaded = false;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    for (auto& candidate : table.modules) {
      if (candidate->library == library) alreadyLoaded = true;
      if (candidate->load == thisLoad && module == nullptr) module = candidate.get();
    }
    if (module != nullptr && !alreadyLoaded) {
      module->library = library;
      module->path = path;
    }
  }
  if (module != nullptr && !alreadyLoaded) module->image = ImageOf(module->instance);
  if (alreadyLoaded || module == nullptr || !module->constructed) {
    const bool ownModule = module != nullptr && !alreadyLoaded;
    if (ownModule) ForgetImage(table, module->image);
    CloseLibrary(library);  // only drops a reference when it was loaded already
    if (ownModule) {
      std::lock_guard<std::mutex> hold(table.lock);
      std::erase_if(table.modules, [module](const auto& entry) { return entry.get() == module; });
    }
    if (error != nullptr)
      *error = path + (alreadyLoaded ? ": is already loaded" : ": is not a plug-in (it registered no plug-in object)");
    return alreadyLoaded ? PluginLoad::AlreadyLoaded : PluginLoad::NotAPlugin;
  }
  module->plugin->onLoad();
  return PluginLoad::Loaded;
}

int LoadPlugins(const std::string& folder, std::string* error) {
  std::error_code failure;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
    std::string name = entry.path().filename().string();
    // The name first: the plug-ins folder is often the program's own, full of other
    // files, and telling what an entry is may take a system call.
    if (name.size() > std::string(kLibrarySuffix).size() && name.ends_with(kLibrarySuffix) &&
        entry.is_regular_file(failure))
      paths.push_back(entry.path().string());
  }
  if (failure) {
    if (error != nullptr) *error = folder + ": " + failure.message();
    return 0;
  }
  // Name order, so that a run is repeatable.
  std::sort(paths.begin(), paths.end());
  int loaded = 0;
  std::string problems;
  for (const auto& path : paths) {
    std::string message;
    switch (LoadPlugin(path, &message)) {
      case PluginLoad::Loaded: ++loaded; break;
      // Other libraries beside the plug-ins (the runtime itself) are no fault.
      case PluginLoad::NotAPlugin:
      case PluginLoad::AlreadyLoaded: break;
      case PluginLoad::CannotMap: problems += (problems.empty() ? "" : "; ") + message; break;
    }
  }
  if (error != nullptr) *error = problems;
  return loaded;
}

void UnloadPlugins() {
  // Its pages' dialogs are plug-in code.
  CloseOptions();
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> oneLoad(table.loading);
  for (;;) {
    Module* module = nullptr;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      for (auto it = table.modules.rbegin(); it != table.modules.rend(); ++it)
        if ((*it)->library != nullptr) {
          module = it->get();
          break;
        }
    }
    if (module == nullptr) {
      // No plug-in is left that a shut-down was for.
      ResumeConnections();
      return;
    }
    if (module->constructed) module->plugin->onUnload();
    // No plug-in code may still run once its library is unmapped.
    JoinWorkerThreads();
    // With its workers gone nothing of it uses its network handles any more; a late
    // reconnect may have left one open after the player was shut down.
    CloseNetHandlesOf(module->image);
    LibraryHandle library = module->library;
    ForgetImage(table, module->image);
    {
      std::lock_guard<std::mutex> hold(table.lock);
      module->library = nullptr;
    }
    CloseLibrary(library);  // static destruction and the final loader notification
    std::lock_guard<std::mutex> hold(table.lock);
    std::erase_if(table.modules, [module](const auto& entry) { return entry.get() == module; });
  }
}

void ReleaseModuleTable() {
  ModuleTable& table = Table();
  // Taken out under the lock, destroyed after it: nothing of a plug-in runs then, but a
  // destructor that called back in would wait for itself.
  std::vector<std::unique_ptr<Module>> modules;
  std::vector<std::string> loaderLog;
  std::vector<Hook> hooks;
  std::unordered_map<std::string, ServiceFunction> services;
  std::lock_guard<std::mutex> oneLoad(table.loading);
  std::lock_guard<std::mutex> hold(table.lock);
  // A library still mapped keeps its entry, so that a later UnloadPlugins finds it.
  for (auto& module : table.modules)
    if (module->library != nullptr) modules.push_back(std::move(module));
  modules.swap(table.modules);
  loaderLog.swap(table.loaderLog);
  hooks.swap(table.hooks);
  services.swap(table.services);
}

void ReleaseHostTables() {
  JoinWorkerThreads();
  ReleaseModuleTable();
  ReleaseNetHandleTable();
  ReleaseSettingsStore();
}

std::vector<std::string> LoaderLog() {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.loaderLog;
}

void ProvideService(const char* name, ServiceFunction function) {
  if (name == nullptr) return;
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  if (function == nullptr)
    table.services.erase(name);
  else
    table.services[name] = function;
}

int RaiseEvent(const char* name, EventValue first, EventValue second) {
  if (name == nullptr) return 0;
  ModuleTable& table = Table();
  std::vector<EventHandler> handlers;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    for (const auto& hook : table.hooks)
      if (hook.event == name) handlers.push_back(hook.handler);
  }
  // Called without the lock: a handler may hook, raise or call services itself.
  for (EventHandler handler : handlers) handler(first, second);
  return static_cast<int>(handlers.size());
}

}  // namespace talvane

using talvane::Module;
using talvane::ModuleTable;

CTalvanePluginBase::CTalvanePluginBase(const char* name, const PluginInfo* info)
    : moduleName(name), pluginInfo(info) {
  ModuleTable& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  Module* module = talvane::FindByPlugin(table, this);
  if (module == nullptr) {
    // Outside a load, a module built into the program: no library, no loader hook.
    table.modules.push_back(std::make_unique<Module>());
    module = table.modules.back().get();
    module->plugin = this;
    module->load = table.activeLoad;
  }
  module->constructed = true;
  module->name = name != nullptr ? name : "";
  module->info = info;
  table.loaderLog.push_back("construct " + module->name);
}

CTalvanePluginBase::~CTalvanePluginBase() {
  ModuleTable& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  Module* module = talvane::FindByPlugin(table, this);
  std::string name = module != nullptr ? module->name : (moduleName != nullptr ? moduleName : "");
  if (module != nullptr) {
    module->constructed = false;
    module->info = nullptr;
  }
  table.loaderLog.push_back("destruct " + name);
}

int RegisterPluginInstance(CTalvanePluginBase* plugin, ModuleInstance instance) {
  ModuleTable& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  char line[64];
  std::snprintf(line, sizeof line, "register %p", instance);
  table.loaderLog.push_back(line);
  // The first call comes before the object is constructed and the last after it is
  // destroyed: only its address is kept, it is never used here.
  Module* module = talvane::FindByInstance(table, instance);
  if (module == nullptr && plugin != nullptr) {
    module = talvane::FindByPlugin(table, plugin);
    if (module != nullptr && module->instance != nullptr) module = nullptr;
  }
  if (module == nullptr) {
    table.modules.push_back(std::make_unique<Module>());
    module = table.modules.back().get();
    module->instance = instance;
    module->load = table.activeLoad;
  }
  if (module->instance == nullptr) module->instance = instance;
  if (plugin != nullptr) module->plugin = plugin;
  return 1;
}

HostHandle HookHostEvent(const char* event, EventHandler handler) {
  if (event == nullptr || handler == nullptr) return nullptr;
  ModuleTable& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.hooks.push_back({event, handler});
  return reinterpret_cast<HostHandle>(++table.lastHookId);
}

int HostServiceExists(const char* name) {
  if (name == nullptr) return 0;
  ModuleTable& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.services.count(name) != 0 ? 1 : 0;
}

std::intptr_t CallHostService(const char* name, EventValue first, EventValue second) {
  if (name == nullptr) return 0;
  talvane::ServiceFunction function = nullptr;
  {
    ModuleTable& table = talvane::Table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.services.find(name);
    if (found != table.services.end()) function = found->second;
  }
  return function != nullptr ? function(first, second) : 0;
}
