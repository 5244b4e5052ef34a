// The recording fake host: every host operation of host/ implemented in memory, with
// verbs for tests. It logs each host call with its arguments, plays scripted server
// bytes through ReceiveMore, records every SendText, keeps settings, options pages and
// dialog fields, counts every text it allocates, and queues worker threads for the test
// to run (or runs them on real threads when asked).
//
// One instance, Host(), serves the whole process because the plug-in's module state is
// global too. Every member is safe to call from any thread. Hooks and worker functions
// run without the fake's own lock held, so they may call back into the fake or the
// plug-in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/dialog.h"
#include "host/plugin_base.h"
#include "host/records.h"
#include "host/types.h"

namespace fakehost {

using WideString = std::basic_string<WideChar>;
using WideView = std::basic_string_view<WideChar>;

// UTF-8 and UTF-16, invalid input replaced by U+FFFD; the same rules the fake's
// NarrowToWide and WideToNarrow follow.
WideString ToWide(std::string_view utf8);
std::string ToNarrow(WideView utf16);
// A NUL-terminated wide text as UTF-8; "(null)" for a null pointer.
std::string Narrow(const WideChar* text);

// A ConnectionRequest as OpenConnection saw it, with the bytes of the record.
struct OpenedConnection {
  std::string client;  // the fake's name of the client handle, e.g. "nc1" or "null"
  std::string host;    // the host text, copied during the call
  std::array<std::uint8_t, sizeof(ConnectionRequest)> bytes;
  ConnectionRequest request;  // request.host is dangling once the call returned
  std::string result;         // "conn1", or "null" when the open was made to fail
};

// A NetClientRecord as RegisterNetClient saw it.
struct RegisteredNetClient {
  std::array<std::uint8_t, sizeof(NetClientRecord)> bytes;
  std::string name;
  WideString description;
  const WideChar* descriptionPointer;
  std::uint32_t flags;
};

// An OptionsPage as AddOptionsPage saw it. The fake owns the dialog from then on.
struct AddedPage {
  CTalvanePluginBase* plugin;
  EventValue context;
  std::array<std::uint8_t, sizeof(OptionsPage)> bytes;
  WideString title, group, tab;
  std::uint32_t flags;
  CDlgBase* dialog;
  bool dialogDeleted;
};

// One CallHostService call, with the bytes its second value pointed to when the
// service was provided with a record size.
struct ServiceCall {
  std::string name;
  EventValue first;
  EventValue second;
  std::vector<std::uint8_t> record;
};

struct SentText {
  std::string connection;  // the fake's name of the handle, e.g. "conn1"
  std::string bytes;
  int flags;
};

struct TextCounts {
  std::uint64_t allocations;
  std::uint64_t releases;
  std::uint64_t live;
};

// What a server that answers by itself sends, for tests that do not script every byte.
struct ServerScript {
  std::string greeting = "OK MPD 0.23.5\n";
  std::string status = "state: stop\nOK\n";
  std::string currentSong = "OK\n";
  std::string passwordReply = "OK\n";
  std::string otherReply = "OK\n";  // playback commands and anything unknown
};

// What one receive meets, as a peer written in code decides it (see Peer).
struct Arrival {
  enum class Kind { Bytes, Nothing, Failure };
  Kind kind = Kind::Nothing;
  std::string bytes;
  // How far the fake clock moves during the receive: the bytes' delay, the whole wait
  // when nothing comes, or longer when the program itself stopped meanwhile.
  std::chrono::milliseconds spent{0};
};

// A server written in code, for tests whose replies depend on when each request reaches
// the server: it sees each line the moment it is sent and decides what each receive
// gets. The fake calls it with its own lock held, so it must not call the fake back;
// `now` is the fake clock at the call.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Opened(const std::string& connection, std::chrono::steady_clock::time_point now) = 0;
  virtual void LineSent(const std::string& connection, std::string_view line,
                        std::chrono::steady_clock::time_point now) = 0;
  virtual Arrival Receive(const std::string& connection, std::chrono::milliseconds wait,
                          std::chrono::steady_clock::time_point now) = 0;
  // How many of the bytes of one SendText reach the server, which SendText answers, or
  // -1 when the send fails and none do. All of them unless a peer says otherwise.
  virtual int Sending(const std::string& connection, std::string_view bytes,
                      std::chrono::steady_clock::time_point now) {
    (void)connection, (void)now;
    return static_cast<int>(bytes.size());
  }
};

