#include "platform/talvane/program/cli_session.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "options/options_ids.h"
#include "platform/talvane/program/cli_report.h"
#include "platform/talvane/program/cli_system.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {
namespace {

constexpr const char* kModulesLoadedEvent = "Talvane/System/ModulesLoaded";
// The player's init starts its first connection attempt on a worker thread, and a check
// that finds no connection starts another. So the first check waits for that attempt to
// end (normally connected: one attempt, and an answer as soon as there is one), up to
// kFirstAttemptMilliseconds, in slices short enough that an interrupt is seen at once.
constexpr int kFirstAttemptMilliseconds = 100;
constexpr int kFirstAttemptSliceMilliseconds = 10;
// Then the checks back off from 1 ms to this: fast enough that a server coming up is seen
// soon, slow enough that a dead one does not get a flood of attempts.
constexpr int kConnectPollMilliseconds = 100;

}  // namespace

bool FailsAgainAtOnce(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Refused:
    case ConnectFailure::NameUnresolved:
    case ConnectFailure::NoSuchPath:
    case ConnectFailure::NotASocket: return true;
    case ConnectFailure::None:
    case ConnectFailure::ResolverFailed:
    case ConnectFailure::NameTooSlow:
    case ConnectFailure::NoAnswer:
    case ConnectFailure::ShutDown:
    case ConnectFailure::Other: break;
  }
  return false;
}

namespace {

// The options dialog is one at a time in the host; this closes it on every path.
class OpenedOptions {
 public:
  OpenedOptions() : pages_(OpenOptions()) {}
  ~OpenedOptions() { CloseOptions(); }
  OpenedOptions(const OpenedOptions&) = delete;
  OpenedOptions& operator=(const OpenedOptions&) = delete;

  // The MPD plug-in's page, shown; null when the plug-in added none.
  const OptionsPageView* ShowPluginPage(std::string* error) {
    for (const OptionsPageView& page : pages_) {
      if (page.plugin != nullptr && page.plugin->moduleName != nullptr &&
          std::string(page.plugin->moduleName) == kModuleName) {
        if (!ShowOptionsPage(page)) {
          *error = "the options page of " + std::string(kModuleName) + " could not be shown";
          return nullptr;
        }
        return &page;
      }
    }
    *error = std::string("no options page from ") + kModuleName + " (is it among the plug-ins?)";
    return nullptr;
  }

 private:
  std::vector<OptionsPageView> pages_;
};

ServerAddress ServerOnPage(const OptionsPageView& page) {
  return {Utf16ToUtf8(FieldText(page, kServerControlId)), Utf16ToUtf8(FieldText(page, kPortControlId))};
}

std::size_t PageFieldIndex(int controlId) {
  std::size_t index = 0;
  while (index + 1 < std::size(kPageFields) && kPageFields[index].Of().controlId != controlId) ++index;
  return index;
}

// Long enough for any host name or socket path; one stored by hand may be longer, and a
// message need not repeat all of it.
ServerAddress ForMessages(ServerAddress server) {
  constexpr std::size_t kLongestShownHost = 255;
  if (server.host.size() > kLongestShownHost) {
    server.host.resize(CutAtCharacter(server.host.data(), server.host.size(), kLongestShownHost));
    server.host += "...";
  }
  return server;
}

bool SettingUnreadable(const Setting& setting) {
  for (const SettingName& secret : UnreadableSecrets()) {
    if (secret.module == kModuleName && secret.key == setting.key) return true;
  }
  return false;
}

bool PasswordUnreadable() { return SettingUnreadable(kSettings[SettingPassword]); }

}  // namespace

std::string ProfileFolderFor(const Invocation& invocation) {
  if (invocation.profile) return *invocation.profile;
  const std::string fromEnvironment = Environment("TALVANE_PROFILE");
  if (!fromEnvironment.empty()) return fromEnvironment;
  return DefaultProfileFolder();
}

void HostSession::UseServerOf(EnvironmentServer& environment) {
  environment_ = environment;
  if (environment.password) Wipe(*environment.password);
}

