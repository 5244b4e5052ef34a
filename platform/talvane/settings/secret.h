// Secrets at rest: a profile's passwords are stored sealed, never as they are.
// The sealed form is a printable text that only this profile (on POSIX: its key file,
// readable by its owner only) can open.
#pragma once

#include <string>

namespace talvane {

// Fails, with a message, when the profile holds a key that cannot be used. A missing
// key is no fault: the first Seal makes one. A key file that others could read is made
// its owner's alone, and *exposed then says which file it was and what was done.
bool CheckSecretKey(const std::string& folder, std::string* exposed, std::string* error);
// False, with what failed (a key that could not be made or read, in the system's words),
// when the text cannot be sealed.
bool SealSecret(const std::string& folder, const std::u16string& plain, std::string* sealed, std::string* error);
// False when the text was not sealed by this profile's key, or was changed since.
bool OpenSecret(const std::string& folder, const std::string& sealed, std::u16string* plain);
// Removes the temporary files of key makers that were killed before their key was in
// place, once a key is.
void RemoveLeftoverKeyFiles(const std::string& folder);

}  // namespace talvane
