/*
 * Works out the offered engines from the app's property list, the add-on and the legacy
 * permission, then picks the active one from that list. The static functions hold the rules and
 * take their facts as arguments; the const members gather those facts from the App callbacks and
 * pass them on. Reading and writing the stored choice goes through FileSystemModules under the
 * ntfs module.
 */
#include "QuillmereCore/engine_settings.h"

#include <algorithm>

namespace qm::core {

using helperkit::PropertyList;

std::vector<FileSystemEngine> EngineSettings::availableEngines(const PropertyList* info, bool addonInstalled,
                                                               bool legacySelectionAllowed) {
  std::vector<std::string> names;
  const PropertyList* listed = info != nullptr ? info->find("QuillmereEngines") : nullptr;
  if (listed != nullptr) {
    if (const auto* a = std::get_if<PropertyList::Array>(&listed->value)) {
      bool allText = std::all_of(a->begin(), a->end(),
                                 [](const PropertyList& e) { return std::holds_alternative<std::string>(e.value); });
      // One entry that is not text discards the whole list instead of being skipped; names then
      // stays empty and the kext default is not used.
      if (allText) {
        for (const PropertyList& e : *a) names.push_back(std::get<std::string>(e.value));
      }
    }
  } else {
    names.push_back("kext");
    if (legacySelectionAllowed) names.push_back("fskit");
  }
  std::vector<FileSystemEngine> out;
  // Walking the known cases, not names, fixes the order, drops unknown names and removes
  // duplicates: fskit, kext, kext becomes kext, fskit.
  for (FileSystemEngine e : allCases<FileSystemEngine>()) {
    bool named = std::find(names.begin(), names.end(), rawValue(e)) != names.end();
    if (named || (e == FileSystemEngine::kext && addonInstalled)) out.push_back(e);
  }
  return out;
}

FileSystemEngine EngineSettings::activeEngine(helperkit::PreferencesStore& preferences,
                                              const std::vector<FileSystemEngine>& engines) {
  FileSystemEngine stored = FileSystemModules::engineFor(FileSystemModule::ntfs(), preferences);
  if (engines.empty()) return FileSystemEngine::kext;
  // A stored engine that is not offered is passed over for this answer, but the preference itself
  // is left unchanged.
  if (std::find(engines.begin(), engines.end(), stored) != engines.end()) return stored;
  return engines.front();
}

void EngineSettings::store(FileSystemEngine engine, helperkit::PreferencesStore& preferences) {
  FileSystemModules::store(engine, FileSystemModule::ntfs(), preferences);
}

const std::string& EngineSettings::activeEngineKey() {
  static const std::string kKey = FileSystemModule::ntfs().engineKey();
  return kKey;
}

std::vector<FileSystemEngine> EngineSettings::availableEngines() const {
  std::optional<PropertyList> info = app_.info ? app_.info() : std::nullopt;
  // A root that is not a dictionary is treated like an unreadable list, so the defaults apply.
  if (info && info->dictionary() == nullptr) info.reset();
  bool addon = app_.addonInstalled && app_.addonInstalled();
  // The presence of the key is enough; its value is not read. An unset callback counts as no.
  bool legacy = (info && info->find("QuillmereDevBuild") != nullptr) || (app_.labModuleExists && app_.labModuleExists());
  return availableEngines(info ? &*info : nullptr, addon, legacy);
}

bool EngineSettings::allowsEngineSelection() const {
  std::vector<FileSystemEngine> e = availableEngines();
  return std::find(e.begin(), e.end(), FileSystemEngine::kext) != e.end() &&
         std::find(e.begin(), e.end(), FileSystemEngine::fskit) != e.end();
}

bool EngineSettings::namesEngine() const {
  // If working out the engines throws, call_once leaves the flag unset and the next call tries
  // again.
  std::call_once(namesOnce_, [this] { names_ = namesEngine(availableEngines()); });
  return names_;
}

}  // namespace qm::core