bool HostSession::Open(const Invocation& invocation, std::string* error) {
  const std::string profile = ProfileFolderFor(invocation);
  if (profile.empty()) {
    *error = "no profile folder: give --profile DIR or set TALVANE_PROFILE or HOME";
    return false;
  }
  if (invocation.profile) profileHint_ = "--profile " + *invocation.profile + " ";
  std::string why;
  // Each of its messages names the folder or the file of it that could not be used.
  if (!OpenProfile(profile, &why)) {
    *error = why;
    return false;
  }

  // Read by the plug-in at start-up, when the modules are loaded; never saved.
  if (environment_.host) OverlaySettingText(kModuleName, kServerKey, Utf8ToUtf16(*environment_.host));
  if (environment_.port) {
    OverlaySettingWord(kModuleName, kPortKey, static_cast<std::uint16_t>(std::stoul(*environment_.port)));
  }
  if (environment_.password) {
    std::u16string password = Utf8ToUtf16(*environment_.password);
    OverlaySettingText(kModuleName, kPasswordKey, password);
    Wipe(password);
    Wipe(*environment_.password);
  }

  pluginsFolder_ = invocation.plugins ? *invocation.plugins : ExecutableFolder();
  if (pluginsFolder_.empty()) {
    *error = "cannot tell this program's folder; give --plugins DIR";
    return false;
  }

  // Players look for the tracker's service only when the modules are loaded, so the
  // service must be there before the first plug-in loads.
  tracker_.Provide();
  why.clear();
  const int loaded = LoadPlugins(pluginsFolder_, &why);
  loaded_ = true;
  if (loaded <= 0) {
    *error = "no plug-in loaded from " + pluginsFolder_ + (why.empty() ? "" : ": " + why);
    return false;
  }
  RaiseEvent(kModulesLoadedEvent, 0, 0);
  return true;
}

std::vector<std::string> HostSession::ProfileWarnings() const { return Warnings(true); }

std::vector<std::string> HostSession::Warnings(bool exposedKey) const {
  const ProfileState state = OpenedProfileState();
  const std::string setAgain = "talvane " + profileHint_ + "options --password-stdin";
  std::vector<std::string> warnings;
  for (const SettingName& secret : UnreadableSecrets()) {
    warnings.push_back(state.settingsFile + " holds a password ([" + secret.module + "] " +
                       secret.key +
                       ") that this profile's key cannot open; it is kept as it is. Set it "
                       "again with '" + setAgain + "', or clear it there with an empty line");
  }
  if (!state.cutShort.empty()) warnings.push_back(state.cutShort);
  // Found when the profile was opened, and tightened then: said once.
  if (exposedKey && !state.exposedKey.empty()) {
    warnings.push_back(state.exposedKey +
                       ". The passwords sealed with it may have been read: change them, on "
                       "the MPD server and with '" + setAgain + "'");
  }
  return warnings;
}

HostSession::~HostSession() {
  // Whatever the player still waits for (a slow reply, a connect to an address that does
  // not answer) ends at once, so that the deinit and the unload do not wait for it.
  if (loaded_) ShutDownConnections();
  tracker_.Stop();
  if (loaded_) UnloadPlugins();
  followed_.Forget();
  // The host's end: nothing of the plug-ins runs any more.
  ReleaseHostTables();
}

ServerAddress HostSession::PageFields::Server() const {
  return {Utf16ToUtf8(texts[PageFieldIndex(kServerControlId)]), Utf16ToUtf8(texts[PageFieldIndex(kPortControlId)])};
}

void HostSession::PageFields::Forget() {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (kPageFields[i].Of().neverShown) Wipe(texts[i]);
    texts[i].clear();
  }
}

bool HostSession::ReadOptions(ShownOptions* shown, std::string* error) {
  OpenedOptions options;
  const OptionsPageView* page = options.ShowPluginPage(error);
  if (page == nullptr) return false;
  shown->server = ServerOnPage(*page);
  shown->listing.clear();
  for (const PageField& field : kPageFields) {
    std::u16string text = FieldText(*page, field.Of().controlId);
    // A secret is listed only as set or not, or as stored but sealed with a key that this
    // profile does not hold (the page shows it empty).
    std::string what = !field.Of().neverShown ? PrintableText(Utf16ToUtf8(text))
                       : !text.empty()        ? "set"
                       : SettingUnreadable(field.Of()) ? "stored but unreadable"
                                                       : "not set";
    if (field.Of().neverShown) Wipe(text);
    shown->listing.push_back(std::string(field.name) + ": " + what);
  }
  return true;
}

