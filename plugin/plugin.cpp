#include "plugin/plugin.h"

#include <mutex>

#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/poll.h"
#include "mpd/server_settings.h"
#include "options/options_ids.h"
#include "options/options_page.h"
#include "options/running_settings.h"
#include "tracker/player.h"
#include "lirvo/records.h"

// Constant-initialised, so it is complete before any constructor of the library runs.
constinit const PluginInfo pluginInfo = {
    .size = sizeof(PluginInfo),
    .reserved0 = 0,
    .shortName = "Lirvo MPD",
    .version = 4,  // 0.0.0.4
    .reserved1 = 0,
    .description = "Music Player Daemon support for Lirvo.",
    .author = "The Lirvo MPD developers",
    .legalNotice = "Copyright (c) 2026 The Lirvo MPD developers",
    .homePage = "https://lirvo-mpd.example.org/",
    .flags = 1,
    .uniqueId = {0x6c, 0x69, 0x72, 0x76, 0x6f, 0x2d, 0x4d, 0x50,
                 0x44, 0x9a, 0x3e, 0x41, 0xb2, 0x57, 0x0d, 0xc8},
    .reserved2 = 0,
};

CTalvanePlugin thePlugin;

CTalvanePlugin::CTalvanePlugin() : PLUGIN<CTalvanePlugin>(kModuleName, &::pluginInfo) {}

int onLoaderNotification(ModuleInstance instance, std::uint32_t /*reason*/, void* /*reserved*/) {
  // On process attach thePlugin is still unconstructed storage; only its address is used.
  RegisterPluginInstance(&thePlugin, instance);
  return 1;
}

int CTalvanePlugin::onLoad() {
  HookHostEvent("Talvane/System/ModulesLoaded", &onModulesLoaded);
  HookHostEvent("Opt/Initialise", &onOptionsInitialise);
  return 0;
}

int onOptionsInitialise(EventValue context, EventValue) { return AddOptionsPageFor(&thePlugin, context); }

int onModulesLoaded(EventValue, EventValue) {
  NetClientRecord record{};
  record.flags = 0x52;
  record.description = TranslateText(WIDE_TEXT("Lirvo MPD connection"), &thePlugin);
  record.name = "Lirvo MPD";
  netClient = RegisterNetClient(&record);

  {
    // No worker thread of ours exists yet, so no one waits for it here; taken all the
    // same, since the running copies are written only under it.
    std::lock_guard guard(connectionLock);
    ReadRunningCopies(thePlugin.moduleName);
  }

  if (HostServiceExists(kPlayerService)) trackerPresent = 1;
  RegisterPlayer();
  return 0;
}

int CTalvanePlugin::onUnload() {
  // The tracker may still call the handlers; they read these texts under the same lock.
  std::lock_guard guard(connectionLock);
  ReleaseRunningTexts();
  ReleaseSnapshotTexts();
  return 0;
}