// What one ReceiveMore did to its buffer, as a WireWatcher hears of it.
struct ReceiveSeen {
  std::size_t dropped = 0;  // bytes it let go of first, as the caller had consumed them
  // New bytes, 0 when its wait ran out with none, -1 when it failed (the connection cut,
  // or, when `full`, the buffer could not hold them).
  long received = 0;
  bool full = false;
  int waitSeconds = 0;
  const char* bytes = nullptr;  // what the buffer holds now, NUL-terminated
  std::size_t held = 0;
};

// Hears of every use of the fake's network handles, after each is made and with the
// fake's lock held, so it must not call the fake back: for a test that keeps notes of
// the wire as a host's network layer keeps them.
class WireWatcher {
 public:
  virtual ~WireWatcher() = default;
  virtual void Opened(HostHandle connection) = 0;
  virtual void BufferMade(HostHandle buffer, HostHandle connection) = 0;
  virtual void Received(HostHandle buffer, const ReceiveSeen& seen) = 0;
  // The bytes SendText was given, and whether the send failed.
  virtual void Sent(HostHandle connection, std::string_view bytes, bool failed) = 0;
  virtual void Closed(HostHandle handle) = 0;
};

struct Worker {
  WorkerFunction function;
  std::uintptr_t argument;
};

class FakeHost {
 public:
  FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Forgets everything of the last test: log, script, sends, settings, handles, pages
  // (their dialogs are deleted), services, hooks, queued workers (dropped, not run) and
  // counters. Texts still live are released. Joins worker threads first. The plug-in's
  // own state is not touched: reset it before this (see plugin_harness.h).
  void Reset();

  // ---- The call log: one entry per host call, e.g. "CloseNetHandle(rb1)".
  std::vector<std::string> Calls() const;
  // The entries of one operation, e.g. CallsTo("SendText").
  std::vector<std::string> CallsTo(std::string_view operation) const;
  void ClearCalls();
  // Names a function for the log ("StartWorkerThread(ConnectThread, 0)").
  void NameFunction(std::uintptr_t address, std::string name);
  template <class Function>
  void NameFunction(Function* function, std::string name) {
    NameFunction(reinterpret_cast<std::uintptr_t>(function), std::move(name));
  }
  // Breaches of the host's contracts seen so far: a handle used after it was closed or
  // never made, a connection closed before its receive buffer, a double or foreign
  // FreeHostMemory, a null argument where the host needs one. Empty for a good plug-in.
  std::vector<std::string> Misuses() const;

  // ---- Scripted receives. Each ReceiveMore takes the next scripted event; with none
  // left it delivers what the serving server has pending (Serve), else nothing. A
  // scripted reply answers a request: a look that does not wait, made while no reply is
  // owed (the greeting, one for each line sent, less each reply ended by a line "OK" or
  // one beginning "ACK"), finds nothing of it, as on a real connection.
  void Greet(std::string_view version = "0.23.5");
  // The text arrives whole in one ReceiveMore (or in parts after SplitNextReply).
  void Reply(std::string_view text);
  // The next Reply arrives in `parts` receives of nearly equal size (at least 1 byte each).
  void SplitNextReply(int parts);
  // The next receive gets nothing: its whole wait runs out on the fake clock.
  void DeliverNothing();
  // The text arrives `delay` after the receive before it returned. A receive whose wait
  // is shorter gets nothing once its wait has run out, and the text comes that much
  // sooner for the next one.
  void ReplyAfter(std::chrono::milliseconds delay, std::string_view text);
  // Bytes that no request asked for, which a server sent after the last reply: any
  // receive takes them, a look that does not wait too.
  void ReplyUnasked(std::string_view text);
  // Each byte of text arrives `every` after the one before it.
  void Trickle(std::string_view text, std::chrono::milliseconds every);
  void FailNextReceive();
  // The n-th ReceiveMore from now on (1 = the next) fails, or delivers nothing, in place
  // of whatever it would have done; the scripted event it would have taken stays queued.
  void FailReceive(int n);
  void DeliverNothingAtReceive(int n);
  // The program itself stops for `pause` during the n-th ReceiveMore from now on (a
  // stopped process, a suspended machine): that receive returns this much later on the
  // fake clock than its bytes or its wait alone would make it.
  void PauseAtReceive(int n, std::chrono::milliseconds pause);
  // The same during the n-th SendText from now on: between two receives, the clock moves
  // by `pause` though no receive waited.
  void PauseAtSend(int n, std::chrono::milliseconds pause);
  std::size_t ScriptedReceivesLeft() const;
  // ReceiveMore calls since Reset.
  int Receives() const;