void HostSession::KeepFollowedPage() {
  if (following_) return;
  std::string ignored;
  OpenedOptions options;
  if (const OptionsPageView* page = options.ShowPluginPage(&ignored)) {
    for (std::size_t i = 0; i < std::size(kPageFields); ++i) {
      followed_.texts[i] = FieldText(*page, kPageFields[i].Of().controlId);
    }
    following_ = true;
  }
}

ServerAddress HostSession::StartFollowing() {
  KeepFollowedPage();
  return following_ ? Shown(followed_.Server()) : ServerForMessages();
}

ProfileFollowed HostSession::FollowProfile() {
  std::string error;
  KeepFollowedPage();
  ProfileFollowed followed;
  std::vector<std::string>& lines = followed.lines;
  followed.server = Shown(followed_.Server());
  switch (ReloadProfileIfChanged(&error)) {
    case ProfileReload::Unchanged: return followed;
    case ProfileReload::Failed:
      lines.push_back("the settings were not reloaded, and the view goes on with those it had: " + error);
      return followed;
    case ProfileReload::Reloaded: break;
  }
  PageFields shown;
  bool moved = false, changed = false;
  {
    OpenedOptions options;
    const OptionsPageView* page = options.ShowPluginPage(&error);
    if (page == nullptr) {
      lines.push_back("the settings were reloaded but could not be applied: " + error);
      return followed;
    }
    for (std::size_t i = 0; i < std::size(kPageFields); ++i) {
      shown.texts[i] = FieldText(*page, kPageFields[i].Of().controlId);
      if (shown.texts[i] == followed_.texts[i]) continue;
      changed = true;
      // A new server or port is of no use to the connection that is open.
      if (kPageFields[i].Of().needsNewConnection) moved = true;
    }
    // Applied as the user would apply the page: every field written as it shows (which
    // changes nothing stored) and the running copies replaced.
    if (changed) ApplyOptions();
  }
  if (changed) {
    if (moved) tracker_.Restart();
    char clock[16] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now)) std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    lines.push_back("settings reloaded from " + SettingsFilePath() + " at " + clock +
                    (moved ? ": connecting to " + ForMessages(shown.Server()).Text() + " now"
                           : ": a new password, sent from the next connection on"));
    followed_.Forget();
    followed_ = std::move(shown);
    followed.server = Shown(followed_.Server());
  }
  shown.Forget();
  for (const std::string& warning : Warnings(false)) lines.push_back(warning);
  return followed;
}

bool HostSession::EditOptionsInWindow(std::string* error) {
  OpenedOptions options;
  if (options.ShowPluginPage(error) == nullptr) return false;
  if (!RunOptionsWindow(-1) && !OptionsHaveWindow()) {
    *error = "this host shows no options window";
    return false;
  }
  *error = TakeSettingsWriteError();
  return error->empty();
}

