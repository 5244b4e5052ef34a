// What a song shows as its artist, title and album. A stream (internet radio) has no tags
// of its own: its title is the station's title of the moment, which stations write as
// "Artist - Title", and its name is the station's. A local file shows its tags as they
// stand. Pure, as the reply parser is.
#pragma once

#include "mpd/reply_parser.h"

// The values of the current song that decide what it shows, as the parser found them.
// The rules read each value whole (wholeLength), so a title is split before it is cut.
struct SongTags {
  ReplyValue file;
  ReplyValue artist;
  ReplyValue title;
  ReplyValue album;
  ReplyValue name;  // "Name:", the station of a stream
};

// What each field shows: a value not found shows the field's default. Found values are
// views into the text that the tags point into, at most kMaxValueBytes, cut at a UTF-8
// character boundary.
struct ShownTexts {
  ReplyValue artist;
  ReplyValue title;
  ReplyValue album;
};

// For a stream only (IsStreamLocation of its file), where the server sent no line of its
// own: with no Artist line, a title that holds " - " is split at the first one, the artist
// before it and the title after; with no title, the title is the station's name; with no
// Album line, the album is the station's name. An empty title, name or part of a split
// counts as none, so that it shows the default rather than nothing. Every other song
// shows its values as they are.
ShownTexts ShowSongTexts(const SongTags& tags);
