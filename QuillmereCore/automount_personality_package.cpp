/*
 * Builds an installer package by running three system tools over a private copy of the bundle, and
 * decides when to offer it. plan() only composes paths and command lines; prepare() creates the
 * folder, runs the commands in order and passes the second one's output through distribution()
 * before the third reads it. The offer rules depend on the reported state and one stored
 * preference.
 */
#include "QuillmereCore/automount_personality_package.h"

#include <filesystem>

#include "QuillmereCore/automount_package_xml.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::core {
namespace fs = std::filesystem;

std::string PersonalityPackage::statusLine(std::optional<State> state) {
  // An empty optional equals no state, so an unknown state falls through to "not installed".
  if (state == State::installed) return "NTFS in Disk Utility: installed";
  if (state == State::outdated) return "NTFS in Disk Utility: older version, needs an update";
  return "NTFS in Disk Utility: not installed";
}

bool PersonalityPackage::needsInstall(std::optional<State> state) {
  return state == State::missing || state == State::outdated || state == State::refused;
}

bool PersonalityPackage::claimNotice(std::optional<State> state, bool fskit, helperkit::PreferencesStore& defaults) {
  // Leaves before touching the preference, so a call made while no offer is due does not use up
  // the notice.
  if (!fskit || !needsInstall(state)) return false;
  const std::string key(kNoticeKey);
  // Only a stored boolean true counts as seen; a value of another type is overwritten below.
  if (auto seen = defaults.object(key); seen && seen->is_boolean() && seen->get<bool>()) return false;
  defaults.set(true, key);
  return true;
}

PersonalityPackage::Plan PersonalityPackage::plan(const std::string& dir) {
  Plan p;
  const std::string component = dir + "/component.pkg";
  p.distribution = dir + "/distribution.xml";
  p.package = dir + "/Marrowby Drive NTFS for Disk Utility.pkg";
  // The order is fixed: each command reads what an earlier one wrote, and prepare() relies on the
  // synthesize step having index 1.
  p.commands = {
      {"/usr/bin/pkgbuild",
       {"--root", dir + "/root", "--identifier", "com.marrowbylabs.quillmere.qntfs-fs", "--version", "2",
        "--install-location", "/", component}},
      {"/usr/bin/productbuild", {"--synthesize", "--package", component, p.distribution}},
      {"/usr/bin/productbuild", {"--distribution", p.distribution, "--package-path", dir, p.package}},
  };
  return p;
}

std::string PersonalityPackage::distribution(const std::string& data) {
  XmlNode root = parseXml(data);
  if (root.name != "installer-gui-script") throw CorruptFile();
  // Removes every existing domains and title element, so exactly one of each remains after the new
  // ones are appended.
  root.removeChildren({"domains", "title"});
  root.children.push_back(XmlNode::element(
      "domains", {{"enable_localSystem", "true"}, {"enable_anywhere", "false"}, {"enable_currentUserHome", "false"}}));
  XmlNode title = XmlNode::element("title");
  title.children.push_back(XmlNode::textNode("NTFS for Disk Utility (Marrowby Drive)"));
  root.children.push_back(std::move(title));
  return printXml(root);
}

std::string PersonalityPackage::prepare(const std::string& source, const std::string& temporaryDirectory,
                                        const Run& run) {
  const std::string work = temporaryDirectory + "/marrowby-qntfs-" + randomUUIDText();
  fs::create_directories(temporaryDirectory);
  fs::create_directory(work);  // a fresh random name: fails rather than reuse a folder
  try {
    // Set before the bundle is copied in, so its contents are never in a folder with wider
    // permissions.
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(work + "/root/Library/Filesystems");
    fs::copy(source, work + "/root/Library/Filesystems/qntfs.fs",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Plan p = plan(work);
    for (size_t i = 0; i < p.commands.size(); i++) {
      const Command& c = p.commands[i];
      ToolResult r = run(c.path, c.arguments, kToolSeconds);
      if (r.timedOut || r.status != 0) {
        throw ToolFailure(c.path + (r.timedOut ? " timed out: " : " failed: ") + r.output, r.status);
      }
      // The distribution file exists only after the second command, and the third consumes it, so
      // the edit has to happen here. Files are read up to 1,048,576 bytes.
      if (i == 1) {
        std::optional<std::string> synthesized = helperkit::readWholeFileCapped(p.distribution, 1 << 20);
        if (!synthesized) throw std::runtime_error("The synthesized distribution file could not be read.");
        helperkit::SafeWriteOptions options;
        options.folderOwner = std::nullopt;
        helperkit::writeFileAtomically(p.distribution, distribution(*synthesized), options);
      }
    }
    // On success the work folder stays, because the package lies inside it; removing it is left to
    // the caller.
    return p.package;
  } catch (...) {
    // The error_code overload keeps a failed cleanup from replacing the exception being rethrown.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    throw;
  }
}

}  // namespace qm::core