bool HostSession::ChangeOptions(const OptionChanges& changes, std::string* error) {
  // Refused before the page is touched, so that nothing at all changes.
  const ProfileState state = OpenedProfileState();
  if (!state.notWritable.empty()) {
    *error = "cannot change the settings: " + state.notWritable;
    return false;
  }
  const bool clearUnreadablePassword =
      changes.password && changes.password->empty() && PasswordUnreadable();
  OpenedOptions options;
  const OptionsPageView* page = options.ShowPluginPage(error);
  if (page == nullptr) return false;
  for (const PageField& field : kPageFields) {
    const std::optional<std::string>& value = changes.*field.change;
    if (!value) continue;
    std::u16string text = Utf8ToUtf16(*value);
    const bool typed = SetFieldTextByUser(*page, field.Of().controlId, text);
    Wipe(text);
    if (!typed) {
      *error = std::string("the ") + field.name + " field of the options page took no text";
      return false;
    }
  }
  {
    // One run's change lands whole, the removal below with it.
    SettingsBatch batch;
    ApplyOptions();
    // The page showed the password it could not read as empty, so its empty field is no
    // change to the store; clearing that password on purpose takes the store's own removal.
    if (clearUnreadablePassword) RemoveSetting(kModuleName, kPasswordKey);
  }
  *error = TakeSettingsWriteError();
  return error->empty();
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineIn(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

void HostSession::UseEndableWaits() { endableWaits_ = true; }

void HostSession::EndWaits() {
  {
    std::lock_guard hold(waitLock_);
    waitsEnded_ = true;
  }
  waitEnded_.notify_all();
}

bool HostSession::WaitsEnded() const { return waitsEnded_.load() || Interrupted(); }

bool HostSession::Pause(int milliseconds) {
  // Where only this thread sees the interrupts, the wait for them is the one that ends
  // at once on Ctrl-C; elsewhere the thread that reads them ends the wait through EndWaits.
  if (!endableWaits_) return SleepUnlessInterrupted(milliseconds);
  std::unique_lock hold(waitLock_);
  return waitEnded_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return waitsEnded_.load(); }) ||
         Interrupted();
}

// Waits until no worker thread is at work, in slices short enough that the end of the
// waits is seen at once; false when `until` or that end came first.
bool HostSession::WaitForIdleWorkers(Clock::time_point until) {
  while (!WaitsEnded()) {
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const long long slice = std::min<long long>(left, kFirstAttemptSliceMilliseconds);
    if (WaitForWorkerThreads(static_cast<int>(slice))) return true;
  }
  return false;
}

bool HostSession::WaitForReconnect(double seconds) {
  return WaitForIdleWorkers(DeadlineIn(seconds));
}

bool HostSession::WaitForConnection(double seconds) {
  const Clock::time_point deadline = DeadlineIn(seconds);
  const std::uint64_t attemptsBefore = LastConnectOutcome().ended;
  tracker_.Start();
  tracker_.TakeFailure();  // what the caller may ask about is what fails in this wait
  const Clock::time_point firstAttemptEnd =
      Clock::now() + std::chrono::milliseconds(kFirstAttemptMilliseconds);
  const bool attemptEnded = WaitForIdleWorkers(std::min(deadline, firstAttemptEnd));
  // A first attempt still under way is a server that answers slowly or not at all: the
  // checks then come at the full interval, rather than a burst of attempts beside it.
  for (int pause = attemptEnded ? 1 : kConnectPollMilliseconds;;
       pause = std::min(pause * 2, kConnectPollMilliseconds)) {
    if (WaitsEnded()) return false;
    lirvo::Failure failure;
    const std::int32_t answer = tracker_.Check(&failure);
    if (answer == kConnected) return true;
    // An answer that will not change ends the wait; the caller says what it was.
    if (answer == kCheckFailed && lirvo::Lasting(failure)) return false;
    if (answer != kCheckFailed) {
      const ConnectOutcome attempt = LastConnectOutcome();
      if (attempt.ended > attemptsBefore && FailsAgainAtOnce(attempt.failure)) return false;
    }
    // A failed poll has started the player's reconnect, which closes the connection first:
    // a check before that would poll what is left of it (waiting, say, for a greeting that
    // came long ago) rather than the new one.
    if (answer == kCheckFailed && !WaitForIdleWorkers(deadline)) return false;
    const long long remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return false;
    if (Pause(static_cast<int>(std::min<long long>(remaining, pause)))) return false;
  }
}

ServerAddress HostSession::Shown(ServerAddress server) const {
  server = ForMessages(std::move(server));
  server.origin = environment_.Overrides() ? environment_.origin : SettingsFilePath();
  return server;
}

ServerAddress HostSession::ServerForMessages() {
  ShownOptions shown;
  std::string ignored;
  if (!ReadOptions(&shown, &ignored)) return {"the configured server", ""};
  return Shown(shown.server);
}

}  // namespace talvane::cli
