// Handle and text types shared by the host and its plug-ins.
#pragma once

#include <cstdint>

// Wide texts are UTF-16 on every platform; Windows spells the unit wchar_t.
#if defined(_WIN32)
using WideChar = wchar_t;
#define WIDE_TEXT(literal) L##literal
#else
using WideChar = char16_t;
#define WIDE_TEXT(literal) u##literal
#endif
static_assert(sizeof(WideChar) == 2, "wide texts are UTF-16");
static_assert(sizeof(void*) == 8, "only 64-bit targets are supported");

// Opaque, pointer-sized host handles; null means none.
using HostHandle = void*;
using NetClientHandle = HostHandle;
using ConnectionHandle = HostHandle;
using ReceiveBufferHandle = HostHandle;
using ModuleInstance = void*;

// The two values the host passes with each event and service call.
using EventValue = std::uintptr_t;
using EventHandler = int (*)(EventValue first, EventValue second);

// The body of a worker thread; the argument is the value given to StartWorkerThread.
using WorkerFunction = void (*)(std::uintptr_t argument);
