// The privacy filter that the diagnostics archive's texts pass through
// before they are written: long unbroken tokens (keys, hashes, encoded
// blobs) are dropped with their line, "name=" values are hidden, volume
// paths are cut after the volume's folder and account folders become "~".
#ifndef QM_QUILLMERECORE_DIAGNOSTICS_FILTER_H_
#define QM_QUILLMERECORE_DIAGNOSTICS_FILTER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

// A line holding a run of this many characters without a blank or a tab
// is dropped.
inline constexpr size_t kLongestKeptToken = 200;

// Line by line (split at line feeds, empty lines kept, so a final line feed
// stays): drop lines with a longer token, then "name=<value>" becomes
// "name=…", then ActivityStore::scrub, then home folders on this system
// ("/home/<user>" and "/root") become "~".
std::string privacyFilter(std::string_view text);

// The user-perceived characters of a run, counted by code points that
// start a new character (combining marks, joiners, variation selectors and
// what a zero-width joiner joins do not).
size_t perceivedCharacters(std::string_view utf8);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_DIAGNOSTICS_FILTER_H_
