// The files of a profile folder, behind the few operations the settings store needs.
#pragma once

#include <string>

namespace talvane {

// Creates the folder (for its owner only) if it is missing, and makes sure that it is a
// folder this process can read and write.
bool PrepareFolder(const std::string& folder, std::string* error);

enum class FileRead { Read, Missing, Failed };
FileRead ReadWholeFile(const std::string& path, std::string* contents, std::string* error);

// Writes a temporary file beside path (readable by its owner only), flushes it to the
// disk and renames it over path, so that path holds either the old or the new contents
// whatever happens; on failure the old file is left as it was.
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error);

}  // namespace talvane