  // A server that answers on its own: the greeting once a connection opens, and for
  // each line sent the reply the script names. Scripted events still come first.
  void Serve(ServerScript script);
  void StopServing();
  // From now on `peer` answers every receive that no scripted event or override takes,
  // and hears every line sent; null ends that. Reset forgets it; it must outlive its use.
  void ServeBy(Peer* peer);
  // From now on `watcher` hears of every network call; null ends that. Reset forgets it;
  // it must outlive its use.
  void WatchWireBy(WireWatcher* watcher);

  // ---- The fake clock, which the plug-in's poll reads (see plugin_harness.h). It moves
  // only when a receive waits: by the bytes' delay, or by the whole wait when they do
  // not come in time.
  std::chrono::steady_clock::time_point Now() const;
  void AdvanceClock(std::chrono::milliseconds by);
  // The fake time that ReceiveMore calls spent waiting since Reset.
  std::chrono::milliseconds TimeWaited() const;

  // ---- Sends: each SendText call, in order.
  std::vector<std::string> Sent() const;
  std::vector<SentText> SentRecords() const;
  void ClearSent();

  // ---- Network.
  void FailNextRegisterNetClient();
  // The next `count` OpenConnection calls fail (null).
  void FailNextOpen(int count = 1);
  void FailNextReceiveBuffer();
  // Forgets every failure asked for and not yet met: of opens, receive buffers, worker
  // starts, net clients and single receives.
  void StopFailing();
  // Runs once, inside the next OpenConnection just before it returns (the connection,
  // if any, already made), without the fake's lock: for tests of what happens while an
  // attempt is under way. May set the hook again for a later open.
  void OnNextOpenConnection(std::function<void()> hook);
  std::vector<RegisteredNetClient> NetClients() const;
  std::vector<OpenedConnection> ConnectionRequests() const;
  int OpenConnections() const;    // open connection handles now
  int OpenReceiveBuffers() const;  // open receive-buffer handles now
  int ConnectionsOpened() const;   // successful OpenConnection calls since Reset
  bool IsOpen(HostHandle handle) const;
  std::string NameOf(HostHandle handle) const;  // "conn2", "rb1", "null", "unknown"

  // ---- Worker threads. Queued by default; the test runs them.
  std::vector<std::string> PendingWorkers() const;
  std::optional<Worker> TakeNextWorker();
  // Runs queued workers in order, also those they queue, until none is left; returns
  // how many ran.
  int RunWorkers();
  void FailNextWorkerStart();
  // From now on StartWorkerThread starts a real thread at once.
  void RunWorkersOnThreads(bool enabled);
  // Waits for every real worker thread started so far, including those they start.
  void JoinWorkers();

  // ---- Services and events.
  // HostServiceExists(name) answers true from now on; CallHostService copies
  // `recordBytes` bytes from its second value during the call and returns `result`.
  void ProvideService(std::string name, std::size_t recordBytes = 0, std::intptr_t result = 0);
  std::vector<ServiceCall> ServiceCalls() const;
  // Calls every handler hooked to event, in hook order; returns how many ran.
  int Raise(std::string_view event, EventValue first = 0, EventValue second = 0);

  // ---- Settings (owner 0 only; the store's module and key).
  void StoreWord(std::string_view module, std::string_view key, std::uint16_t value);
  // Stored as a write would store it: "Password" encrypted at rest.
  void StoreText(std::string_view module, std::string_view key, WideView value);
  // Stored in plain form, as an older store would have left it.
  void StorePlainText(std::string_view module, std::string_view key, WideView value);
  std::optional<std::uint16_t> StoredWord(std::string_view module, std::string_view key) const;
  std::optional<WideString> StoredText(std::string_view module, std::string_view key) const;
  bool StoredEncrypted(std::string_view module, std::string_view key) const;

  // ---- Texts.
  // TranslateText(from) yields `to` from now on; by default a host copy of the text.
  // Its results stay valid until Reset.
  void SetTranslation(WideView from, WideView to);
  TextCounts Texts() const;
  bool IsLiveText(const void* text) const;

