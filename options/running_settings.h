// The plug-in's side of the settings table: where each setting's running copy lives,
// and the reads and writes that start-up and the options page make of every setting.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "mpd/connection.h"
#include "options/options_ids.h"

// A running copy: a word or a host text, as the setting's kind says. What they point at
// is guarded as the copies are.
struct RunningCopy {
  std::uint16_t* word PT_GUARDED_BY(connectionLock);
  WideChar** text PT_GUARDED_BY(connectionLock);
};

RunningCopy RunningCopyOf(SettingId id);

// The module as a read of the setting names it.
const char* ModuleForRead(const Setting& setting, const char* moduleName);

// Start-up: every setting into its running copy.
void ReadRunningCopies(const char* moduleName) REQUIRES(connectionLock);
// Unload: releases the running texts and leaves them empty.
void ReleaseRunningTexts() REQUIRES(connectionLock);
