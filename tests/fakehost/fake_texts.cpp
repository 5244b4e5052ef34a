// The fake's texts: UTF-8 and UTF-16 conversion, translation, and the counting
// allocator behind every text the host makes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/log_format.h"

namespace fakehost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[*at], advancing *at; invalid or overlong
// sequences and surrogates give U+FFFD and consume one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t* at) {
  // The caller must keep *at below text.size(), since this byte is read without a check.
  const auto lead = static_cast<unsigned char>(text[*at]);
  std::size_t length;
  char32_t point;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // C0 and C1 are left out of this range because they could only begin overlong forms of points
    // below 0x80, so the overlong test further down needs no case for length 2.
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    ++*at;
    return kReplacement;
  }
  // A sequence cut off by the end of the text gives one U+FFFD per byte left: E2 82 at the end
  // fails here, then 82 fails as a lead on the next call.
  if (*at + length > text.size()) {
    ++*at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return kReplacement;
    }
    point = (point << 6) | (next & 0x3F);
  }
  // The byte checks above still let these through: E0 80 80 gives 0, F4 90 80 80 gives 0x110000
  // and ED A0 80 gives 0xD800.
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++*at;
    return kReplacement;
  }
  *at += length;
  return point;
}

// Expects a point that is no surrogate and at most 0x10FFFF; ToNarrow swaps a lone surrogate for
// kReplacement before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

WideString ToWide(std::string_view utf8) {
  WideString out;
  // Enough for any input, as no sequence yields more units than it has bytes: four bytes give at
  // most two.
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const char32_t point = DecodeUtf8(utf8, &at);
    if (point >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out += static_cast<WideChar>(0xD800 + ((point - 0x10000) >> 10));
      out += static_cast<WideChar>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<WideChar>(point);
    }
  }
  return out;
}

std::string ToNarrow(WideView utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    const char32_t unit = static_cast<std::uint16_t>(utf16[at]);
    // A high surrogate without a low one after it falls through to the replacement below, and the
    // unit that follows is then read on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < utf16.size()) {
      const char32_t low = static_cast<std::uint16_t>(utf16[at + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++at;
        continue;
      }
    }
    AppendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
  }
  return out;
}

std::string Narrow(const WideChar* text) {
  // Lets DoTranslateText and DoDuplicateText build their log entry before they test for null.
  if (text == nullptr) return "(null)";
  return ToNarrow(WideView(text));
}

// ---- The allocator.

void* FakeHost::AllocateLocked(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  // The running count doubles as the id, so two texts that malloc places at the same address one
  // after the other still get different names in the log. The size is kept for the poisoning in
  // DoFreeHostMemory.
  texts_[memory] = Allocation{++allocations_, bytes};
  return memory;
}

// Expects the caller to hold mutex_. The recorded size includes the terminator, so poisoning
// covers that too.
WideChar* FakeHost::AllocateWideLocked(WideView text) {
  auto* copy = static_cast<WideChar*>(AllocateLocked((text.size() + 1) * sizeof(WideChar)));
  std::memcpy(copy, text.data(), text.size() * sizeof(WideChar));
  copy[text.size()] = 0;
  return copy;
}

char* FakeHost::AllocateNarrowLocked(std::string_view text) {
  auto* copy = static_cast<char*>(AllocateLocked(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Leaves releases_ alone, so Texts() does not count these as releases made through
// DoFreeHostMemory.
void FakeHost::ReleaseAllTextsLocked() {
  for (auto& [memory, allocation] : texts_) std::free(memory);
  texts_.clear();
}

// A released text has left the map and so reads as "unknown", like memory that never came from
// here.
std::string FakeHost::TextNameLocked(const void* text) const {
  if (text == nullptr) return "null";
  auto found = texts_.find(const_cast<void*>(text));
  if (found == texts_.end()) return "unknown";
  return "t" + std::to_string(found->second.id);
}

TextCounts FakeHost::Texts() const {
  std::lock_guard lock(mutex_);
  return TextCounts{allocations_, releases_, texts_.size()};
}

bool FakeHost::IsLiveText(const void* text) const {
  std::lock_guard lock(mutex_);
  return texts_.count(const_cast<void*>(text)) != 0;
}

void FakeHost::SetTranslation(WideView from, WideView to) {
  std::lock_guard lock(mutex_);
  translations_[WideString(from)] = WideString(to);
}

// ---- Host operations.

const WideChar* FakeHost::DoTranslateText(const WideChar* text, CTalvanePluginBase* plugin) {
  std::lock_guard lock(mutex_);
  LogLocked("TranslateText(" + Quote(Narrow(text)) + ", " + PluginNameLocked(plugin) + ")");
  if (text == nullptr) {
    MisuseLocked("TranslateText without a text");
    return nullptr;
  }
  auto found = translations_.find(WideString(text));
  // A text without an entry comes back as itself. The result is kept in translated_ and not in
  // texts_, so handing it to DoFreeHostMemory counts as misuse.
  translated_.push_back(found != translations_.end() ? found->second : WideString(text));
  return translated_.back().c_str();
}

WideChar* FakeHost::DoNarrowToWide(const char* text) {
  std::lock_guard lock(mutex_);
  // Tested before the normal log entry, since Quote takes a string_view and that cannot be built
  // from a null pointer.
  if (text == nullptr) {
    LogLocked("NarrowToWide(null)");
    MisuseLocked("NarrowToWide without a text");
    return nullptr;
  }
  LogLocked("NarrowToWide(" + Quote(text) + ")");
  return AllocateWideLocked(ToWide(text));
}

char* FakeHost::DoWideToNarrow(const WideChar* text) {
  std::lock_guard lock(mutex_);
  // Named, not quoted: the password goes through here.
  const std::string name = TextNameLocked(text);
  // A text from this allocator is logged by its id, such as t3, a null as null, and any other
  // pointer as the plain word text.
  LogLocked("WideToNarrow(" + (name == "unknown" ? std::string("text") : name) + ")");
  if (text == nullptr) {
    MisuseLocked("WideToNarrow without a text");
    return nullptr;
  }
  return AllocateNarrowLocked(ToNarrow(text));
}

WideChar* FakeHost::DoDuplicateText(const WideChar* text) {
  std::lock_guard lock(mutex_);
  LogLocked("DuplicateText(" + Quote(Narrow(text)) + ")");
  if (text == nullptr) {
    MisuseLocked("DuplicateText without a text");
    return nullptr;
  }
  return AllocateWideLocked(text);
}

void FakeHost::DoFreeHostMemory(void* memory) {
  std::lock_guard lock(mutex_);
  LogLocked("FreeHostMemory(" + TextNameLocked(memory) + ")");
  // Null is logged but counts neither as misuse nor as a release.
  if (memory == nullptr) return;
  auto found = texts_.find(memory);
  if (found == texts_.end()) {
    MisuseLocked("FreeHostMemory of memory the host did not allocate, or released twice");
    return;
  }
  // Poisoned, so that a text used after its release reads as garbage even without a
  // sanitizer.
  std::memset(memory, 0xDD, found->second.bytes);
  std::free(memory);
  // The entry goes last, because the poisoning above still needs its size.
  texts_.erase(found);
  ++releases_;
}

}  // namespace fakehost
