// Linkage of what the host defines and the plug-in only declares.
#pragma once

#if defined(_WIN32)
#  if defined(TALVANE_BUILDING_HOST)
#    define TALVANE_HOST_API __declspec(dllexport)
#  else
#    define TALVANE_HOST_API
#  endif
#else
// Kept default even in plug-ins built with -fvisibility=hidden: the host's classes
// (their type info and vtables) live in the host, not in the plug-in.
#  define TALVANE_HOST_API __attribute__((visibility("default")))
#endif
