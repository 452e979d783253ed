// The installer package that adds NTFS to Disk Utility: when the helper
// reports the file-system bundle missing, outdated or refused, the app
// offers a package built from the bundle inside the app with the system's
// package tools, in a private work folder (0700) that is removed on any
// failure.  Also the small rules around the offer: its status line, whether
// an install is needed and the once-only notice.
//
// prepare() blocks (a copy and three tool runs of up to 60 s each): run it
// off the executor's thread.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_PERSONALITY_PACKAGE_H_
#define QM_QUILLMERECORE_AUTOMOUNT_PERSONALITY_PACKAGE_H_

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/preferences_store.h"

namespace qm::core {

struct PersonalityPackage {
  using State = helperkit::PersonalityState;

  static constexpr std::string_view kButtonTitle = "Add NTFS to Disk Utility…";
  static constexpr std::string_view kNoticeKey = "qntfs.installOfferSeen";
  static constexpr double kToolSeconds = 60;

  struct Command {
    std::string path;
    std::vector<std::string> arguments;
    friend bool operator==(const Command&, const Command&) = default;
  };
  struct Plan {
    std::vector<Command> commands;
    std::string distribution;
    std::string package;
  };
  struct ToolResult {
    std::string output;
    bool timedOut = false;
    int32_t status = 0;
  };
  using Run = std::function<ToolResult(const std::string& path, const std::vector<std::string>& arguments,
                                       double seconds)>;

  // A package tool that failed: "<path> failed: <output>" or "<path> timed
  // out: <output>"; code() is the tool's exit status.
  class ToolFailure : public std::runtime_error {
   public:
    ToolFailure(const std::string& text, int32_t code) : std::runtime_error(text), code_(code) {}
    int32_t code() const { return code_; }

   private:
    int32_t code_;
  };
  // A distribution file whose root is not installer-gui-script.
  class CorruptFile : public std::runtime_error {
   public:
    CorruptFile() : std::runtime_error("The file couldn’t be opened because it isn’t in the correct format.") {}
  };

  static std::string statusLine(std::optional<State> state);
  static bool needsInstall(std::optional<State> state);
  // Whether to show the offer now: once per user, with the FSKit engine
  // active and an install needed.
  static bool claimNotice(std::optional<State> state, bool fskit, helperkit::PreferencesStore& defaults);
  static Plan plan(const std::string& dir);
  // The synthesized distribution with its title and domains replaced (the
  // package installs on the whole system only).  Throws XmlError or
  // CorruptFile.
  static std::string distribution(const std::string& data);
  // The finished package's path.  Throws what the folder, copy, tools or
  // edit throw, after removing the work folder.
  static std::string prepare(const std::string& source, const std::string& temporaryDirectory, const Run& run);
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_PERSONALITY_PACKAGE_H_
