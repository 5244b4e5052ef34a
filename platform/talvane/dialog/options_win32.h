// The options window on Windows: what other code (the Windows tests) may rely on to find
// it and its buttons, as a user's tools would.
#pragma once

namespace talvane {

// The window class of the host's options window; one such window at a time.
inline constexpr wchar_t kOptionsWindowClass[] = L"TalvaneOptionsWindow";
// Its buttons: the system's ids for OK and Cancel, and Apply as property sheets number it.
inline constexpr int kOptionsOkButton = 1;      // IDOK
inline constexpr int kOptionsCancelButton = 2;  // IDCANCEL
inline constexpr int kOptionsApplyButton = 0x3021;
// The list of pages on its left.
inline constexpr int kOptionsPageList = 0x3022;

}  // namespace talvane
