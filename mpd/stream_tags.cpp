#include "mpd/stream_tags.h"

#include <string_view>

#include "lirvo/records.h"

namespace {

// What stations put between the artist and the title in their stream titles.
constexpr std::string_view kArtistTitleSeparator = " - ";

std::string_view Whole(const ReplyValue& value) {
  return value.found ? std::string_view(value.data, value.wholeLength) : std::string_view();
}

// A text of the stream rules as a value to show, cut as the parser cuts every value.
ReplyValue Shown(std::string_view text) {
  if (text.empty()) return {};
  return {text.data(), CutAtCharacterBoundary(text.data(), text.size(), kMaxValueBytes), true, text.size()};
}

}  // namespace

ShownTexts ShowSongTexts(const SongTags& tags) {
  ShownTexts shown{tags.artist, tags.title, tags.album};
  if (!IsStreamLocation(Whole(tags.file))) return shown;

  const std::string_view station = Whole(tags.name);
  if (!tags.album.found) shown.album = Shown(station);
  const std::string_view title = Whole(tags.title);
  if (title.empty()) {
    shown.title = Shown(station);
    return shown;
  }
  if (tags.artist.found) return shown;
  const std::size_t separator = title.find(kArtistTitleSeparator);
  if (separator == std::string_view::npos) return shown;
  shown.artist = Shown(title.substr(0, separator));
  shown.title = Shown(title.substr(separator + kArtistTitleSeparator.size()));
  return shown;
}
