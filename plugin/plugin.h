// The plug-in object, its loader hook and its life cycle.
#pragma once

#include <cstdint>

#include "host/plugin_base.h"
#include "host/records.h"
#include "host/types.h"

class CTalvanePlugin : public PLUGIN<CTalvanePlugin> {
 public:
  CTalvanePlugin();
  int onLoad() override;
  int onUnload() override;
};

extern CTalvanePlugin thePlugin;
extern const PluginInfo pluginInfo;

// The raw loader hook, run by the library's entry for every loader notification
// (process and thread attach and detach). Uses nothing that needs construction.
int onLoaderNotification(ModuleInstance instance, std::uint32_t reason, void* reserved);

// Handler of "Talvane/System/ModulesLoaded".
int onModulesLoaded(EventValue first, EventValue second);
// Handler of "Opt/Initialise": adds the options page, made for thePlugin.
int onOptionsInitialise(EventValue context, EventValue unused);
