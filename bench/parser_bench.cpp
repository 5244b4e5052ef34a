// The reply parser on the text of one poll: the status reply and the current song's,
// parsed and converted the way a poll does it.
#include <benchmark/benchmark.h>

#include <string>

#include "mpd/reply_parser.h"

namespace {

// About 250 bytes, as a playing 0.23 server sends it.
const std::string kStatus =
    "volume: 100\nrepeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\npartition: default\n"
    "playlist: 2\nplaylistlength: 12\nmixrampdb: 0\nstate: play\nsong: 3\nsongid: 4\n"
    "time: 83:245\nelapsed: 83.312\nbitrate: 1016\nduration: 245.213\naudio: 44100:16:2\n"
    "nextsong: 4\nnextsongid: 5\nOK\n";

// About 660 bytes, five of them MusicBrainz identifiers.
const std::string kCurrentSong =
    "file: Artist Name/Album Title (2014)/04 - A Song With A Reasonably Long Title.flac\n"
    "Last-Modified: 2023-05-14T18:22:41Z\nFormat: 44100:16:2\n"
    "AlbumArtist: Artist Name\nAlbumArtistSort: Name, Artist\nArtist: Artist Name\n"
    "ArtistSort: Name, Artist\nTitle: A Song With A Reasonably Long Title\n"
    "Album: Album Title\nTrack: 4\nDisc: 1\nDate: 2014-09-22\nOriginalDate: 2014-09-22\n"
    "Genre: Alternative Rock\nLabel: Some Record Label\n"
    "MUSICBRAINZ_ALBUMID: 6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b\n"
    "MUSICBRAINZ_ALBUMARTISTID: 7b2a3c4d-5e6f-4071-9b8c-0d1e2f3a4b5c\n"
    "MUSICBRAINZ_ARTISTID: 7b2a3c4d-5e6f-4071-9b8c-0d1e2f3a4b5c\n"
    "MUSICBRAINZ_RELEASETRACKID: 8c3b4d5e-6f70-4182-8c9d-1e2f3a4b5c6d\n"
    "MUSICBRAINZ_TRACKID: 9d4c5e6f-7081-4293-9dae-2f3a4b5c6d7e\n"
    "Time: 245\nduration: 245.213\nPos: 3\nId: 4\nOK\n";

std::string LargeCurrentSong() {
  std::string reply = "file: library/large.flac\nLast-Modified: 2023-05-14T18:22:41Z\n";
  for (int i = 0; i < 45; ++i) {
    reply += "Comment: a tag value that the parser has to walk past, number " + std::to_string(i) + "\n";
  }
  reply += "Artist: Artist Name\nTitle: A Title\nAlbum: An Album\nDate: 2001\nGenre: Jazz\n";
  reply += "Time: 245\nduration: 245.213\nPos: 3\nId: 4\nOK\n";
  return reply;
}

// What a poll does with the text: find every key, convert the numbers and the state,
// and cut the text values to their limit.
void ParsePollText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    ParsedReplies replies = ParseReplies(text.data(), text.size());
    std::int32_t numbers = 0;
    for (ReplyKey key : {KeyTotalTime, KeyPosition, KeyVolume, KeyAudio, KeyBitrate, KeyTrack}) {
      numbers += replies.Number(key);
    }
    std::size_t kept = 0;
    for (ReplyKey key : {KeyFile, KeyTitle, KeyArtist, KeyGenre, KeyAlbum, KeyDate}) {
      const ReplyValue value = replies.Key(key);
      if (value.found) kept += CutAtCharacterBoundary(value.data, value.length, kMaxValueBytes);
    }
    benchmark::DoNotOptimize(numbers);
    benchmark::DoNotOptimize(kept);
    benchmark::DoNotOptimize(NextPlayState(replies, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_ParseTypicalPoll(benchmark::State& state) { ParsePollText(state, kStatus + kCurrentSong); }
void BM_ParseLargePoll(benchmark::State& state) { ParsePollText(state, kStatus + LargeCurrentSong()); }

BENCHMARK(BM_ParseTypicalPoll);
BENCHMARK(BM_ParseLargePoll);

}  // namespace

BENCHMARK_MAIN();
