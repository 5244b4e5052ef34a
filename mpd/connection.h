// The one connection to the server, its lock and the worker threads that open it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/records.h"
#include "host/types.h"
#include "mpd/lock.h"

// Guards the connection state below, the poll's outputs and the running copies of the
// server settings. Never taken by a thread that already holds it.
extern Mutex connectionLock;

extern ConnectionHandle connection GUARDED_BY(connectionLock);
extern ReceiveBufferHandle receiveBuffer GUARDED_BY(connectionLock);
extern ReceiveState receiveState GUARDED_BY(connectionLock);
extern std::int32_t greetingSeen GUARDED_BY(connectionLock);
// Command lines sent on this connection whose replies no poll has taken yet;
// zero for a new connection.
extern std::int32_t pendingReplies GUARDED_BY(connectionLock);
// A poll failed on the installed connection and ReconnectThread is on its way. Whatever
// the connection still delivers belongs to requests of that poll, so no later poll may
// read it as its own; false for a new connection.
extern bool awaitingReconnect GUARDED_BY(connectionLock);
// The count of closes when StartReconnect started the reconnect that has not run yet.
extern std::optional<std::uint64_t> closesAtReconnect GUARDED_BY(connectionLock);

inline constexpr int kReceiveBufferSize = 2048;
inline constexpr std::uint32_t kConnectFlags = 4;
inline constexpr std::uint32_t kConnectTimeoutSeconds = 5;
inline constexpr unsigned kReconnectPauseMilliseconds = 500;
// How long ReconnectThread pauses: kReconnectPauseMilliseconds. A seam, as pollClock is,
// so that the fake host's long runs can run the reconnect itself without its pause. Set
// it only while no reconnect runs.
extern std::chrono::milliseconds reconnectPause;

// Starts ConnectThread on a worker thread and returns at once. Takes no lock.
void StartConnect();
// Takes connectionLock; starts an attempt when no connection is installed.
// Returns whether one was installed at the test.
bool StartConnectIfNone() EXCLUDES(connectionLock);
// One connect attempt; the argument is not used.
void ConnectThread(std::uintptr_t unused) EXCLUDES(connectionLock);
// Closes, waits 500 ms, starts a new attempt; the argument is not used. A close made by
// anyone else during the pause (the tracker's deinit) ends it without an attempt.
void ReconnectThread(std::uintptr_t unused) EXCLUDES(connectionLock);
// For a poll that failed on the installed connection: starts ReconnectThread and marks
// the connection as awaiting it. False, marking nothing, when no thread could be started.
// A close made after this and before the reconnect's pause is over (the tracker's
// deinit) ends that reconnect without an attempt.
bool StartReconnect() REQUIRES(connectionLock);
// Closes the receive buffer, then the connection, each only if installed.
void CloseConnection() EXCLUDES(connectionLock);
// CloseConnection for a caller that holds connectionLock.
void CloseInstalledConnection() REQUIRES(connectionLock);