  // ---- Options pages and dialogs.
  std::vector<AddedPage> Pages() const;
  // Deletes the dialog of page `index` through CDlgBase*, as the host does.
  void DeletePageDialog(std::size_t index);
  int LiveDialogs() const;
  // The field of `dialog` bound to controlId. Fails the test's expectations by
  // returning nullopt when there is none.
  std::optional<WideString> FieldText(const CDlgBase* dialog, int controlId) const;
  std::optional<int> FieldNumber(const CDlgBase* dialog, int controlId) const;
  // The user types into a field.
  bool SetFieldText(const CDlgBase* dialog, int controlId, WideView text);
  bool SetFieldNumber(const CDlgBase* dialog, int controlId, int value);
  // The controls bound to dialog, in construction order, e.g. {"number 1012 100 0",
  // "text 1011", "text 1013"}.
  std::vector<std::string> FieldsOf(const CDlgBase* dialog) const;

  // ---- Plug-in objects constructed through CTalvanePluginBase, with their names.
  // Kept across Reset: construction happens once, before main.
  std::vector<std::string> ConstructedPlugins() const;

  // ==== Host operations. The functions of host/ forward to these; tests call the
  // host functions, not these.
  int DoRegisterPluginInstance(CTalvanePluginBase* plugin, ModuleInstance instance);
  HostHandle DoHookHostEvent(const char* event, EventHandler handler);
  int DoHostServiceExists(const char* name);
  std::intptr_t DoCallHostService(const char* name, EventValue first, EventValue second);
  HostHandle DoStartWorkerThread(WorkerFunction function, std::uintptr_t argument);
  std::uint16_t DoReadSettingWord(HostHandle owner, const char* module, const char* key,
                                  std::uint16_t fallback);
  WideChar* DoReadSettingText(HostHandle owner, const char* module, const char* key,
                              const WideChar* fallback);
  int DoWriteSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t value);
  int DoWriteSettingText(HostHandle owner, const char* module, const char* key, const WideChar* value);
  const WideChar* DoTranslateText(const WideChar* text, CTalvanePluginBase* plugin);
  WideChar* DoNarrowToWide(const char* text);
  char* DoWideToNarrow(const WideChar* text);
  WideChar* DoDuplicateText(const WideChar* text);
  void DoFreeHostMemory(void* memory);
  NetClientHandle DoRegisterNetClient(const NetClientRecord* record);
  ConnectionHandle DoOpenConnection(NetClientHandle client, const ConnectionRequest* request);
  ReceiveBufferHandle DoCreateReceiveBuffer(ConnectionHandle connection, int size);
  int DoReceiveMore(ReceiveBufferHandle buffer, ReceiveState* state);
  int DoSendText(ConnectionHandle connection, const char* bytes, int length, int flags);
  int DoCloseNetHandle(HostHandle handle);
  int DoAddOptionsPage(CTalvanePluginBase* plugin, EventValue context, const OptionsPage* page);
  void PluginConstructed(CTalvanePluginBase* plugin, const char* name);
  void PluginDestroyed(CTalvanePluginBase* plugin);
  void DialogConstructed(CDlgBase* dialog, CTalvanePluginBase* plugin, int templateId);
  void DialogDestroyed(CDlgBase* dialog);
  void FieldConstructed(const void* field, CDlgBase* dialog, int controlId, bool number,
                        std::int32_t limit, std::int16_t options);
  void FieldDestroyed(const void* field);
  void DoSetFieldText(const void* field, const WideChar* text);
  WideChar* DoGetFieldText(const void* field);
  void DoSetFieldNumber(const void* field, int value);
  int DoGetFieldNumber(const void* field);

 private:
  enum class HandleKind { Client, Connection, ReceiveBuffer, Worker };
  struct Connection {
    std::string name;
    bool open = true;
    std::string pendingOutput;  // what a serving server has sent and no receive took
    std::string unfinishedLine;  // the start of a command line not yet ended
    // Replies owed, and the start of a received line not yet ended.
    int owed = 1;
    bool greeted = false;
    std::string receivedLine;
  };
  struct ReceiveBuffer {
    std::string name;
    HostHandle connection;
    bool open = true;
    std::unique_ptr<char[]> bytes;  // a fresh block per receive, so stale pointers show
    std::size_t held = 0;
  };
  enum class EventKind { Deliver, Nothing, Fail };
  struct ReceiveEvent {
    EventKind kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    bool unasked = false;
  };
  static EventKind EventOf(Arrival::Kind kind);
  struct Setting {
    bool isWord = false;
    std::uint16_t word = 0;
    WideString text;
    bool encrypted = false;
  };
  struct Field {
    CDlgBase* dialog;
    int controlId;
    bool number;
    WideString text;
    int value = 0;
    std::int32_t limit = 0;
    std::int16_t options = 0;
    std::uint64_t order;
  };
  struct Allocation {
    std::uint64_t id;
    std::size_t bytes;
  };

  // All of these require mutex_.
  void LogLocked(std::string entry);
  void MisuseLocked(std::string what);
  std::string FunctionNameLocked(std::uintptr_t address) const;
  std::string PluginNameLocked(const CTalvanePluginBase* plugin) const;
  std::string HandleNameLocked(HostHandle handle) const;
  std::string TextNameLocked(const void* text) const;
  HostHandle MakeHandleLocked(HandleKind kind, std::string* name);
  void* AllocateLocked(std::size_t bytes);
  WideChar* AllocateWideLocked(WideView text);
  char* AllocateNarrowLocked(std::string_view text);
  void ReleaseAllTextsLocked();
  void ServeLineLocked(Connection& connection, std::string_view line);
  // Counts the replies that the received bytes end; requires mutex_.
  void NoteRepliesEndedLocked(Connection& connection, std::string_view bytes);
  const Field* FindFieldLocked(const CDlgBase* dialog, int controlId) const;
  Field* FindFieldLocked(const CDlgBase* dialog, int controlId);
  static std::string SettingKey(std::string_view module, std::string_view key);

  mutable std::mutex mutex_;

  std::vector<std::string> calls_;
  std::vector<std::string> misuses_;
  std::unordered_map<std::uintptr_t, std::string> functionNames_;

  std::deque<ReceiveEvent> script_;
  std::map<int, EventKind> receiveOverrides_;
  std::map<int, std::chrono::milliseconds> receivePauses_;
  std::map<int, std::chrono::milliseconds> sendPauses_;
  int splitNextReply_ = 0;
  int receives_ = 0;
  int sends_ = 0;
  std::optional<ServerScript> server_;
  Peer* peer_ = nullptr;
  WireWatcher* watcher_ = nullptr;
  std::chrono::steady_clock::time_point clock_{};
  std::chrono::milliseconds waited_{0};

  std::vector<SentText> sent_;

  std::map<HostHandle, std::string> clients_;
  std::map<HostHandle, Connection> connections_;
  std::map<HostHandle, ReceiveBuffer> buffers_;
  std::uint64_t handleCounters_[4] = {};
  int failRegisterNetClient_ = 0;
  int failOpens_ = 0;
  int failReceiveBuffers_ = 0;
  int connectionsOpened_ = 0;
  std::function<void()> openHook_;
  std::vector<RegisteredNetClient> netClients_;
  std::vector<OpenedConnection> connectionRequests_;

  std::deque<Worker> workers_;
  bool threadedWorkers_ = false;
  std::vector<std::thread> threads_;
  int failWorkerStarts_ = 0;

  struct Service {
    std::size_t recordBytes;
    std::intptr_t result;
  };
  std::map<std::string, Service, std::less<>> services_;
  std::vector<ServiceCall> serviceCalls_;
  std::vector<std::pair<std::string, EventHandler>> hooks_;

  std::map<std::string, Setting, std::less<>> settings_;

  std::map<WideString, WideString> translations_;
  std::deque<WideString> translated_;  // host-owned results of TranslateText, kept until Reset
  std::unordered_map<void*, Allocation> texts_;
  std::uint64_t allocations_ = 0;
  std::uint64_t releases_ = 0;

  std::vector<AddedPage> pages_;
  std::set<CDlgBase*> dialogs_;
  std::map<const void*, Field> fields_;
  std::uint64_t fieldOrder_ = 0;

  std::map<const CTalvanePluginBase*, std::string> plugins_;
  std::vector<std::string> constructedPlugins_;
};

// The one fake host of the process. Never destroyed, so that static objects of the
// plug-in may use it during their construction and destruction.
FakeHost& Host();

}  // namespace fakehost
