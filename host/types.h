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

// Opaque, pointer-sized host handles; null means none. Each kind of network handle is a
// type of its own, pointing to a type that only the host defines, so that passing a
// connection where a receive buffer belongs does not compile; all have the size and the
// representation of a pointer, as the host's interface wants, and every one converts
// to HostHandle, which CloseNetHandle takes.
using HostHandle = void*;
struct HostNetClient;
struct HostConnection;
struct HostReceiveBuffer;
using NetClientHandle = HostNetClient*;
using ConnectionHandle = HostConnection*;
using ReceiveBufferHandle = HostReceiveBuffer*;
static_assert(sizeof(NetClientHandle) == sizeof(HostHandle) && sizeof(ConnectionHandle) == sizeof(HostHandle) &&
              sizeof(ReceiveBufferHandle) == sizeof(HostHandle));
using ModuleInstance = void*;

// The two values the host passes with each event and service call.
using EventValue = std::uintptr_t;
using EventHandler = int (*)(EventValue first, EventValue second);

// The body of a worker thread; the argument is the value given to StartWorkerThread.
using WorkerFunction = void (*)(std::uintptr_t argument);
