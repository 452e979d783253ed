// Opening the app at login.  LoginItemService is what the model asks;
// XdgAutostartLoginItem keeps the freedesktop autostart entry
// "<config home>/autostart/marrowby-drive.desktop" that desktop sessions
// read at login.  Synchronous calls on the caller's thread; errors are
// thrown as std::system_error (or helperkit::SafeFileError for a write).
#ifndef QM_QUILLMERECORE_LOGIN_ITEM_H_
#define QM_QUILLMERECORE_LOGIN_ITEM_H_

#include <string>

#include "QuillmereCore/core_paths.h"

namespace qm::core {

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual bool enabled() = 0;
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
  // Moves an older way of starting at login over to this one.
  virtual void migrateLegacyAgent() = 0;
};

class XdgAutostartLoginItem final : public LoginItemService {
 public:
  // `entryPath`: the .desktop file; `executable`: the app's program.
  XdgAutostartLoginItem(std::string entryPath, std::string executable)
      : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}
  // $XDG_CONFIG_HOME (or ~/.config) + "/autostart/marrowby-drive.desktop".
  static std::string defaultEntryPath(const EnvironmentLookup& env);

  // An entry exists and does not carry "Hidden=true" (the freedesktop way
  // of switching an entry off).
  bool enabled() override;
  void registerItem() override;
  // Removing a missing entry is no error.
  void unregisterItem() override;
  // Nothing older exists on this platform.
  void migrateLegacyAgent() override {}

  // The entry's text; the program path is quoted for the Exec key.
  std::string entryText() const;

 private:
  std::string entryPath_;
  std::string executable_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_LOGIN_ITEM_H_
