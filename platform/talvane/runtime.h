// The host runtime's own interface, for the host program and the built-in modules
// (the stand-in tracker). Plug-ins never include this: they see only host/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/api.h"
#include "host/dialog.h"
#include "host/types.h"

namespace talvane {

// A service offered by a module; CallHostService(name, first, second) calls it.
using ServiceFunction = std::intptr_t (*)(EventValue first, EventValue second);

// Opens (creating it if needed) the profile folder whose settings file the store uses.
// Must come before any plug-in is loaded. False, with a message, if it is unusable:
// not a folder, not readable, or a settings file that cannot be read or parsed (which is
// then left as it is). A folder that can be read but not written opens, and every write
// then fails. Until a profile is open, settings live in memory only. Only owner 0
// exists; a value of the other type than the one asked for reads as missing.
// "Password" values are sealed at rest; one stored plain is still read and sealed on
// opening.
//
// Each write (or batch of writes, below) takes the profile's lock, reads the file as it
// stands and changes only its own keys there, so that writers in other processes are not
// undone, and replaces the file whole: a writer killed at any moment leaves it as it was
// or with every key of its write. A settings file that is a symbolic link stays one, and
// one whose owner made it read-only is not replaced (the write fails and says so). A
// write of the value that its key was last read as (the fallback, when it was missing)
// is no change and leaves the file's value as it is: an options page writes every field
// it shows, and what the user did not change must not undo another process's newer
// value, nor lose a password that this profile's key cannot open. Every write, also one
// that is no change, removes under that lock the temporary files that killed writers
// left, and only those.
TALVANE_HOST_API bool OpenProfile(const std::string& folder, std::string* error);
// Until the next OpenProfile, or the host's end, module's key reads as value, whatever
// the profile holds, and is never written to the profile: a write of that very value is
// no change (a page writes every field it shows), any other write fails. For what one run
// takes from elsewhere (the program's environment) without making it the profile's.
TALVANE_HOST_API void OverlaySettingText(const std::string& module, const std::string& key,
                                         const std::u16string& value);
TALVANE_HOST_API void OverlaySettingWord(const std::string& module, const std::string& key, std::uint16_t value);
// The settings file of the open profile; empty when none is open.
TALVANE_HOST_API std::string SettingsFilePath();

// Reads the open profile's settings file again when it is no longer the file that this
// process last read or wrote: another process replaced it, or it was changed in place
// or removed (which brings back the defaults). Cheap when nothing changed: one look at
// the file's identity (its device, file number, size and time of change). Failed, with
// *error, when the changed file cannot be read or parsed: the store keeps what it held,
// and that same file is not reported again.
enum class ProfileReload { Unchanged, Reloaded, Failed };
TALVANE_HOST_API ProfileReload ReloadProfileIfChanged(std::string* error);

// What the user should be told about the open profile besides its settings.
struct ProfileState {
  std::string folder;
  std::string settingsFile;
  // Why this process cannot write in the profile; empty when it can.
  std::string notWritable;
  // Set when the key file could be read by others at opening: which file, and that it
  // was made its owner's alone (or why it could not be).
  std::string exposedKey;
  // Set when the settings file as last read is empty, or its last line has no line end:
  // which file, what it saw and what is done about it. The file is left as it is until a
  // write replaces it, which clears this.
  std::string cutShort;
};
TALVANE_HOST_API ProfileState OpenedProfileState();

struct SettingName {
  std::string module;
  std::string key;
};
// The secrets that this profile's key cannot open (sealed by another profile's key or
// another user, or changed since). Each reads as missing and is kept sealed, byte for
// byte, until a write gives its key a new value or RemoveSetting removes it.
TALVANE_HOST_API std::vector<SettingName> UnreadableSecrets();
// Why the first write that failed since the last call failed, or empty when every one
// landed: the host's write services answer only 0 or 1, and a page ignores even that.
TALVANE_HOST_API std::string TakeSettingsWriteError();
// Removes module's key, as a write does (a failure is kept for TakeSettingsWriteError).
// The way to clear on purpose a secret that no page can show.
TALVANE_HOST_API bool RemoveSetting(const char* module, const char* key);

// Gathers the settings writes made while a batch is open (WriteSettingWord,
// WriteSettingText, RemoveSetting) into one write of the profile when the outermost batch
// ends: all of them land in one replace of the file or, when any cannot (a password that
// cannot be sealed, a file that cannot be written), none does, and TakeSettingsWriteError
// says why. A write inside a batch answers 1 once it is taken, and what it wrote is read
// back only after the batch has ended. An Apply of the options dialog is one batch, so
// that one change of the user's lands whole. One batch for the whole process at a time:
// a write from another thread while one is open joins it.
TALVANE_HOST_API void BeginSettingsBatch();
// False when the outermost batch's writes could not be stored.
TALVANE_HOST_API bool EndSettingsBatch();
// A batch open while this lives.
class SettingsBatch {
 public:
  SettingsBatch() { BeginSettingsBatch(); }
  ~SettingsBatch() { EndSettingsBatch(); }
  SettingsBatch(const SettingsBatch&) = delete;
  SettingsBatch& operator=(const SettingsBatch&) = delete;
};

// For tests, as LevelDB's tests wrap its Env: a function asked before each step that
// changes a profile's files (making a file, writing, flushing, closing, renaming, linking,
// opening the lock file), with the step's name. It answers 0 to take the step, or the
// system's error code (errno on POSIX, a system error code on Windows) that the step
// then fails with, as on a full disk. Null, as at the start, takes every step.
using FileFaults = int (*)(const char* step);
TALVANE_HOST_API void SetFileFaults(FileFaults faults);

TALVANE_HOST_API void ProvideService(const char* name, ServiceFunction function);
// Calls each handler hooked to name, in hook order; returns how many ran.
TALVANE_HOST_API int RaiseEvent(const char* name, EventValue first, EventValue second);

// How a load of one plug-in library ended.
enum class PluginLoad {
  Loaded,
  CannotMap,      // the system's loader refused the file (not a library, a missing part)
  AlreadyLoaded,  // the library is loaded as a plug-in already
  NotAPlugin,     // a library that registered no plug-in object (the runtime itself)
};
// Maps one plug-in library (its loader notifications and static construction run) and
// calls its onLoad. Any other answer than Loaded comes with a message that names the path.
TALVANE_HOST_API PluginLoad LoadPlugin(const std::string& path, std::string* error);
// Loads every plug-in library in folder, in name order; returns how many loaded. Other
// libraries there (ones that register no plug-in object) are passed over; *error
// collects the failures of the rest.
TALVANE_HOST_API int LoadPlugins(const std::string& folder, std::string* error);
// Closes the options dialog, then for each plug-in, last loaded first: onUnload, join
// the worker threads, close the network handles it left open, drop its hooks and
// services, unmap it.
TALVANE_HOST_API void UnloadPlugins();
// The host's end, after UnloadPlugins: joins the worker threads and empties the runtime's
// own tables (modules, hooks, services, the loader log, network handles, the settings
// store with its secrets wiped), so that nothing of the runtime is left on the heap at
// exit. The tables themselves are never destroyed and stay usable, empty: a library that
// the system did not unmap runs its exit list at process exit, and the runtime calls it
// makes then must still find them. A library still mapped keeps its entry.
TALVANE_HOST_API void ReleaseHostTables();
// Waits for every worker thread started so far.
TALVANE_HOST_API void JoinWorkerThreads();
// Waits at most milliseconds until no worker thread is at work (a player's connection
// attempt runs on one); true when none is. Not for a worker thread, which would wait for
// itself.
TALVANE_HOST_API bool WaitForWorkerThreads(int milliseconds);

// The options dialog: headless on Linux, a window on Windows.
struct OptionsPageView {
  CTalvanePluginBase* plugin;
  std::u16string title, group, tab;
  std::uint32_t flags;
  CDlgBase* dialog;
};
// Raises "Opt/Initialise" for a new options dialog and returns the pages it got.
TALVANE_HOST_API std::vector<OptionsPageView> OpenOptions();
// The page's controls exist: onDialogInit.
TALVANE_HOST_API bool ShowOptionsPage(const OptionsPageView& page);
// The text a field of the page shows now (number fields as decimal text). A number field
// yields the leading decimal number of its text: white space skipped, an optional sign,
// the digits up to the first other character, clamped to int; no digits give 0.
TALVANE_HOST_API std::u16string FieldText(const OptionsPageView& page, int controlId);
// Types text into a field, as the user would.
TALVANE_HOST_API bool SetFieldTextByUser(const OptionsPageView& page, int controlId,
                                         const std::u16string& text);
// The user applies the options: onDialogApply of every page.
TALVANE_HOST_API void ApplyOptions();
// Closes the options dialog; the host deletes each page's dialog.
TALVANE_HOST_API void CloseOptions();
// Whether the options dialog is a window that the user works in (on Windows), not headless.
TALVANE_HOST_API bool OptionsHaveWindow();
// Shows the open options dialog's window and handles the user's input in it, for
// milliseconds or, when negative, until the user ends it with OK (which applies), Cancel
// or the close box; Apply applies every page. True while the dialog is still open
// afterwards; false at once when it has no window (headless, or none is open).
TALVANE_HOST_API bool RunOptionsWindow(int milliseconds);

// What the host's text allocator has handed out and taken back, since the start.
struct AllocationCounts {
  std::uint64_t allocations;
  std::uint64_t releases;
};
TALVANE_HOST_API AllocationCounts HostAllocationCounts();
// Bytes asked for by the host's texts that are still live: back where it was once every
// text made since has been released, however many came and went.
TALVANE_HOST_API std::size_t HostMemoryInUse();
// For tests: called with each block of host memory that FreeHostMemory takes back, after
// its bytes were overwritten and just before it is freed, so that a test can see what a
// released text leaves in memory. Null, as at the start, calls nothing.
using ReleaseObserver = void (*)(const void* block, std::size_t bytes);
TALVANE_HOST_API void ObserveHostReleases(ReleaseObserver observer);

// Receive buffers grow from the size asked to at most this.
inline constexpr std::size_t kMaxReceiveBufferSize = 1u << 20;

// System calls made on open connections since the start: one per receive and per send
// (more only when a send is split, or a receive waits past its first second), and one
// receive-wait change per connection, on its first wait.
struct NetworkCallCounts {
  std::uint64_t receives;
  std::uint64_t sends;
  std::uint64_t receiveWaitChanges;
};
TALVANE_HOST_API NetworkCallCounts NetworkCalls();

// What the network layer tells of each connection to one watcher, as it happened: the
// bytes each receive brought, the bytes each send gave, and how a receive or send ended.
// The layer gives the bytes no meaning of its own; the watcher may. Each connection and
// each receive buffer on it carries a state of the watcher's, made as it opens and handed
// back as its memory goes; a connection opened before the watcher came has none, and is
// not told of. Each call comes on the thread whose call on the layer brought it about;
// those that say so come with the handle table's lock held, and may take no lock that is
// held while the layer is called.
enum class ConnectionEnd {
  WaitRanOut,  // a receive that waited got no byte in its time
  Cut,         // end of stream, or an error on a receive or a send
  TooLarge,    // the bytes held outgrew the receive buffer's limit
};
struct ConnectionWatch {
  void* (*opened)();  // a connection was made: its state
  // A receive buffer on it: the buffer's state. With the handle table's lock held.
  void* (*bufferMade)(void* connection);
  // A receive or send is about to be made on the connection.
  void (*used)(void* connection);
  // The caller let go of the first `consumed` of the `held` bytes in the buffer.
  void (*consumed)(void* buffer, std::size_t consumed, std::size_t held);
  // The `count` bytes that the receive brought end the `held` bytes at `bytes`.
  void (*received)(void* connection, void* buffer, const char* bytes, std::size_t held, std::size_t count);
  // These bytes are about to go out on the connection.
  void (*sending)(void* connection, const char* bytes, std::size_t length);
  // A receive or send ended so. The connection's state is null when a receive found its
  // connection closed.
  void (*ended)(void* connection, ConnectionEnd how);
  // The connection's handle was closed. With the handle table's lock held.
  void (*closed)(void* connection);
  // A connection's or a buffer's memory goes: no call on it comes after this. With the
  // handle table's lock held.
  void (*released)(void* state);
  // The runtime lets go of what it keeps for the plug-ins once they are all unloaded.
  void (*unloaded)();
};
// The one watcher, for every connection opened from now on.
TALVANE_HOST_API void WatchConnections(const ConnectionWatch* watch);

// Why the last connection attempt that ended failed, as the attempt saw it.
enum class ConnectFailure : int {
  None,            // it succeeded
  NameUnresolved,  // the resolver answered that the name has no address (its words are kept)
  ResolverFailed,  // the resolver could not answer now (its words are kept)
  NameTooSlow,     // the name resolved only after the attempt's time-out had passed
  Refused,         // nothing listens at that address or socket
  NoSuchPath,      // the socket path does not exist
  NotASocket,      // the path exists but is no socket
  NoAnswer,        // nothing answered within the attempt's time-out
  ShutDown,        // the host was shutting its connections down
  Other,           // the system's words for what it saw are kept
};
struct ConnectOutcome {
  std::uint64_t ended = 0;  // attempts that have ended since the start
  ConnectFailure failure = ConnectFailure::None;
  std::string words;         // the resolver's or the system's text, where it gave one
  int timeoutSeconds = 0;    // the attempt's time-out
};
TALVANE_HOST_API ConnectOutcome LastConnectOutcome();

// Shuts down every open connection at once (a receive or send in progress on one returns
// as from a cut), ends attempts in progress within 50 ms and fails new ones, so that a
// program that quits need not wait for a slow server. Lasts until UnloadPlugins has
// unloaded every plug-in.
TALVANE_HOST_API void ShutDownConnections();

// In order: "register <instance>", "construct <module name>", "destruct <module name>",
// one line for each RegisterPluginInstance and each construction and destruction of a
// plug-in base.
TALVANE_HOST_API std::vector<std::string> LoaderLog();

// Overwrites memory that held a secret before it is given back, as a store that the
// compiler may not leave out for being never read again.
TALVANE_HOST_API void WipeMemory(void* bytes, std::size_t size);
// Overwrites all the memory a text that held a secret owns, also what a longer value left
// past its end, and empties it.
template <class Char>
void Wipe(std::basic_string<Char>& text) {
  text.resize(text.capacity());  // within the capacity: the memory stays the same
  WipeMemory(text.data(), text.size() * sizeof(Char));
  text.clear();
}

// One UTF-8 sequence at the start of a text: what the conversions below read a text by,
// and what the program escapes, quotes and counts columns by.
struct Utf8Sequence {
  // The bytes it takes, at least one. An ill-formed sequence is a byte that can start
  // none, or a start with the bytes that were right for it up to the one that broke it
  // (which starts the next sequence): overlong forms, surrogates, code points beyond
  // U+10FFFF and sequences cut short are ill-formed.
  std::size_t length;
  char32_t code;  // U+FFFD for an ill-formed sequence
  bool wellFormed;
};
// Reads at most length bytes of text, which must be at least one.
TALVANE_HOST_API Utf8Sequence ReadUtf8Sequence(const char* text, std::size_t length);
// The longest prefix of text, at most limit bytes, that does not end inside a UTF-8
// character, for a text that is shown cut short.
TALVANE_HOST_API std::size_t CutAtCharacter(const char* text, std::size_t length, std::size_t limit);

// UTF-8 and UTF-16 conversion; each ill-formed sequence becomes one U+FFFD, as the Unicode
// standard recommends.
TALVANE_HOST_API std::u16string Utf8ToUtf16(const std::string& text);
TALVANE_HOST_API std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace talvane
