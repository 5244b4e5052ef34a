// The host's plug-in classes. Their bodies belong to the host.
#pragma once

#include "host/api.h"
#include "host/records.h"

// The host's empty base that forbids copying.
class TalvaneNonCopyable {
 protected:
  TalvaneNonCopyable() = default;
  ~TalvaneNonCopyable() = default;

 public:
  TalvaneNonCopyable(const TalvaneNonCopyable&) = delete;
  TalvaneNonCopyable& operator=(const TalvaneNonCopyable&) = delete;
};

// The base of every plug-in object. Construction tells the host the object, its module
// name and its PluginInfo. The host calls onLoad after loading the module and onUnload
// before unloading it. Deliberately no virtual destructor: the object is a static of its
// module and is never deleted through this type.
class TALVANE_HOST_API CTalvanePluginBase : public TalvaneNonCopyable {
 public:
  CTalvanePluginBase(const char* name, const PluginInfo* info);
  ~CTalvanePluginBase();

  virtual int onLoad() = 0;
  virtual int onUnload() = 0;

  const char* moduleName;
  const PluginInfo* pluginInfo;
};

// The host's template over the plug-in's own class.
template <class T>
class PLUGIN : public CTalvanePluginBase {
 protected:
  PLUGIN(const char* name, const PluginInfo* info) : CTalvanePluginBase(name, info) {}
  ~PLUGIN() = default;
};
