// Bundle folders for tests: Info.plist files written from key/value pairs
// and files placed under a bundle, in a TempFolder.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_BUNDLE_BUILDER_H_
#define QM_QUILLMEREHELPERKIT_TESTING_BUNDLE_BUILDER_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qm::helperkit::testing {

using PlistEntries = std::vector<std::pair<std::string, std::string>>;

// An XML property list of one dictionary whose values are texts.
inline std::string infoPlistText(const PlistEntries& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : entries) {
    out += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
  }
  return out + "</dict>\n</plist>\n";
}

// Writes `bytes` to `path`, making the folders on the way.
inline void putFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

inline void putInfoPlist(const std::string& bundle, const PlistEntries& entries) {
  putFile(bundle + "/Contents/Info.plist", infoPlistText(entries));
}

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_BUNDLE_BUILDER_H_
