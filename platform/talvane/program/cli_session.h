// One run of the host for the program: the profile, the tracker's service, the plug-ins
// and their start-up event; undone in reverse when the session ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "options/options_ids.h"
#include "platform/lirvo/tracker.h"
#include "platform/talvane/program/cli_args.h"
#include "platform/talvane/program/cli_report.h"

namespace talvane::cli {

// What the MPD plug-in's options page shows: the server, and what the listing of
// `options` says of each field (see kPageFields).
struct ShownOptions {
  ServerAddress server;
  std::vector<std::string> listing;  // "NAME: WHAT", one line a field
};

// What FollowProfile learnt: what to tell the user, once, one line each (empty when
// nothing changed), and where the player connects now, as the page shows it.
struct ProfileFollowed {
  std::vector<std::string> lines;
  ServerAddress server;
};

// Changes typed into the plug-in's options page; unset fields keep what the page shows.
struct OptionChanges {
  std::optional<std::string> server;
  std::optional<std::string> port;
  std::optional<std::string> password;
};

// The settings of the plug-in's options page as the program types, prints and follows
// them, in the order it lists them: the word that names each in messages and in the
// listing of `options`, and what OptionChanges holds for it. The rest (its control,
// whether it is never shown, whether a change needs a new connection) is the plug-in's
// table, kSettings.
struct PageField {
  const char* name;
  SettingId setting;
  std::optional<std::string> OptionChanges::*change;

  const Setting& Of() const { return kSettings[setting]; }
};
inline constexpr PageField kPageFields[] = {
    {"server", SettingServer, &OptionChanges::server},
    {"port", SettingPort, &OptionChanges::port},
    {"password", SettingPassword, &OptionChanges::password},
};

constexpr bool EverySettingOnce() {
  if (std::size(kPageFields) != kSettingCount) return false;
  for (const Setting& setting : kSettings) {
    int rows = 0;
    for (const PageField& field : kPageFields) rows += field.setting == setting.id ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(EverySettingOnce(), "one page field for each setting of the plug-in");

class HostSession {
 public:
  HostSession() = default;
  // Shuts down the connections, then the player's deinit, then every plug-in's unload.
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Before Open: what the environment names of the server, port and password is this
  // run's in place of the profile's, which stays as it is (nothing is written to it).
  // Takes the password: environment's is wiped.
  void UseServerOf(EnvironmentServer& environment);
  // What UseServerOf was given, its password wiped.
  const EnvironmentServer& environment() const { return environment_; }

  // The whole start-up: profile, the tracker's service, the plug-ins, ModulesLoaded.
  // False with a one-line message when it cannot run.
  bool Open(const Invocation& invocation, std::string* error);

  lirvo::Tracker& tracker() { return tracker_; }

  // What the user must hear about the profile that Open opened, one line each: a
  // password that its key cannot open, a key file that others could read, a settings
  // file that is empty or ends inside a line.
  std::vector<std::string> ProfileWarnings() const;

  // For a live view, between its ticks and on the thread that makes the tracker's calls:
  // when the profile's settings file changed since it was read, reads it again and, when
  // what the plug-in's options page shows changed, applies the page as the host's dialog
  // would, so that the plug-in's running copies change. A new server or port restarts
  // the player, whose open connection would keep the old ones; a new password is sent
  // from the next connection on, as the plug-in's rule is (a refused one is replaced at
  // once). The lines say that the settings were reloaded (when the page changed) or why
  // they could not be, then what is wrong with the file. It opens the options dialog,
  // which is one at a time: not beside another user of it (ReadOptions,
  // ServerForMessages) on another thread.
  ProfileFollowed FollowProfile();
  // For a live view, before its first tick and on the thread that reads the keys: keeps
  // what the page shows now, as FollowProfile compares it, and answers the server for
  // messages. The page is a window where the options dialog is one (Windows); after this
  // the view's ticks open it only when the profile changed, so a quit never waits for a
  // window to be made.
  ServerAddress StartFollowing();

  // The page as it shows after opening, read back through its fields.
  bool ReadOptions(ShownOptions* shown, std::string* error);
  // Opens the page, types the changes, applies and closes. False, with what failed,
  // when the profile cannot be written or a write did not land. An empty password
  // clears the stored one, also one that the profile's key cannot open.
  bool ChangeOptions(const OptionChanges& changes, std::string* error);
  // Where the options dialog is a window (Windows): shows it with the page and lets the
  // user work in it until OK, Cancel or the close box. False when it cannot be shown or
  // what the user applied could not be stored.
  bool EditOptionsInWindow(std::string* error);

  // Starts the player and polls its check handler until it answers 1 or the time is
  // up; false also when interrupted, and at once when asking again could not change the
  // answer: an attempt to connect that was refused or whose name, or socket path, does
  // not exist, or a poll that the server refused. After a false, the tracker's
  // TakeFailure tells whether a check met a failed poll, and why; else the runtime's
  // LastConnectOutcome tells why no connection came.
  bool WaitForConnection(double seconds);

  // After a tick whose poll failed: waits at most seconds for the player's reconnect
  // (it closes the failed connection and tries anew), so that the next check meets the
  // new connection rather than what is left of the old one. False when the time ran out
  // or an interrupt came first.
  bool WaitForReconnect(double seconds);

  // From now on the waits above may run on another thread than the one that reads the
  // keys and interrupts, and end at once when EndWaits is called. Before the thread that
  // waits starts.
  void UseEndableWaits();
  // Ends every wait above in progress, and those to come, at once (they answer false).
  void EndWaits();

  // The server as the options page shows it, for messages, with where it came from; a
  // placeholder when the page cannot be read.
  ServerAddress ServerForMessages();

  const std::string& pluginsFolder() const { return pluginsFolder_; }

 private:
  // What the plug-in's page showed when it was last applied (or at start-up), in the
  // order of kPageFields, for FollowProfile to tell what changed; the secrets are wiped
  // when they go.
  struct PageFields {
    std::array<std::u16string, std::size(kPageFields)> texts;
    ServerAddress Server() const;
    void Forget();
  };
  std::vector<std::string> Warnings(bool exposedKey) const;
  // server, shortened for messages, with where it came from.
  ServerAddress Shown(ServerAddress server) const;
  // What the running copies hold: the page as the profile stood when it was opened; read
  // once.
  void KeepFollowedPage();

  // True when the waits are to end: an interrupt, or EndWaits.
  bool WaitsEnded() const;
  // Waits milliseconds unless the waits end first; true when they did.
  bool Pause(int milliseconds);
  bool WaitForIdleWorkers(std::chrono::steady_clock::time_point until);

  bool endableWaits_ = false;
  std::atomic<bool> waitsEnded_{false};
  std::mutex waitLock_;
  std::condition_variable waitEnded_;
  lirvo::Tracker tracker_;
  bool loaded_ = false;
  bool following_ = false;
  PageFields followed_;
  std::string profileHint_;  // how a command line names this profile: "--profile DIR " or empty
  std::string pluginsFolder_;
  EnvironmentServer environment_;  // its password wiped once the overlay holds it
};

// What an attempt to connect met that another attempt made at once meets too (nothing
// listens there, the name or the socket path does not exist): waiting longer only delays
// the answer. A resolver that could not answer, an address that did not, may answer the
// next attempt.
bool FailsAgainAtOnce(talvane::ConnectFailure failure);

// The profile folder a run uses: --profile, else $TALVANE_PROFILE, else the per-user
// default. Empty when none can be found.
std::string ProfileFolderFor(const Invocation& invocation);

}  // namespace talvane::cli
